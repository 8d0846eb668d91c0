#pragma once

#include "LoopbackListener.h"

#include <QByteArray>
#include <QList>
#include <QMutex>

#include <atomic>
#include <thread>
#include <vector>

// A forwarder on loopback between a client and the service's data port
// that counts the bytes each way on every connection and, for the next
// uploads it is told to, loses what an upload costs most to lose: the
// service's final answer, or the connection right after the content.
// Each connection is pumped by a thread of its own with blocking calls, so
// it keeps going while the test waits on something else.
class DataPortProxy
{
public:
    enum class Fault {
        None,
        // The service's final answer is swallowed and both sides are closed.
        LoseFinalAnswer,
        // The service's final answer is swallowed and both sides stay open
        // until the client goes (killed while it waits, say).
        HoldFinalAnswer,
        // Both sides are closed once the last content byte went through, so
        // the service never gets to answer.
        CutAfterContent,
    };

    static constexpr quint8 kUpload = 0x01;
    static constexpr quint8 kDownload = 0x02;

    struct Connection
    {
        quint8 command = 0;      // 0 until a whole request went through
        QByteArray sha1;         // upload: the content's SHA-1 as sent
        qint64 size = -1;        // upload: the size announced
        qint64 requestBytes = 0; // the request frame, its length field included
        int firstStatus = -1;    // upload: the status of the service's first answer
        qint64 toService = 0;    // bytes forwarded from the client
        qint64 toClient = 0;     // bytes forwarded from the service
        bool faulted = false;    // the fault struck this connection
        bool ended = false;

        // Upload: what the client sent beyond its request.
        qint64 contentBytes() const { return toService - requestBytes; }
    };

    explicit DataPortProxy(quint16 servicePort);
    ~DataPortProxy();
    DataPortProxy(const DataPortProxy &) = delete;
    DataPortProxy &operator=(const DataPortProxy &) = delete;

    // Listens on 127.0.0.1 at a port the system picks.
    bool start();
    quint16 port() const { return m_listener.port(); }

    // The fault strikes the next `uploads` uploads the service lets send content.
    void setFault(Fault fault, int uploads);

    QList<Connection> connections() const;
    // The upload connections that announced this content, in the order they came.
    QList<Connection> uploadsOf(const QByteArray &sha1) const;

private:
    void run();
    void pump(int index, int client);
    // Each forwards what one side sent; false when the connection is to end.
    bool fromClient(int index, int service, const char *data, qint64 length);
    bool fromService(int index, int client, const char *data, qint64 length);
    bool holdsClient(int index) const;

    quint16 m_servicePort;
    LoopbackListener m_listener;
    std::thread m_acceptor;
    std::atomic<bool> m_stop{false};

    mutable QMutex m_lock;
    Fault m_fault = Fault::None;
    int m_faultsLeft = 0;
    struct State
    {
        Connection record;
        QByteArray request;
        QByteArray answer;
        Fault fault = Fault::None;
        qint64 expectedToService = -1;
    };
    QList<State> m_states;
    std::vector<std::thread> m_pumps;
};
