#pragma once

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QString>

// Growing delays after failed password logins, per account name and per
// peer address, so guessing costs time and not only hash work. A delay
// never exceeds its cap, so the real user is never kept out for longer.
// Thread-safe: token requests run in the API's worker pool.
class LoginBackoff
{
public:
    LoginBackoff(int startMs, int maxMs) : m_startMs(startMs), m_maxMs(maxMs) {}

    // Milliseconds before an attempt for this name from this address may be checked; 0 for now.
    qint64 waitMs(const QString &name, const QHostAddress &address);
    void failed(const QString &name, const QHostAddress &address);
    void succeeded(const QString &name, const QHostAddress &address);

private:
    struct Entry {
        int failures = 0;
        qint64 notBefore = 0;
        qint64 lastFailure = 0;
    };
    void note(QHash<QString, Entry> &table, const QString &key, qint64 now);
    void forgetOld(QHash<QString, Entry> &table, qint64 now);
    static QString keyOf(const QHostAddress &address);

    const int m_startMs;
    const int m_maxMs;
    QMutex m_mutex;
    QHash<QString, Entry> m_names;
    QHash<QString, Entry> m_addresses;
};
