#include "AddressLimits.h"

QHostAddress AddressLimits::canonical(const QHostAddress &address)
{
    // An IPv4 peer on a dual-stack listener is the same peer as on an IPv4 one.
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : QHostAddress(address.toString().section(QLatin1Char('%'), 0, 0));
}

bool AddressLimits::admit(const QHostAddress &address)
{
    QMutexLocker locker(&m_mutex);
    int &count = m_held[canonical(address)];
    if (count >= m_perAddress)
        return false;
    ++count;
    return true;
}

void AddressLimits::release(const QHostAddress &address)
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_held.find(canonical(address));
    if (it == m_held.end())
        return;
    if (--it.value() <= 0)
        m_held.erase(it);
}

int AddressLimits::held(const QHostAddress &address) const
{
    QMutexLocker locker(&m_mutex);
    return m_held.value(canonical(address));
}
