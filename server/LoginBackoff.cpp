#include "LoginBackoff.h"

#include <QDateTime>

namespace {
// Tables above this size drop entries whose delay has long passed, so a
// spray of names cannot grow them without end.
constexpr int kPruneAbove = 10000;
// Addresses remembered per name as having given its right password.
constexpr int kClearedPerName = 64;
// How soon a request that gave way to an earlier one asks again.
constexpr qint64 kGiveWayMs = 50;
// A waiting request that has not asked again this long after its time is
// gone (its connection closed) and no longer holds its turn.
constexpr qint64 kWaiterGraceMs = 1000;
}

QString LoginBackoff::keyOf(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4).toString() : address.toString();
}

qint64 LoginBackoff::gateWait(const QHash<QString, Entry> &table, const QString &key, bool exempt, bool shared,
                              qint64 now) const
{
    const auto it = table.constFind(key);
    if (it == table.cend())
        return 0;
    // A check under way decides the next delay; ask again once it may have.
    // An address that never failed may check several names at once, so
    // the users behind one address are not made to queue.
    if (it->checking > 0 && !(shared && it->failures == 0))
        return qMax<qint64>(kGiveWayMs, m_startMs);
    return exempt ? 0 : qMax<qint64>(0, it->notBefore - now);
}

qint64 LoginBackoff::waitFor(const QString &name, const QString &address, qint64 now) const
{
    const bool cleared = m_cleared.value(name).contains(address);
    return qMax(gateWait(m_names, name, cleared, false, now), gateWait(m_addresses, address, false, true, now));
}

bool LoginBackoff::behindAnother(quint64 ticket, const Waiter &self, qint64 now) const
{
    // The fewest failures from its address first, then the longest waiting,
    // so a guesser's crowd of connections cannot take every turn from the real user.
    const int ownFailures = m_addresses.value(self.address).failures;
    for (auto it = m_waiters.cbegin(); it != m_waiters.cend(); ++it) {
        if (it.key() == ticket || it->name != self.name || it->expires < now || waitFor(it->name, it->address, now) > 0)
            continue;
        const int failures = m_addresses.value(it->address).failures;
        if (failures < ownFailures || (failures == ownFailures && it.key() < ticket))
            return true;
    }
    return false;
}

qint64 LoginBackoff::admit(const QString &name, const QHostAddress &address, quint64 *ticket)
{
    if (m_startMs <= 0)
        return 0;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString addressKey = keyOf(address);
    QMutexLocker locker(&m_mutex);
    forgetOld(now);
    if (*ticket == 0)
        *ticket = m_nextTicket++;
    Waiter self{name, addressKey, 0};
    qint64 wait = waitFor(name, addressKey, now);
    if (wait == 0 && behindAnother(*ticket, self, now))
        wait = kGiveWayMs;
    if (wait == 0) {
        m_waiters.remove(*ticket);
        *ticket = 0;
        ++m_names[name].checking;
        ++m_addresses[addressKey].checking;
        return 0;
    }
    wait = qBound(qint64(1), wait, qint64(m_maxMs));
    self.expires = now + wait + kWaiterGraceMs;
    m_waiters.insert(*ticket, self);
    return wait;
}

void LoginBackoff::note(QHash<QString, Entry> &table, const QString &key, qint64 now)
{
    Entry &entry = table[key];
    // A quiet spell as long as the cap starts the count afresh.
    if (now - entry.lastFailure > qint64(m_maxMs) * 2)
        entry.failures = 0;
    ++entry.failures;
    entry.lastFailure = now;
    // Counted from the end of the check, so the next one cannot start sooner.
    const qint64 delay = qMin<qint64>(m_maxMs, qint64(m_startMs) << qMin(entry.failures - 1, 30));
    entry.notBefore = now + delay;
}

void LoginBackoff::forgetOld(qint64 now)
{
    for (auto it = m_waiters.begin(); it != m_waiters.end();) {
        if (it->expires < now)
            it = m_waiters.erase(it);
        else
            ++it;
    }
    for (QHash<QString, Entry> *table : {&m_names, &m_addresses}) {
        if (table->size() <= kPruneAbove)
            continue;
        for (auto it = table->begin(); it != table->end();) {
            if (it->checking == 0 && now - it->lastFailure > qint64(m_maxMs) * 2)
                it = table->erase(it);
            else
                ++it;
        }
    }
    if (m_cleared.size() > kPruneAbove) {
        for (auto it = m_cleared.begin(); it != m_cleared.end();) {
            if (!m_names.contains(it.key()))
                it = m_cleared.erase(it);
            else
                ++it;
        }
    }
}

void LoginBackoff::endCheck(const QString &name, const QString &address)
{
    for (auto [table, key] : {std::pair{&m_names, name}, std::pair{&m_addresses, address}}) {
        const auto it = table->find(key);
        if (it == table->end())
            continue;
        it->checking = qMax(0, it->checking - 1);
        if (it->failures == 0 && it->checking == 0)
            table->erase(it);
    }
}

void LoginBackoff::failed(const QString &name, const QHostAddress &address)
{
    if (m_startMs <= 0)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString addressKey = keyOf(address);
    QMutexLocker locker(&m_mutex);
    endCheck(name, addressKey);
    note(m_names, name, now);
    note(m_addresses, addressKey, now);
    if (const auto it = m_cleared.find(name); it != m_cleared.end())
        it->remove(addressKey);
}

void LoginBackoff::succeeded(const QString &name, const QHostAddress &address)
{
    if (m_startMs <= 0)
        return;
    const QString addressKey = keyOf(address);
    QMutexLocker locker(&m_mutex);
    endCheck(name, addressKey);
    m_addresses.remove(addressKey);
    if (!m_names.contains(name))
        return;
    QSet<QString> &cleared = m_cleared[name];
    if (cleared.size() >= kClearedPerName)
        cleared.clear();
    cleared.insert(addressKey);
}
