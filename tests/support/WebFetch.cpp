/*
 * Talks HTTP/1.1 over a raw QTcpSocket, but only to loopback addresses. get() builds a GET line
 * with the encoded path and a Host header, and exchange() sends it. exchange() then reads until
 * the peer closes or the deadline passes, and splits the head from the body at the first blank
 * line. waitForContent() repeats get() until it sees status 200.
 */
#include "WebFetch.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

namespace {

constexpr int kRetryMs = 200;

} // namespace

WebFetch::Reply WebFetch::get(const QUrl &url, int timeoutMs)
{
    Reply reply;
    // A host name such as localhost does not parse as an address, so only literal loopback IPs
    // pass.
    const QHostAddress host(url.host());
    if (url.scheme() != QLatin1String("http") || !host.isLoopback()) {
        qWarning("WebFetch: %s is not a loopback address; not fetched", qPrintable(url.toDisplayString()));
        return reply;
    }
    // The port is 80 when the URL names none.
    return exchange(host, quint16(url.port(80)),
                    "GET " + url.path(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\nHost: "
                        + url.authority().toLatin1() + "\r\n\r\n",
                    timeoutMs);
}

WebFetch::Reply WebFetch::exchange(const QHostAddress &host, quint16 port, const QByteArray &request, int timeoutMs)
{
    Reply reply;
    if (!host.isLoopback()) {
        qWarning("WebFetch: %s is not a loopback address; not dialled", qPrintable(host.toString()));
        return reply;
    }
    QTcpSocket socket;
    socket.connectToHost(host, port);
    if (!socket.waitForConnected(timeoutMs))
        return reply;
    socket.write(request);
    QByteArray all;
    QDeadlineTimer deadline(timeoutMs);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        all += socket.readAll();
    }
    all += socket.readAll();
    const qsizetype end = all.indexOf("\r\n\r\n");
    if (end < 0)
        return reply;
    reply.head = all.left(end);
    reply.body = all.mid(end + 4);
    // The status is the three characters after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
    // Text that is not a number gives 0.
    reply.status = reply.head.mid(9, 3).toInt();
    return reply;
}

WebFetch::Reply WebFetch::waitForContent(const QUrl &url, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    Reply reply = get(url);
    while (reply.status != 200 && !deadline.hasExpired()) {
        QTest::qWait(kRetryMs);
        reply = get(url);
    }
    return reply;
}
