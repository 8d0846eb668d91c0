#include "ApiServer.h"

#include "ApiConnection.h"
#include "TlsListener.h"

#include <QSslSocket>

#include <algorithm>
#include <QTcpServer>
#include <QTcpSocket>

namespace {
// A handshake this old may give its slot to a newcomer when every slot is
// taken: a live client's hello arrives within a round trip, so only silent
// or stalled peers are that slow, and a flood of them cannot keep a real
// client out for longer than this.
constexpr qint64 kHandshakeEvictableMs = 500;
}

ApiServer::ApiServer(ApiService &service, const ServerSettings &settings, QObject *parent)
    : QObject(parent)
    , m_service(service)
    , m_settings(settings)
    , m_perAddress(settings.maxConnectionsPerAddress)
    , m_handshakesPerAddress(settings.maxHandshakesPerAddress)
{
    m_resumeTimer.setSingleShot(true);
    connect(&m_resumeTimer, &QTimer::timeout, this, &ApiServer::pump);
}

ApiServer::~ApiServer()
{
    close();
}

bool ApiServer::listenTls(const QHostAddress &address, quint16 port, const QSslConfiguration &tls)
{
    m_tlsConfiguration = tls;
    m_tls = new TlsListener(this);
    // The kernel keeps the overflow while accepting pauses at the handshake cap.
    m_tls->setListenBacklogSize(qMax(128, m_settings.maxHandshakes));
    connect(m_tls, &TlsListener::descriptorAccepted, this, &ApiServer::acceptTls);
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
    connect(m_plain, &QTcpServer::pendingConnectionAvailable, this, &ApiServer::acceptPlain);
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
    m_resumeTimer.stop();
    if (m_tls)
        m_tls->close();
    if (m_plain)
        m_plain->close();
    const QList<Handshake> handshakes = m_handshakes + m_queued;
    m_handshakes.clear();
    m_queued.clear();
    for (const Handshake &handshake : handshakes) {
        handshake.socket->disconnect(this);
        handshake.socket->abort();
        delete handshake.socket;
    }
    // No job may post to a connection after it is gone.
    m_hashing.waitForDone();
    const QList<ApiConnection *> connections = m_connections;
    m_connections.clear();
    qDeleteAll(connections);
}

void ApiServer::acceptTls(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QHostAddress address = socket->peerAddress();
    const char *refusal = nullptr;
    if (m_connections.size() + handshakeCount() >= m_settings.maxConnections)
        refusal = "connection limit reached";
    else if (!m_perAddress.admit(address))
        refusal = "too many connections from this address";
    else if (!m_handshakesPerAddress.admit(address)) {
        m_perAddress.release(address);
        refusal = "too many handshakes from this address";
    }
    if (refusal) {
        qInfo("ApiServer: refusing %s: %s", qPrintable(address.toString()), refusal);
        socket->abort();
        socket->deleteLater();
        return;
    }
    Handshake handshake;
    handshake.socket = socket;
    handshake.address = address;
    handshake.age.start();
    m_queued.append(handshake);
    socket->setSslConfiguration(m_tlsConfiguration);
    connect(socket, &QSslSocket::encrypted, this, [this, socket] { onEncrypted(socket); });
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        endHandshake(socket, qPrintable(socket->errorString()));
    });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] { endHandshake(socket, "peer left"); });
    // Counted from the accept, so time spent queued counts too.
    QTimer::singleShot(m_settings.handshakeTimeoutMs, socket, [this, socket] { endHandshake(socket, "timed out"); });
    pump();
}

void ApiServer::pump()
{
    if (m_pumping)
        return;
    m_pumping = true;
    while (!m_queued.isEmpty()) {
        if (m_handshakes.size() >= m_settings.maxHandshakes) {
            // Only a handshake that had ample time gives its slot away.
            if (m_handshakes.first().age.elapsed() < kHandshakeEvictableMs)
                break;
            endHandshake(m_handshakes.first().socket, "slot needed by a newer connection");
            continue;
        }
        Handshake next = m_queued.takeFirst();
        next.age.start();
        m_handshakes.append(next);
        next.socket->startServerEncryption();
    }
    m_pumping = false;
    if (!m_queued.isEmpty()) {
        const qint64 wait = kHandshakeEvictableMs - m_handshakes.first().age.elapsed();
        m_resumeTimer.start(int(qBound<qint64>(1, wait, kHandshakeEvictableMs)));
    }
    // Beyond a full queue the kernel's backlog holds newcomers; a burst
    // accepted in one go may still overfill it, which the connection limit bounds.
    if (!m_tls)
        return;
    if (m_queued.size() >= m_settings.maxHandshakes)
        m_tls->pauseAccepting();
    else
        m_tls->resumeAccepting();
}

void ApiServer::endHandshake(QSslSocket *socket, const char *reason)
{
    const auto matches = [socket](const Handshake &handshake) { return handshake.socket == socket; };
    QHostAddress address;
    if (const auto it = std::find_if(m_handshakes.begin(), m_handshakes.end(), matches); it != m_handshakes.end()) {
        address = it->address;
        m_handshakes.erase(it);
    } else if (const auto queued = std::find_if(m_queued.begin(), m_queued.end(), matches); queued != m_queued.end()) {
        address = queued->address;
        m_queued.erase(queued);
    } else {
        return;
    }
    m_handshakesPerAddress.release(address);
    m_perAddress.release(address);
    qInfo("ApiServer: TLS connection from %s failed: %s", qPrintable(address.toString()), reason);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    pump();
}

void ApiServer::onEncrypted(QSslSocket *socket)
{
    const auto it = std::find_if(m_handshakes.begin(), m_handshakes.end(),
                                 [socket](const Handshake &handshake) { return handshake.socket == socket; });
    if (it == m_handshakes.end())
        return;
    const QHostAddress address = it->address;
    m_handshakes.erase(it);
    m_handshakesPerAddress.release(address);
    socket->disconnect(this);
    adopt(socket, address);
    pump();
}

void ApiServer::acceptPlain()
{
    while (QTcpSocket *socket = m_plain->nextPendingConnection()) {
        const QHostAddress address = socket->peerAddress();
        const bool full = m_connections.size() + handshakeCount() >= m_settings.maxConnections;
        if (full || !m_perAddress.admit(address)) {
            qInfo("ApiServer: refusing %s: %s", qPrintable(address.toString()),
                  full ? "connection limit reached" : "too many connections from this address");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        adopt(socket, address);
    }
}

// The address's count was taken when the connection was accepted.
void ApiServer::adopt(QTcpSocket *socket, const QHostAddress &address)
{
    auto *connection = new ApiConnection(socket, m_service, m_settings, m_hashing, this);
    m_connections.append(connection);
    connect(connection, &ApiConnection::closed, this, [this, connection, address] {
        m_connections.removeOne(connection);
        m_perAddress.release(address);
    });
    connect(connection, &ApiConnection::storageChanged, this, &ApiServer::onStorageChanged);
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
