#pragma once

#include <QByteArray>
#include <QTcpSocket>

// The requesting side of the LAN content protocol, written from the wire
// format alone, with blocking waits, for the transfer server's tests.
namespace LanTestPeer {

constexpr int kWaitMs = 5000;

QByteArray request(qint64 offset, const QByteArray &sha1, quint8 command = 0x01);
QByteArray framed(const QByteArray &body);
bool connectTo(QTcpSocket &socket, quint16 port);
// Reads the 8-byte count and then that many bytes; false on a close or a stall.
bool readReply(QTcpSocket &socket, qint64 &count, QByteArray &content, int waitMs = kWaitMs);
// True when the server closes the connection without sending a byte.
bool closedWithoutReply(QTcpSocket &socket, int waitMs = kWaitMs);

} // namespace LanTestPeer
