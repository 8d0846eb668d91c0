#include "LanTcpServer.h"

#include "LanTransferConnection.h"

#include <QDebug>
#include <QMutexLocker>

#include <unistd.h>

QList<ClientEntry *> LanTcpServer::clientList;
QMutex LanTcpServer::clientListLock;

LanTcpServer::LanTcpServer(QObject *parent)
    : QTcpServer(parent)
{
}

LanTcpServer::~LanTcpServer()
{
    // Connection threads are children of this server and must have ended before it deletes them.
    QMutexLocker locker(&clientListLock);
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
    listen(QHostAddress::Any, port);
}

void LanTcpServer::incomingConnection(qintptr socketDescriptor)
{
    if (!m_enabled.load()) {
        ::close(int(socketDescriptor));
        return;
    }
    auto *connection = new LanTransferConnection(socketDescriptor, this);
    {
        QMutexLocker locker(&clientListLock);
        clientList.append(new ClientEntry{connection, 0});
    }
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
        if (entry->finished != 1) {
            ++it;
            continue;
        }
        qDebug().noquote() << "Remove a client in the client list.";
        it = clientList.erase(it);
        entry->connection->wait();
        delete entry->connection;
        delete entry;
    }
}

void LanTcpServer::stopAllTransfers()
{
    QMutexLocker locker(&clientListLock);
    for (ClientEntry *entry : std::as_const(clientList))
        entry->connection->requestStop();
}
