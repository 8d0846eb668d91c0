#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QUrl>

// Requests to the service's web port: GET as a browser sends it, or any
// raw request; only loopback addresses are ever dialled.
namespace WebFetch {

struct Reply
{
    int status = 0; // 0: no answer
    QByteArray head;
    QByteArray body;
};

Reply get(const QUrl &url, int timeoutMs = 10000);
// Sends the request as it stands and reads the answer until the service
// closes the connection.
Reply exchange(const QHostAddress &host, quint16 port, const QByteArray &request, int timeoutMs = 10000);
// Asks again, with the event loop turning in between, until the address
// answers 200 or the time is up; the last reply.
Reply waitForContent(const QUrl &url, int timeoutMs);

} // namespace WebFetch
