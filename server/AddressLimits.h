#pragma once

#include <QHash>
#include <QHostAddress>
#include <QMutex>

// How many connections each peer address holds, so that one address cannot
// take every slot of a listener. Thread-safe: the data port admits from its
// own thread.
class AddressLimits
{
public:
    explicit AddressLimits(int perAddress) : m_perAddress(perAddress) {}

    // Counts one more connection of `address`; false (nothing counted) when it already holds its share.
    bool admit(const QHostAddress &address);
    void release(const QHostAddress &address);
    int held(const QHostAddress &address) const;

private:
    static QHostAddress canonical(const QHostAddress &address);

    const int m_perAddress;
    mutable QMutex m_mutex;
    QHash<QHostAddress, int> m_held;
};
