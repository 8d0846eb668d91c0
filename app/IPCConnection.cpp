#include "IPCConnection.h"

#include "IPCServer.h"

#include <QLocalSocket>

IPCConnection::IPCConnection(QLocalSocket *socket, IPCServer *server)
    : QObject(server)
    , m_socket(socket)
    , m_server(server)
{
    m_socket->setParent(this);
    m_wait.setSingleShot(true);
    connect(&m_wait, &QTimer::timeout, this, &IPCConnection::finish);
    connect(m_socket, &QLocalSocket::readyRead, this, &IPCConnection::onReadyRead);
    connect(m_socket, &QLocalSocket::bytesWritten, this, &IPCConnection::onBytesWritten);
    // A peer gone before its request was whole gets nothing; one gone while
    // its answer was going out has nothing left to get.
    connect(m_socket, &QLocalSocket::disconnected, this, [this] {
        onReadyRead();
        finish();
    });
    m_wait.start(IPCServer::kReadWaitMs);
    // Bytes that arrived before the connection was taken are read now.
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &IPCConnection::onReadyRead, Qt::QueuedConnection);
}

void IPCConnection::onReadyRead()
{
    if (m_finished || m_unwritten >= 0)
        return;
    // Anything after the one request is never read.
    m_received += m_socket->read(IPCServer::kLengthBytes + IPCServer::kMaxRequestBytes - m_received.size());
    QByteArray body;
    switch (IPCServer::readRequest(m_received, &body)) {
    case IPCServer::RequestState::Incomplete:
        return;
    case IPCServer::RequestState::Refused:
        finish();
        return;
    case IPCServer::RequestState::Complete:
        break;
    }
    const QByteArray answer = m_server->answerRequest(body);
    if (answer.isEmpty()) {
        finish();
        return;
    }
    m_unwritten = answer.size();
    m_wait.start(IPCServer::kWriteWaitMs);
    m_socket->write(answer);
}

void IPCConnection::onBytesWritten(qint64 bytes)
{
    m_unwritten -= bytes;
    if (m_unwritten <= 0)
        finish();
}

void IPCConnection::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_wait.stop();
    disconnect(m_socket, nullptr, this, nullptr);
    m_socket->close();
    deleteLater();
    emit finished();
}
