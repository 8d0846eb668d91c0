#pragma once

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QSet>
#include <QString>

// Growing delays after failed password logins, per account name and per
// peer address, so guessing costs time and not only hash work. The delays
// hold whatever the number of connections: one check of a name (and of an
// address that has failed) runs at a time, and requests that wait take turns instead of all
// becoming due at once. A delay never exceeds its cap, so the real user is
// never kept out for longer. Thread-safe: token requests run in the API's
// worker pool.
class LoginBackoff
{
public:
    LoginBackoff(int startMs, int maxMs) : m_startMs(startMs), m_maxMs(maxMs) {}

    // 0 when the password of this request may be checked now; the check
    // then holds the name and the address until failed() or succeeded().
    // Otherwise the milliseconds to wait before asking again with the same
    // `ticket` (0 on a request's first question; set here), which keeps
    // the request's turn.
    qint64 admit(const QString &name, const QHostAddress &address, quint64 *ticket);
    void failed(const QString &name, const QHostAddress &address);
    // The right password: that address no longer waits for the name's
    // delay, which others' guesses keep.
    void succeeded(const QString &name, const QHostAddress &address);

private:
    struct Entry {
        int failures = 0;
        qint64 notBefore = 0;
        qint64 lastFailure = 0;
        // Checks under way: at most one for a name, and for an address once it has failed.
        int checking = 0;
    };
    struct Waiter {
        QString name;
        QString address;
        qint64 expires = 0;
    };
    // Called with the mutex held.
    qint64 gateWait(const QHash<QString, Entry> &table, const QString &key, bool exempt, bool shared, qint64 now) const;
    qint64 waitFor(const QString &name, const QString &address, qint64 now) const;
    bool behindAnother(quint64 ticket, const Waiter &self, qint64 now) const;
    void note(QHash<QString, Entry> &table, const QString &key, qint64 now);
    void forgetOld(qint64 now);
    void endCheck(const QString &name, const QString &address);
    static QString keyOf(const QHostAddress &address);

    const int m_startMs;
    const int m_maxMs;
    QMutex m_mutex;
    QHash<QString, Entry> m_names;
    QHash<QString, Entry> m_addresses;
    // Per name, the addresses that gave its right password since they last failed it.
    QHash<QString, QSet<QString>> m_cleared;
    QHash<quint64, Waiter> m_waiters;
    quint64 m_nextTicket = 1;
};
