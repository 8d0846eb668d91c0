#pragma once

#include "LoopbackListener.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>

#include <atomic>
#include <limits>
#include <thread>

// A small stand-in for the data server, or for a LAN peer's content server,
// on loopback with hooks that force the faults a real server rarely shows:
// cut after N content bytes, drop the final answer, refuse with a status,
// never answer, trickle. It serves one connection at a time in a thread of
// its own, with blocking calls, and keeps its contents in memory.
class FaultDataServer
{
public:
    enum class Protocol { DataPort, Lan };

    struct Request
    {
        quint8 command = 0;
        QByteArray credentials; // token and secret as sent, run together
        QByteArray sha1;
        qint64 size = -1;       // upload: the announced size
        qint64 taskId = -1;     // upload: the task id sent
        qint64 offset = -1;     // download and LAN: the offset asked for
        qint64 contentReceived = 0;
    };

    static constexpr qint64 kNoOverride = std::numeric_limits<qint64>::min();

    struct Hooks
    {
        int firstStatus = -1;       // upload: answer this status first instead of deciding
        int finalStatus = -1;       // upload: answer this status last instead of checking
        int downloadStatus = -1;    // download: answer this status with no content
        qint64 cutAfter = -1;       // content bytes moved on a connection before it is closed
        bool dropFinalAnswer = false;
        bool neverAnswer = false;   // read the request, then stay silent until the peer goes
        int stallMs = 0;            // upload: after the first answer, read nothing for this long, then close
        qint64 trickleBytes = 0;    // send content in pieces of this size ...
        int trickleDelayMs = 0;     // ... this far apart
        qint64 lengthOverride = kNoOverride; // download: the length field sent, whatever the content
        qint64 countOverride = kNoOverride;  // LAN: the count sent, whatever the content
    };

    explicit FaultDataServer(Protocol protocol = Protocol::DataPort);
    ~FaultDataServer();
    FaultDataServer(const FaultDataServer &) = delete;
    FaultDataServer &operator=(const FaultDataServer &) = delete;

    // Listens on 127.0.0.1 at a port the system picks.
    bool start();
    quint16 port() const { return m_listener.port(); }

    // The token and secret every request must carry (data port only).
    void setCredentials(const QByteArray &token, const QByteArray &secret);
    void setHooks(const Hooks &hooks);
    void clearHooks() { setHooks(Hooks()); }

    // Returns the content's SHA-1 (lower-case hexadecimal).
    QByteArray addContent(const QByteArray &content);
    // Holds bytes under a SHA-1 they are not the hash of, as a peer whose file changed after it was listed.
    void addContentAs(const QByteArray &sha1, const QByteArray &bytes);
    bool holds(const QByteArray &sha1) const;
    QByteArray content(const QByteArray &sha1) const;
    // The bytes held for an upload's task id so far.
    qint64 partialSize(qint64 taskId) const;

    QList<Request> requests() const;
    int connections() const { return m_connections.load(); }
    void clearRequests();

private:
    void run();
    void serve(qintptr descriptor);
    void serveUpload(class QTcpSocket &socket, const QByteArray &body, Request &request);
    void serveDownload(class QTcpSocket &socket, const QByteArray &body, Request &request);
    void serveLan(class QTcpSocket &socket, const QByteArray &body, Request &request);
    bool sendContent(class QTcpSocket &socket, const QByteArray &bytes, const Hooks &hooks);
    void record(const Request &request);

    Protocol m_protocol;
    LoopbackListener m_listener;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};

    mutable QMutex m_lock;
    QByteArray m_token;
    QByteArray m_secret;
    Hooks m_hooks;
    QHash<QByteArray, QByteArray> m_contents;
    struct Partial { QByteArray sha1; QByteArray bytes; };
    QHash<qint64, Partial> m_partials;
    qint64 m_nextTaskId = 1000;
    QList<Request> m_requests;
};
