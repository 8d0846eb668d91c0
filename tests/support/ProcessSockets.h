#pragma once

#include <QSet>
#include <QString>
#include <QtGlobal>

// What a process offers the network, as the kernel lists it: the sockets it
// holds that are bound to every address, each as "tcp PORT" (listening) or
// "udp PORT", IPv4 and IPv6 alike.
namespace ProcessSockets {

QSet<QString> openOnAllAddresses(qint64 pid);
// One entry of that set.
QString entry(const char *protocol, quint16 port);

} // namespace ProcessSockets
