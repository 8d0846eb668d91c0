#pragma once

#include <QByteArray>
#include <QUrl>

// GET requests to the service's web port, as a browser sends them; only
// loopback addresses are ever dialled.
namespace WebFetch {

struct Reply
{
    int status = 0; // 0: no answer
    QByteArray head;
    QByteArray body;
};

Reply get(const QUrl &url, int timeoutMs = 10000);
// Asks again, with the event loop turning in between, until the address
// answers 200 or the time is up; the last reply.
Reply waitForContent(const QUrl &url, int timeoutMs);

} // namespace WebFetch
