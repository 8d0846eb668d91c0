/*
 * Caps how many connections each peer address may hold. admit hands out a ticket per connection,
 * spoke marks a connection that has sent data, and release frees its slot. All of them share two
 * maps guarded by one mutex: tickets by canonical address, and the address of each ticket.
 */
#include "AddressLimits.h"

#include <sys/ioctl.h>

QHostAddress AddressLimits::canonical(const QHostAddress &address)
{
    // An IPv4 peer on a dual-stack listener is the same peer as on an IPv4 one.
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : QHostAddress(address.toString().section(QLatin1Char('%'), 0, 0));
}

AddressLimits::Ticket AddressLimits::admit(const QHostAddress &address, Ticket *displaced,
                                           const std::function<bool(Ticket)> &stillSilent)
{
    QMutexLocker locker(&m_mutex);
    const QHostAddress key = canonical(address);
    QList<Held> &held = m_held[key];
    // When the address is full, the oldest connection that has not spoken is displaced to make
    // room; stillSilent returning false marks a connection as having spoken. A returned ticket of
    // 0 means refused.
    if (held.size() >= m_perAddress) {
        if (!displaced)
            return 0;
        qsizetype oldestSilent = -1;
        for (qsizetype i = 0; i < held.size() && oldestSilent < 0; ++i) {
            if (!held[i].spoke && stillSilent && !stillSilent(held[i].ticket))
                held[i].spoke = true;
            if (!held[i].spoke)
                oldestSilent = i;
        }
        if (oldestSilent < 0)
            return 0;
        *displaced = held.takeAt(oldestSilent).ticket;
        m_addressOf.remove(*displaced);
    }
    const Ticket ticket = ++m_lastTicket;
    held.append({ticket, false});
    m_addressOf.insert(ticket, key);
    return ticket;
}

void AddressLimits::spoke(Ticket ticket)
{
    QMutexLocker locker(&m_mutex);
    const auto address = m_addressOf.constFind(ticket);
    if (address == m_addressOf.constEnd())
        return;
    for (Held &held : m_held[*address]) {
        if (held.ticket == ticket)
            held.spoke = true;
    }
}

void AddressLimits::release(Ticket ticket)
{
    QMutexLocker locker(&m_mutex);
    const auto address = m_addressOf.constFind(ticket);
    if (address == m_addressOf.constEnd())
        return;
    const auto held = m_held.find(*address);
    held->removeIf([ticket](const Held &entry) { return entry.ticket == ticket; });
    // An address with no tickets left is removed, so the map holds only addresses that still have
    // connections.
    if (held->isEmpty())
        m_held.erase(held);
    m_addressOf.erase(address);
}

int AddressLimits::held(const QHostAddress &address) const
{
    QMutexLocker locker(&m_mutex);
    return int(m_held.value(canonical(address)).size());
}

bool AddressLimits::hasUnreadBytes(qintptr descriptor)
{
    int unread = 0;
    // FIONREAD reports the bytes already queued on the socket; an invalid descriptor or a failed
    // call counts as none.
    return descriptor >= 0 && ::ioctl(int(descriptor), FIONREAD, &unread) == 0 && unread > 0;
}
