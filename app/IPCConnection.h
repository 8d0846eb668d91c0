#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

class IPCServer;
class QLocalSocket;

// One connection of the file manager's pipe, served from the event loop:
// its request is gathered as it arrives, answered once whole, and the
// connection is closed when the answer is out, the peer goes, or a wait
// runs out. Nothing here ever waits on the peer.
class IPCConnection : public QObject
{
    Q_OBJECT

public:
    // Takes the socket as its own.
    IPCConnection(QLocalSocket *socket, IPCServer *server);

signals:
    // Emitted once, when the connection is closed; the object deletes itself later.
    void finished();

private:
    void onReadyRead();
    void onBytesWritten(qint64 bytes);
    void finish();

    QLocalSocket *m_socket;
    IPCServer *m_server;
    QTimer m_wait;
    QByteArray m_received;
    qint64 m_unwritten = -1;
    bool m_finished = false;
};
