#include "ApiConnection.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QThreadPool>
#include <QtEndian>

namespace {
// Bounds what one peer can make the server hold in its socket buffer.
constexpr qint64 kReadBufferBytes = 256 * 1024;
}

ApiConnection::ApiConnection(QTcpSocket *socket, ApiService &service, const ServerSettings &settings,
                             QThreadPool &pool, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_service(service)
    , m_settings(settings)
    , m_pool(pool)
    , m_decoder(settings.maxFrameBytes)
    , m_peer(QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort()))
{
    m_socket->setParent(this);
    m_socket->setReadBufferSize(kReadBufferBytes);
    m_session.peer = socket->peerAddress();
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(settings.idleTimeoutMs);
    m_frameTimer.setSingleShot(true);
    m_frameTimer.setInterval(settings.frameTimeoutMs);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] { drop("idle"); });
    connect(&m_frameTimer, &QTimer::timeout, this, [this] { drop("frame not completed in time"); });
    connect(m_socket, &QTcpSocket::readyRead, this, &ApiConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { drop(nullptr); });
    m_idleTimer.start();
    qInfo("ApiConnection: %s connected", qPrintable(m_peer));
    // Bytes may have arrived with the handshake, before we were listening.
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &ApiConnection::onReadyRead, Qt::QueuedConnection);
}

ApiConnection::~ApiConnection() = default;

void ApiConnection::onReadyRead()
{
    while (!m_closing && !m_lingering && !m_waiting && m_socket->bytesAvailable() > 0) {
        const QList<QByteArray> frames = m_decoder.feed(m_socket->read(kReadBufferBytes));
        if (m_decoder.hasError()) {
            drop("bad frame length");
            return;
        }
        // Each frame has its own time to arrive, counted from the end of the last one.
        if (!m_decoder.hasPartialFrame())
            m_frameTimer.stop();
        else if (!frames.isEmpty() || !m_frameTimer.isActive())
            m_frameTimer.start();
        m_frames += frames;
        handleFrames();
    }
}

void ApiConnection::handleFrames()
{
    if (m_closing || m_lingering || m_waiting || m_frames.isEmpty())
        return;
    m_idleTimer.start();
    // The database work runs in the pool so no request holds up the other
    // clients; one frame at a time keeps this connection's answers in order.
    m_waiting = true;
    m_pool.start([this, frame = m_frames.takeFirst(), session = m_session]() mutable {
        ApiService::Outcome outcome = m_service.handleFrame(session, frame);
        if (outcome.retryAfterMs == 0)
            ApiService::completeInPlace(outcome);
        // The connection stays alive while its work is out (see drop), so
        // posting to it is safe; the reply is sent from its own thread.
        QMetaObject::invokeMethod(this, [this, outcome = std::move(outcome), session, frame] {
            finishFrame(outcome, session, frame);
        }, Qt::QueuedConnection);
    });
}

void ApiConnection::finishFrame(const ApiService::Outcome &outcome, const ApiService::Session &session,
                                const QByteArray &frame)
{
    if (outcome.retryAfterMs > 0 && !m_closing) {
        // Waiting costs a timer, not a worker; later frames wait behind it.
        m_session.loginTicket = session.loginTicket;
        m_frames.prepend(frame);
        m_idleTimer.stop();
        QTimer::singleShot(outcome.retryAfterMs, this, [this] {
            m_waiting = false;
            if (m_closing) {
                deleteLater();
                return;
            }
            handleFrames();
            onReadyRead();
        });
        return;
    }
    m_waiting = false;
    // The change is stored even when this peer is gone or its answer cuts
    // it, so the account's other connections must still hear of it.
    const auto announce = [this, &outcome] {
        if (outcome.changedAccount >= 0)
            emit storageChanged(outcome.changedAccount, outcome.revision);
    };
    if (m_closing) {
        announce();
        deleteLater();
        return;
    }
    m_session = session;
    if (outcome.protocolError) {
        drop("not a request");
        return;
    }
    for (const QByteArray &packet : outcome.replies)
        send(packet);
    announce();
    if (outcome.closeAfterReplies) {
        closeAfterWriting("login ended");
        return;
    }
    handleFrames();
    onReadyRead();
}

void ApiConnection::sendEvent(qint64 revision)
{
    if (!m_closing && m_session.loggedIn())
        send(ApiService::eventPacket(revision));
}

void ApiConnection::send(const QByteArray &packet)
{
    if (m_closing || m_lingering)
        return;
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(packet.size()), frame.data());
    frame.append(packet);
    m_socket->write(frame);
    // A peer that does not read its answers must not make us buffer without
    // end; on TLS what is already encrypted waits apart from the rest.
    qint64 queued = m_socket->bytesToWrite();
    if (const auto *tls = qobject_cast<QSslSocket *>(m_socket))
        queued += tls->encryptedBytesToWrite();
    if (queued > m_settings.maxWriteBufferBytes)
        drop("too many unsent bytes");
}

void ApiConnection::closeAfterWriting(const char *reason)
{
    if (m_closing || m_lingering)
        return;
    m_lingering = true;
    qInfo("ApiConnection: closing %s after its answer: %s", qPrintable(m_peer), reason);
    m_frames.clear();
    m_idleTimer.stop();
    m_frameTimer.stop();
    m_socket->disconnect(this);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { drop(nullptr); });
    // A peer that does not take its last answer is cut after the frame time.
    QTimer::singleShot(m_settings.frameTimeoutMs, this, [this] { drop("last answer not taken"); });
    m_socket->disconnectFromHost();
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        drop(nullptr);
}

void ApiConnection::drop(const char *reason)
{
    if (m_closing)
        return;
    m_closing = true;
    m_idleTimer.stop();
    m_frameTimer.stop();
    if (reason)
        qInfo("ApiConnection: closing %s: %s", qPrintable(m_peer), reason);
    else
        qInfo("ApiConnection: %s disconnected", qPrintable(m_peer));
    m_socket->disconnect(this);
    m_socket->abort();
    emit closed();
    if (!m_waiting)
        deleteLater();
}
