/*
 * Accepts API clients on a TLS listener and, when asked, a plain TCP one. It admits each under a
 * total cap and per-address limits, then hands it to an ApiConnection whose requests run on the
 * shared worker pool. An accepted TLS socket waits in m_queued until its hello bytes arrive and a
 * handshake slot is free, both overall and for its address. pump moves such sockets into
 * m_handshakes, and endHandshake and onEncrypted free slots and pump again. Every connection holds
 * a place ticket from accept until closed, and takePlace can give a silent connection's place to a
 * newer one from the same address. A storage change reported by one connection is sent to every
 * connection of that account.
 */
#include "ApiServer.h"

#include "ApiConnection.h"
#include "TlsListener.h"

#include <QSslSocket>

#include <algorithm>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

ApiServer::ApiServer(ApiService &service, const ServerSettings &settings, QObject *parent)
    : QObject(parent)
    , m_service(service)
    , m_settings(settings)
    , m_perAddress(settings.maxConnectionsPerAddress)
    , m_handshakesPerAddress(settings.maxHandshakesPerAddress)
{
    m_workers.setMaxThreadCount(settings.workerThreads);
    m_workers.setExpiryTimeout(-1);
}

ApiServer::~ApiServer()
{
    // Listeners, handshakes and connections are torn down here, while the members they use still
    // exist.
    close();
}

bool ApiServer::listenTls(const QHostAddress &address, quint16 port, const QSslConfiguration &tls)
{
    // Kept so each accepted socket gets the same configuration before its handshake starts.
    m_tlsConfiguration = tls;
    m_tls = new TlsListener(this);
    // Accepting never pauses, so a hello behind a crowd of silent peers is
    // seen; the queue is bounded by the connection limits instead.
    m_tls->setListenBacklogSize(128);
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
    if (m_tls)
        m_tls->close();
    if (m_plain)
        m_plain->close();
    // Both lists are copied and cleared first, and each socket is disconnected from this before
    // abort, so no signal raised by the abort calls back into endHandshake or pump.
    const QList<Handshake> handshakes = m_handshakes + m_queued;
    m_handshakes.clear();
    m_queued.clear();
    for (const Handshake &handshake : handshakes) {
        handshake.socket->disconnect(this);
        handshake.socket->abort();
        delete handshake.socket;
    }
    // No job may post to a connection after it is gone.
    m_workers.waitForDone();
    const QList<ApiConnection *> connections = m_connections;
    m_connections.clear();
    // The sockets in m_silentPlain belong to their connections, which are deleted just below.
    m_silentPlain.clear();
    qDeleteAll(connections);
}

void ApiServer::acceptTls(qintptr descriptor)
{
    // The descriptor comes raw from TlsListener; if the socket cannot take it, nothing was counted
    // yet.
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QHostAddress address = socket->peerAddress();
    const char *refusal = nullptr;
    AddressLimits::Ticket place = 0;
    // Handshakes count against the total too. With maxConnections 100, 98 connections and 2
    // handshakes, the next peer is refused before any address ticket is taken.
    if (m_connections.size() + handshakeCount() >= m_settings.maxConnections)
        refusal = "connection limit reached";
    else if (!(place = takePlace(address)))
        refusal = "too many connections from this address";
    if (refusal) {
        qInfo("ApiServer: refusing %s: %s", qPrintable(address.toString()), refusal);
        socket->abort();
        socket->deleteLater();
        return;
    }
    Handshake handshake;
    handshake.socket = socket;
    handshake.address = address;
    handshake.place = place;
    // Encryption is not started yet, so bytes waiting on this socket are the client's raw hello.
    m_queued.append(handshake);
    socket->setSslConfiguration(m_tlsConfiguration);
    // While queued, the arrival of the hello may earn a slot.
    connect(socket, &QSslSocket::readyRead, this, [this, place] {
        m_perAddress.spoke(place);
        pump();
    });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] { endHandshake(socket, "peer left"); });
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        endHandshake(socket, qPrintable(socket->errorString()));
    });
    // Counted from the accept, so time spent queued counts too.
    QTimer::singleShot(m_settings.handshakeTimeoutMs, socket, [this, socket] { endHandshake(socket, "timed out"); });
    pump();
}

void ApiServer::pump()
{
    // endHandshake and onEncrypted call pump. The flag stops a nested call from changing m_queued
    // while the outer loop is indexing into it.
    if (m_pumping)
        return;
    m_pumping = true;
    // Only a peer whose hello has arrived is given a handshake: for a silent
    // one the service could only wait, after setting up TLS for it, and a
    // crowd of silent peers would make it do that for each of them.
    for (bool moved = true; moved;) {
        moved = false;
        for (qsizetype i = 0; i < m_queued.size() && !moved; ++i) {
            if (m_queued[i].socket->bytesAvailable() > 0)
                moved = startHandshake(i);
        }
    }
    m_pumping = false;
}

bool ApiServer::startHandshake(qsizetype index)
{
    // Both caps are checked here, so the admit below never refuses. A false result leaves the peer
    // queued, and pump goes on to later ones.
    if (m_handshakesPerAddress.held(m_queued[index].address) >= m_settings.maxHandshakesPerAddress
        || m_handshakes.size() >= m_settings.maxHandshakes)
        return false;
    Handshake next = m_queued.takeAt(index);
    next.slot = m_handshakesPerAddress.admit(next.address);
    // The queue-stage handlers are replaced by handshake handlers. The timeout set at accept keeps
    // running, because it is a timer, not a socket signal.
    next.socket->disconnect(this, nullptr);
    watchHandshake(next.socket);
    m_handshakes.append(next);
    // The entry is added before encryption starts, so any signal the start raises finds it in
    // m_handshakes.
    next.socket->startServerEncryption();
    return true;
}

void ApiServer::watchHandshake(QSslSocket *socket)
{
    connect(socket, &QSslSocket::encrypted, this, [this, socket] { onEncrypted(socket); });
    connect(socket, &QSslSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        endHandshake(socket, qPrintable(socket->errorString()));
    });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] { endHandshake(socket, "peer left"); });
}

void ApiServer::endHandshake(QSslSocket *socket, const char *reason)
{
    // A running handshake is looked up first, since only it holds a handshake slot. An unknown
    // socket is ignored, so a second signal for the same socket (an error and then disconnected)
    // releases nothing twice.
    const auto matches = [socket](const Handshake &handshake) { return handshake.socket == socket; };
    QHostAddress address;
    AddressLimits::Ticket place = 0;
    if (const auto it = std::find_if(m_handshakes.begin(), m_handshakes.end(), matches); it != m_handshakes.end()) {
        address = it->address;
        place = it->place;
        m_handshakesPerAddress.release(it->slot);
        m_handshakes.erase(it);
    } else if (const auto queued = std::find_if(m_queued.begin(), m_queued.end(), matches); queued != m_queued.end()) {
        address = queued->address;
        place = queued->place;
        m_queued.erase(queued);
    } else {
        return;
    }
    m_perAddress.release(place);
    qInfo("ApiServer: TLS connection from %s failed: %s", qPrintable(address.toString()), reason);
    // Disconnecting before the abort keeps the abort's own signals from coming back here.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    // The freed slots may let a queued peer start.
    pump();
}

void ApiServer::onEncrypted(QSslSocket *socket)
{
    const auto it = std::find_if(m_handshakes.begin(), m_handshakes.end(),
                                 [socket](const Handshake &handshake) { return handshake.socket == socket; });
    if (it == m_handshakes.end())
        return;
    // The handshake slot is freed, but the place is kept and passed on to adopt as spoken, since
    // the handshake began only after a hello.
    const AddressLimits::Ticket place = it->place;
    m_handshakesPerAddress.release(it->slot);
    m_handshakes.erase(it);
    socket->disconnect(this);
    adopt(socket, place, true);
    pump();
}

void ApiServer::acceptPlain()
{
    // Each pending connection is handled in one call; a connection refused with place 0 is aborted
    // and the loop goes on.
    while (QTcpSocket *socket = m_plain->nextPendingConnection()) {
        const QHostAddress address = socket->peerAddress();
        const bool full = m_connections.size() + handshakeCount() >= m_settings.maxConnections;
        // When full, no ticket is taken at all, so a refused socket never holds or displaces a
        // place.
        const AddressLimits::Ticket place = full ? 0 : takePlace(address);
        if (!place) {
            qInfo("ApiServer: refusing %s: %s", qPrintable(address.toString()),
                  full ? "connection limit reached" : "too many connections from this address");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A client whose first bytes are already here counts as spoken from the start.
        adopt(socket, place, socket->bytesAvailable() > 0);
    }
}

AddressLimits::Ticket ApiServer::takePlace(const QHostAddress &address)
{
    AddressLimits::Ticket displaced = 0;
    const AddressLimits::Ticket place =
        m_perAddress.admit(address, &displaced, [this](AddressLimits::Ticket held) { return stillSilent(held); });
    if (!displaced)
        return place;
    // A copy is walked because endHandshake erases from both lists.
    const QList<Handshake> handshakes = m_handshakes + m_queued;
    for (const Handshake &handshake : handshakes) {
        if (handshake.place == displaced)
            endHandshake(handshake.socket, "silent, its place taken by a newer connection of its address");
    }
    // take removes the entry. The abort then closes its ApiConnection, whose closed handler
    // releases the same place again; AddressLimits ignores that second release.
    if (QTcpSocket *socket = m_silentPlain.take(displaced)) {
        qInfo("ApiServer: closing a silent connection of %s: its place is taken by a newer one",
              qPrintable(address.toString()));
        socket->abort();
    }
    return place;
}

bool ApiServer::stillSilent(AddressLimits::Ticket place) const
{
    const auto silent = [](const QTcpSocket *socket) {
        // Bytes still in the kernel's buffer count as spoken even before Qt has read them.
        return socket->bytesAvailable() == 0 && !AddressLimits::hasUnreadBytes(socket->socketDescriptor());
    };
    // A running handshake has spoken: it was started for its hello.
    for (const Handshake &handshake : m_queued) {
        // Only queued handshakes and plain sockets in m_silentPlain are checked. Any other place
        // returns false, so running handshakes and connections that have spoken are never
        // displaced.
        if (handshake.place == place)
            return silent(handshake.socket);
    }
    const QTcpSocket *plain = m_silentPlain.value(place);
    return plain && silent(plain);
}

// The address's place was taken when the connection was accepted.
void ApiServer::adopt(QTcpSocket *socket, AddressLimits::Ticket place, bool spoke)
{
    // A silent plain socket stays in m_silentPlain until its first readyRead, which marks it
    // spoken once and removes it.
    if (spoke) {
        m_perAddress.spoke(place);
    } else {
        m_silentPlain.insert(place, socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, place] {
            m_perAddress.spoke(place);
            m_silentPlain.remove(place);
        }, Qt::SingleShotConnection);
    }
    // The connection takes the socket and runs its requests on the shared m_workers.
    auto *connection = new ApiConnection(socket, m_service, m_settings, m_workers, this);
    m_connections.append(connection);
    // For an adopted connection, this handler is the one place where its ticket is released.
    connect(connection, &ApiConnection::closed, this, [this, connection, place] {
        m_connections.removeOne(connection);
        m_silentPlain.remove(place);
        m_perAddress.release(place);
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
