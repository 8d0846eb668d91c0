/*
 * Speaks the data port protocol over blocking loopback TCP: each request is an 8-byte big-endian
 * length and then a body whose first byte is the command, 1 for upload and 2 for download. upload
 * sends the request and reads a 25-byte first answer. It then writes content in 64 KiB slices from
 * the offset that answer names. Depending on the Ending it stops early and closes, waits for the
 * server to close, or reads a 25-byte final answer. download reads a 9-byte header of length and
 * status, then the rest of the length as content, and every wait is bounded by kWaitMs.
 */
#include "DataPortClient.h"

#include <QCryptographicHash>
#include <QTcpSocket>
#include <QtEndian>

namespace {

constexpr qint64 kSlice = 64 * 1024;

QByteArray int64Bytes(qint64 value)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToBigEndian<qint64>(value, bytes.data());
    return bytes;
}

QByteArray framed(const QByteArray &body)
{
    return int64Bytes(body.size()) + body;
}

// Returns false without consuming anything if fewer than count bytes arrived before a wait timed
// out; partial data stays in the socket buffer.
bool readExactly(QTcpSocket &socket, qint64 count, QByteArray *out)
{
    while (socket.bytesAvailable() < count) {
        if (!socket.waitForReadyRead(DataPortClient::kWaitMs))
            break;
    }
    if (socket.bytesAvailable() < count)
        return false;
    *out = socket.read(count);
    return true;
}

// A short write counts as failure; otherwise it waits until the write buffer is drained, so the
// bytes are on the wire before the caller reads an answer.
bool writeAll(QTcpSocket &socket, const QByteArray &bytes)
{
    if (socket.write(bytes) != bytes.size())
        return false;
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(DataPortClient::kWaitMs))
            return false;
    }
    return true;
}

} // namespace

QByteArray DataPortClient::sha1Of(const QByteArray &content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
}

QByteArray DataPortClient::uploadRequest(const QByteArray &token, const QByteArray &secret, const QByteArray &sha1,
                                         qint64 size, qint64 taskId)
{
    // Body layout: command byte 1, token, secret, SHA-1 hex text, 8-byte size, 8-byte task id; the
    // fields are concatenated with no separators, so their lengths must be what the server
    // expects.
    return framed(QByteArray(1, '\x01') + token + secret + sha1 + int64Bytes(size) + int64Bytes(taskId));
}

QByteArray DataPortClient::downloadRequest(const QByteArray &token, const QByteArray &secret, qint64 offset,
                                           const QByteArray &sha1)
{
    return framed(QByteArray(1, '\x02') + token + secret + int64Bytes(offset) + sha1);
}

DataPortClient::Upload DataPortClient::upload(quint16 port, const QByteArray &token, const QByteArray &secret,
                                              const QByteArray &content, const QByteArray &sha1, qint64 taskId,
                                              Ending ending, qint64 limit)
{
    Upload result;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(kWaitMs) || !writeAll(socket, uploadRequest(token, secret, sha1, content.size(), taskId)))
        return result;
    QByteArray answer;
    // The 25-byte answer is the 8-byte length field, a status byte at index 8, an 8-byte offset at
    // 9 and an 8-byte task id at 17.
    if (!readExactly(socket, 25, &answer))
        return result;
    result.answered = true;
    result.first = quint8(answer.at(8));
    result.offset = qFromBigEndian<qint64>(answer.constData() + 9);
    result.taskId = qFromBigEndian<qint64>(answer.constData() + 17);
    // Statuses 1, 2 and 3 end the exchange before any content; any other status, 0 included, goes
    // on to send content from the returned offset.
    if (result.first == 1 || result.first == 2 || result.first == 3)
        return result;

    qint64 end = content.size();
    // Example: 300000 content bytes, offset 100000 and limit 70000 give an end of 170000, so
    // slices of 65536 and 4464 bytes are written.
    if (ending == Ending::DisconnectAfter || ending == Ending::SilentAfter)
        end = qMin(end, result.offset + limit);
    for (qint64 at = result.offset; at < end; at += kSlice) {
        if (!writeAll(socket, content.mid(at, qMin(kSlice, end - at))))
            return result;
        result.sent += qMin(kSlice, end - at);
    }
    // Neither case reads a final answer; SkipFinalAnswer has written all the content yet leaves
    // without waiting for the server's reply.
    if (ending == Ending::DisconnectAfter || ending == Ending::SkipFinalAnswer) {
        socket.disconnectFromHost();
        return result;
    }
    if (ending == Ending::SilentAfter) {
        // The connection is left idle until the server closes it or kWaitMs passes.
        if (socket.state() == QAbstractSocket::ConnectedState)
            socket.waitForDisconnected(kWaitMs);
        return result;
    }
    // finished stays false when the final answer does not fully arrive; sent still tells how much
    // content went out.
    if (readExactly(socket, 25, &answer)) {
        result.finished = true;
        result.final = quint8(answer.at(8));
    }
    return result;
}

DataPortClient::Download DataPortClient::download(quint16 port, const QByteArray &token, const QByteArray &secret,
                                                  qint64 offset, const QByteArray &sha1)
{
    Download result;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(kWaitMs) || !writeAll(socket, downloadRequest(token, secret, offset, sha1)))
        return result;
    QByteArray header;
    if (!readExactly(socket, 9, &header))
        return result;
    result.answered = true;
    result.length = qFromBigEndian<qint64>(header.constData());
    result.status = quint8(header.at(8));
    // The length counts the status byte, so length - 1 content bytes follow; a length of 0 or 1
    // means no content, and a short read marks the download unanswered.
    if (result.length > 1 && !readExactly(socket, result.length - 1, &result.content))
        result.answered = false;
    return result;
}
