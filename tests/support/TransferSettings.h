#pragma once

#include <QString>
#include <QtGlobal>

// Points the client's settings (and serverHost) at loopback servers that a
// test started, through a kelvoserver.ini of its own, as the program reads it.
namespace TransferSettings {

// Loopback host, the given ports, and the loopback broadcast address.
bool pointAt(quint16 dataPort, quint16 lanPort = 0);
// A port that is free for both TCP and UDP on every address at this moment.
quint16 freeLanPort();

} // namespace TransferSettings
