#include "LoginBackoff.h"

#include <QDateTime>

namespace {
// Tables above this size drop entries whose delay has long passed, so a
// spray of names cannot grow them without end.
constexpr int kPruneAbove = 10000;
}

QString LoginBackoff::keyOf(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4).toString() : address.toString();
}

qint64 LoginBackoff::waitMs(const QString &name, const QHostAddress &address)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QMutexLocker locker(&m_mutex);
    const qint64 notBefore = qMax(m_names.value(name).notBefore, m_addresses.value(keyOf(address)).notBefore);
    return qBound(qint64(0), notBefore - now, qint64(m_maxMs));
}

void LoginBackoff::note(QHash<QString, Entry> &table, const QString &key, qint64 now)
{
    Entry &entry = table[key];
    // A quiet spell as long as the cap starts the count afresh.
    if (now - entry.lastFailure > qint64(m_maxMs) * 2)
        entry.failures = 0;
    ++entry.failures;
    entry.lastFailure = now;
    const qint64 delay = qMin<qint64>(m_maxMs, qint64(m_startMs) << qMin(entry.failures - 1, 30));
    entry.notBefore = now + delay;
}

void LoginBackoff::forgetOld(QHash<QString, Entry> &table, qint64 now)
{
    if (table.size() <= kPruneAbove)
        return;
    for (auto it = table.begin(); it != table.end();) {
        if (now - it->lastFailure > qint64(m_maxMs) * 2)
            it = table.erase(it);
        else
            ++it;
    }
}

void LoginBackoff::failed(const QString &name, const QHostAddress &address)
{
    if (m_startMs <= 0)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QMutexLocker locker(&m_mutex);
    forgetOld(m_names, now);
    forgetOld(m_addresses, now);
    note(m_names, name, now);
    note(m_addresses, keyOf(address), now);
}

void LoginBackoff::succeeded(const QString &name, const QHostAddress &address)
{
    QMutexLocker locker(&m_mutex);
    m_names.remove(name);
    m_addresses.remove(keyOf(address));
}
