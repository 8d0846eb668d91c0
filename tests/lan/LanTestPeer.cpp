/*
 * Builds requests for the content server and reads its replies over a blocking local TCP
 * connection. Every message is an 8-byte big-endian length followed by its body. A request body is
 * one command byte, an 8-byte big-endian offset and the SHA-1 bytes as given, so an offset of 16
 * with a 20-byte hash gives a 29-byte body and 37 bytes on the wire. Replies are read through
 * fill, which loops until the wanted bytes arrive or a wait times out.
 */
#include "LanTestPeer.h"

#include <QElapsedTimer>
#include <QtEndian>

namespace LanTestPeer {

QByteArray framed(const QByteArray &body)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToBigEndian<qint64>(body.size(), bytes.data());
    return bytes + body;
}

QByteArray request(qint64 offset, const QByteArray &sha1, quint8 command)
{
    QByteArray body(1, char(command));
    QByteArray raw(8, Qt::Uninitialized);
    qToBigEndian<qint64>(offset, raw.data());
    return framed(body + raw + sha1);
}

bool connectTo(QTcpSocket &socket, quint16 port)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(kWaitMs);
}

static bool fill(QTcpSocket &socket, qint64 wanted, QByteArray &out, int waitMs)
{
    while (out.size() < wanted) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(waitMs))
            return false;
        out += socket.read(wanted - out.size());
    }
    return true;
}

bool readReply(QTcpSocket &socket, qint64 &count, QByteArray &content, int waitMs)
{
    QByteArray head;
    content.clear();
    if (!fill(socket, 8, head, waitMs))
        return false;
    count = qFromBigEndian<qint64>(head.constData());
    // A negative count fails here; passed on, fill would return true at once with nothing read.
    return count >= 0 && fill(socket, count, content, waitMs);
}

bool closedWithoutReply(QTcpSocket &socket, int waitMs)
{
    QElapsedTimer clock;
    clock.start();
    // Waits in 50 ms steps, up to waitMs in total, so a close is noticed soon after it happens.
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < waitMs)
        socket.waitForReadyRead(50);
    return socket.state() != QAbstractSocket::ConnectedState && socket.readAll().isEmpty();
}

} // namespace LanTestPeer
