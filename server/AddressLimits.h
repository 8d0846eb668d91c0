#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMutex>

#include <functional>

// How many connections each peer address holds, so that one address cannot
// take every slot of a listener. A connection that has sent nothing yet
// gives its place to a newer one of its address when that address is at
// its share: silent peers then only take each other's places, and a client
// that speaks behind the same address always gets in. Thread-safe: the
// data port admits from its own thread.
class AddressLimits
{
public:
    // Names one admitted connection; 0 names none.
    using Ticket = quint64;

    explicit AddressLimits(int perAddress) : m_perAddress(perAddress) {}

    // A ticket for one more connection of `address`, or 0 (nothing counted).
    // When the address holds its share and `displaced` is given, the oldest
    // of its connections that has sent nothing gives way: its ticket is
    // released and put in `displaced`, and the caller ends that connection.
    // `stillSilent`, when given, is asked (under the lock, so it must not call
    // back) before a connection is chosen, so bytes that arrived but were
    // not read yet count as spoken.
    Ticket admit(const QHostAddress &address, Ticket *displaced = nullptr,
                 const std::function<bool(Ticket)> &stillSilent = {});
    // The connection has sent a byte: it keeps its place from now on.
    void spoke(Ticket ticket);
    // Ends a ticket's count; one already released is ignored.
    void release(Ticket ticket);
    int held(const QHostAddress &address) const;

    // Whether a connected socket has bytes that were not read yet.
    static bool hasUnreadBytes(qintptr descriptor);

private:
    struct Held {
        Ticket ticket = 0;
        bool spoke = false;
    };
    static QHostAddress canonical(const QHostAddress &address);

    const int m_perAddress;
    mutable QMutex m_mutex;
    // Per address, its connections oldest first.
    QHash<QHostAddress, QList<Held>> m_held;
    QHash<Ticket, QHostAddress> m_addressOf;
    Ticket m_lastTicket = 0;
};
