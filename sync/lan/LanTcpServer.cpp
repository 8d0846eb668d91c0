/*
 * Accepts LAN transfer connections on a TCP port and runs each one in its own
 * LanTransferConnection thread, listed in the static clientList under clientListLock. Listening
 * follows an atomic switch, applied through followSwitch in the server's own thread.
 * incomingConnection admits a connection only while enabled and below both the overall and the
 * per-address limits. cleanUp deletes the entries marked finished each time a connection thread
 * ends.
 */
#include "LanTcpServer.h"

#include "LanTransferConnection.h"

#include <QDebug>
#include <QMutexLocker>

#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

QList<ClientEntry *> LanTcpServer::clientList;
QMutex LanTcpServer::clientListLock;

LanTcpServer::LanTcpServer(QObject *parent)
    : QTcpServer(parent)
{
    connect(this, &QTcpServer::acceptError, this, &LanTcpServer::onAcceptError);
}

void LanTcpServer::onAcceptError(QAbstractSocket::SocketError error)
{
    // The toolkit stops accepting for good after a failed accept; out of
    // descriptors for a moment must not end the LAN server for the whole run.
    qDebug().noquote() << "LanTcpServer::onAcceptError" << int(error) << errorString();
    // Accepting resumes after kAcceptPauseMs, unless listening was switched off in the meantime.
    QTimer::singleShot(kAcceptPauseMs, this, [this] {
        if (isListening())
            resumeAccepting();
    });
}

// The caller must hold clientListLock; entries already marked finished do not count toward either
// limit.
bool LanTcpServer::hasRoomFor(const QHostAddress &address)
{
    int live = 0;
    int fromAddress = 0;
    for (const ClientEntry *entry : std::as_const(clientList)) {
        if (entry->finished != 0)
            continue;
        ++live;
        // TolerantConversion counts an IPv4-mapped IPv6 peer as the same address as its IPv4 form.
        if (entry->connection->socket()->peerAddress().isEqual(address, QHostAddress::TolerantConversion))
            ++fromAddress;
    }
    return live < kMaxConnections && fromAddress < kMaxConnectionsPerAddress;
}

LanTcpServer::~LanTcpServer()
{
    // Connection threads are children of this server and must have ended before it deletes them.
    QMutexLocker locker(&clientListLock);
    // Only connections that are children of this server are handled; each is told to quit and
    // waited for before it is deleted.
    for (auto it = clientList.begin(); it != clientList.end();) {
        ClientEntry *entry = *it;
        if (entry->connection->parent() != this) {
            ++it;
            continue;
        }
        entry->connection->quit();
        entry->connection->wait();
        delete entry->connection;
        delete entry;
        it = clientList.erase(it);
    }
}

void LanTcpServer::startListening(quint16 port)
{
    qDebug().noquote() << QStringLiteral("Server started on port 0.0.0.0:%1").arg(port);
    // A failed listen is only logged; isListening stays false, so the next switch-on tries again.
    if (!listen(QHostAddress::Any, port))
        qDebug().noquote() << "LanTcpServer::startListening" << errorString();
}

void LanTcpServer::setEnabled(bool on)
{
    m_enabled.store(on);
    QMetaObject::invokeMethod(this, &LanTcpServer::followSwitch, Qt::AutoConnection);
}

void LanTcpServer::followSwitch()
{
    // Whatever was asked last holds, however many switches were queued meanwhile.
    const bool on = m_enabled.load();
    if (on && !isListening()) {
        startListening(m_port.load());
    } else if (!on && isListening()) {
        // Closing stops new connections, and stopAllTransfers then asks each listed connection to
        // stop.
        close();
        stopAllTransfers();
        qDebug().noquote() << "LanTcpServer::followSwitch stopped listening";
    }
}

void LanTcpServer::incomingConnection(qintptr socketDescriptor)
{
    // No socket object owns the descriptor yet, so a refused connection is closed directly.
    if (!m_enabled.load()) {
        ::close(int(socketDescriptor));
        return;
    }
    sockaddr_storage peer = {};
    socklen_t peerLength = sizeof(peer);
    QHostAddress address;
    // If getpeername fails, the address stays null and the limits are counted against that null
    // address.
    if (::getpeername(int(socketDescriptor), reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0)
        address.setAddress(reinterpret_cast<const sockaddr *>(&peer));
    LanTransferConnection *connection = nullptr;
    {
        // The room check and the append happen under the lock that every reader of clientList
        // takes.
        QMutexLocker locker(&clientListLock);
        if (hasRoomFor(address)) {
            connection = new LanTransferConnection(socketDescriptor, this);
            clientList.append(new ClientEntry{connection, 0});
        }
    }
    if (!connection) {
        qDebug().noquote() << "LanTcpServer::incomingConnection refused: too many connections";
        ::close(int(socketDescriptor));
        return;
    }
    // Each finished connection thread triggers a sweep of the whole list.
    connect(connection, &QThread::finished, this, &LanTcpServer::cleanUp);
    connection->start(QThread::InheritPriority);
    qDebug().noquote() << "start a client connection.";
}

void LanTcpServer::cleanUp()
{
    qDebug().noquote() << "a clientThread finished.";
    QMutexLocker locker(&clientListLock);
    for (auto it = clientList.begin(); it != clientList.end();) {
        ClientEntry *entry = *it;
        // Entries not yet marked finished stay in the list for a later clean-up.
        if (entry->finished != 1) {
            ++it;
            continue;
        }
        qDebug().noquote() << "Remove a client in the client list.";
        it = clientList.erase(it);
        // Waits until the thread has fully returned before deleting its object.
        entry->connection->wait();
        delete entry->connection;
        delete entry;
    }
}

void LanTcpServer::stopAllTransfers()
{
    QMutexLocker locker(&clientListLock);
    // Only asks each connection to stop; nothing is waited for here.
    for (ClientEntry *entry : std::as_const(clientList))
        entry->connection->requestStop();
}
