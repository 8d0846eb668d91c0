/*
 * Plays the file manager's side of the pipe. frame serializes one menu command inside an IPCPacket
 * and puts a 4-byte little-endian length in front. exchange sends it on a fresh local socket and
 * collects replies until the peer disconnects or the time runs out.
 */
#include "PipeCommand.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QTest>
#include <QtEndian>

QByteArray PipeCommand::frame(const QStringList &paths, IPCMenuCmdReq::Action action)
{
    IPCMenuCmdReq command;
    command.set_action(action);
    for (const QString &path : paths)
        command.add_filepath(path.toStdString());
    IPCPacket packet;
    packet.set_type(IPCPacket::CmdReq);
    packet.set_messagebody(command.SerializeAsString());
    const std::string bytes = packet.SerializeAsString();
    char prefix[4];
    // The prefix counts only the packet, not itself: a 30-byte packet is sent as 1e 00 00 00
    // followed by its 30 bytes.
    qToLittleEndian<qint32>(qint32(bytes.size()), prefix);
    return QByteArray(prefix, 4) + QByteArray(bytes.data(), qsizetype(bytes.size()));
}

QByteArray PipeCommand::exchange(const QString &socketPath, const QByteArray &frame, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(2000))
        return QByteArray();
    socket.write(frame);
    socket.waitForBytesWritten(2000);
    // The client answers from its event loop, which may be this process's own.
    QByteArray answer;
    const QDeadlineTimer deadline(timeoutMs);
    while (socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
        // qWait keeps this thread's event loop turning, which a client in this same process needs
        // in order to answer.
        QTest::qWait(10);
        answer += socket.readAll();
    }
    // The last readAll picks up bytes that were still buffered when the peer disconnected.
    return answer + socket.readAll();
}
