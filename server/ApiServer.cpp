#include "ApiServer.h"

#include "ApiConnection.h"

#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>

ApiServer::ApiServer(ApiService &service, const ServerSettings &settings, QObject *parent)
    : QObject(parent), m_service(service), m_settings(settings)
{
}

ApiServer::~ApiServer()
{
    close();
}

bool ApiServer::listenTls(const QHostAddress &address, quint16 port, const QSslConfiguration &tls)
{
    m_tls = new QSslServer(this);
    m_tls->setSslConfiguration(tls);
    m_tls->setHandshakeTimeout(m_settings.handshakeTimeoutMs);
    connect(m_tls, &QSslServer::pendingConnectionAvailable, this, [this] { accept(m_tls); });
    connect(m_tls, &QSslServer::errorOccurred, this, [](QSslSocket *socket, QAbstractSocket::SocketError) {
        qInfo("ApiServer: TLS connection from %s failed: %s", qPrintable(socket->peerAddress().toString()),
              qPrintable(socket->errorString()));
    });
    if (!m_tls->listen(address, port)) {
        m_error = m_tls->errorString();
        return false;
    }
    qInfo("ApiServer: TLS on %s port %u", qPrintable(address.toString()), m_tls->serverPort());
    return true;
}

bool ApiServer::listenPlain(const QHostAddress &address, quint16 port)
{
    m_plain = new QTcpServer(this);
    connect(m_plain, &QTcpServer::pendingConnectionAvailable, this, [this] { accept(m_plain); });
    if (!m_plain->listen(address, port)) {
        m_error = m_plain->errorString();
        return false;
    }
    qInfo("ApiServer: plain TCP (tokens travel in the clear) on %s port %u", qPrintable(address.toString()),
          m_plain->serverPort());
    return true;
}

quint16 ApiServer::tlsPort() const
{
    return m_tls ? m_tls->serverPort() : 0;
}

quint16 ApiServer::plainPort() const
{
    return m_plain ? m_plain->serverPort() : 0;
}

void ApiServer::close()
{
    if (m_tls)
        m_tls->close();
    if (m_plain)
        m_plain->close();
    // No job may post to a connection after it is gone.
    m_hashing.waitForDone();
    const QList<ApiConnection *> connections = m_connections;
    m_connections.clear();
    qDeleteAll(connections);
}

void ApiServer::accept(QTcpServer *server)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        if (m_connections.size() >= m_settings.maxConnections) {
            qWarning("ApiServer: refusing %s: connection limit reached", qPrintable(socket->peerAddress().toString()));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto *connection = new ApiConnection(socket, m_service, m_settings, m_hashing, this);
        m_connections.append(connection);
        connect(connection, &ApiConnection::closed, this, [this, connection] { m_connections.removeOne(connection); });
        connect(connection, &ApiConnection::storageChanged, this, &ApiServer::onStorageChanged);
    }
}

void ApiServer::onStorageChanged(qint64 account, qint64 revision)
{
    // The connection that made the change hears of it too, after its answer.
    const QList<ApiConnection *> connections = m_connections;
    for (ApiConnection *connection : connections) {
        if (connection->account() == account)
            connection->sendEvent(revision);
    }
}
