/*
 * Keeps the process's one connection to the API server, turning request calls into length-prefixed
 * Packets and received frames into typed signals. Request methods build a body, send() wraps it in
 * a Packet, and sendPacket() numbers, frames and writes it, first hopping to the client's own
 * thread when called from another. Incoming bytes pass from onReadyRead through processIncoming,
 * which cuts frames, to dispatch, which picks one handler per packet type; each handler parses the
 * body and emits one signal. Success, the connect timer and every abort (write watchdog, heartbeat
 * watchdog, protocol error) end in onConnectEvent, which clears the login flag and read state and
 * emits connectEvent.
 */
#include "KelvoClient.h"

#include "ClientSettings.h"
#include "FileObjectConverter.h"
#include "WireText.h"

#include <QDebug>
#include <QMetaObject>
#include <QMutexLocker>
#include <QSignalBlocker>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <memory>

namespace {

// The big-endian length that opens each frame counts only the serialized Packet after it, not
// these 4 bytes.
constexpr int kLengthPrefixSize = 4;
// The socket is drained in slices of this size, so the read buffer never
// holds more than one unfinished frame and one slice.
constexpr qint64 kReadSliceSize = 64 * 1024;

// Handlers use whatever was read, complete or not, so the outcome of the
// parse is not looked at.
void parseBody(const Packet &packet, ::google::protobuf::MessageLite *body)
{
    // ParsePartialFromString does not insist on required fields, so a body missing some still
    // yields the rest, with the missing ones reading as defaults.
    body->ParsePartialFromString(packet.message_body());
}

const QList<QSslCertificate> &systemAuthorities()
{
    // Read once and kept. Adding a CA file calls setCaCertificates, which replaces the whole list,
    // so the system authorities must be joined in again on every attempt.
    static const QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
    return authorities;
}

} // namespace

KelvoClient *KelvoClient::instance()
{
    // Created on the first call and never deleted. As a function-local static, it is created only
    // once, even if first calls arrive concurrently.
    static KelvoClient *const client = new KelvoClient;
    return client;
}

KelvoClient::KelvoClient()
    : m_tls(QSslSocket::supportsSsl())
{
    // These types are registered so they can cross queued connections, as Packet* does in the
    // blocking call inside sendPacket.
    qRegisterMetaType<Packet *>("Packet*");
    qRegisterMetaType<AccountCreateResponse_Error>("AccountCreateResponse_Error");
    qRegisterMetaType<AccountTokenResponse_Error>("AccountTokenResponse_Error");
    qRegisterMetaType<AccountLoginResponse_Error>("AccountLoginResponse_Error");
    qRegisterMetaType<GeneratePublicUrlResponse_Status>("GeneratePublicUrlResponse_Status");
    qRegisterMetaType<FileOperationResult_Error>("FileOperationResult_Error");
    qRegisterMetaType<TreeItem>("TreeItem");

    connect(&m_socket, &QSslSocket::readyRead, this, &KelvoClient::onReadyRead);
    connect(&m_socket, &QSslSocket::disconnected, this, &KelvoClient::onConnectEvent);
    connect(&m_connectTimer, &QTimer::timeout, this, &KelvoClient::onConnectEvent);
    connect(&m_socket, &QSslSocket::errorOccurred, this, &KelvoClient::onSocketError);
    connect(&m_socket, &QSslSocket::sslErrors, this, &KelvoClient::onSslErrors);
    // With TLS, only the finished handshake counts as a successful connection, not the TCP
    // connect. This way isConnected() is already true when onConnectEvent runs for a success.
    if (m_tls)
        connect(&m_socket, &QSslSocket::encrypted, this, &KelvoClient::onEncrypted);
    else
        connect(&m_socket, &QSslSocket::connected, this, &KelvoClient::onConnectEvent);
    connect(&m_heartbeatRequestTimer, &QTimer::timeout, this, &KelvoClient::onHeartbeatRequestTimerOut);
    connect(&m_heartbeatResponseTimer, &QTimer::timeout, this, &KelvoClient::onHeartbeatResponseTimerOut);

    // The request timer pings every 15 s. Every ping answer restarts the response timer, so the
    // link is dropped only after 45 s without an answer, about three unanswered pings.
    m_heartbeatRequestTimer.setInterval(kHeartbeatRequestIntervalMs);
    m_heartbeatResponseTimer.setInterval(kHeartbeatResponseIntervalMs);

    // Progress on either the plain or the encrypted queue restarts the write watchdog.
    connect(&m_socket, &QSslSocket::bytesWritten, this, &KelvoClient::onBytesWritten);
    connect(&m_socket, &QSslSocket::encryptedBytesWritten, this, &KelvoClient::onBytesWritten);
    m_writeTimer.setSingleShot(true);
    m_writeTimer.setInterval(kWriteWaitMs);
    connect(&m_writeTimer, &QTimer::timeout, this, &KelvoClient::onWriteTimeout);
    m_reconnectTimer.setSingleShot(true);
    // Uses the time-out that reconnectToServer saved when it had to defer the attempt.
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] { connectToServer(m_reconnectTimeoutMs); });
}

KelvoClient::~KelvoClient() = default;

// The connect timer restarts on every call, even when the socket keeps an attempt already under
// way, so the caller's time-out counts from this call. On expiry it reaches onConnectEvent, which
// aborts a connection that is not up by then.
void KelvoClient::connectToServer(int timeoutMs)
{
    m_reconnectTimer.stop();
    m_connectTimer.start(timeoutMs);
    // A socket that is already connecting or connected keeps its attempt.
    if (m_socket.state() == QAbstractSocket::UnconnectedState) {
        // Marks the start of the attempt that reconnectToServer paces against.
        m_sinceAttempt.start();
        const ClientSettings settings = ClientSettings::current();
        if (m_tls) {
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setPeerVerifyMode(QSslSocket::VerifyPeer);
            if (!settings.caFile().isEmpty()) {
                const QList<QSslCertificate> extra = QSslCertificate::fromPath(settings.caFile(), QSsl::Pem);
                if (extra.isEmpty())
                    qDebug() << "KelvoClient::connectToServer no certificate in" << settings.caFile();
                // The configured file adds to the system authorities rather than replacing them.
                // With no file configured, the default configuration's list stays unchanged.
                config.setCaCertificates(systemAuthorities() + extra);
            }
            m_socket.setSslConfiguration(config);
            m_socket.connectToHostEncrypted(serverHost, settings.apiPort(), QIODevice::ReadWrite);
        } else {
            m_socket.connectToHost(serverHost, settings.plainPort(), QIODevice::ReadWrite);
        }
    }
    // Runs whether or not a new attempt began, so bytes left from an earlier connection never join
    // the new connection's frames.
    discardIncoming();
}

void KelvoClient::reconnectToServer(int timeoutMs)
{
    // Example: with the 5000 ms period and 1200 ms since the last attempt began, wait is 3800 and
    // the attempt is deferred. With no attempt yet, wait is 0 and the attempt starts at once.
    const qint64 wait = m_sinceAttempt.isValid() ? m_reconnectPeriodMs - m_sinceAttempt.elapsed() : 0;
    if (wait <= 0) {
        connectToServer(timeoutMs);
        return;
    }
    m_reconnectTimeoutMs = timeoutMs;
    // A second deferred call replaces the saved time-out and restarts the wait from now.
    m_reconnectTimer.start(int(wait));
}

bool KelvoClient::isConnected() const
{
    // Under TLS the socket is connected from the moment the TCP connection
    // is up; what is written before the handshake ends only waits in it.
    return m_socket.state() == QAbstractSocket::ConnectedState && (!m_tls || m_socket.isEncrypted());
}

void KelvoClient::disconnectFromServer()
{
    // Stopping the reconnect timer first keeps a deferred attempt from reopening a link the caller
    // has just closed.
    m_reconnectTimer.stop();
    m_socket.disconnectFromHost();
}

bool KelvoClient::isLoggedIn() const
{
    return m_loggedIn.load();
}

QString KelvoClient::token() const
{
    // login() writes both values under the same lock, so each read sees a whole value even while
    // new ones are being stored.
    QMutexLocker locker(&m_credentialsLock);
    return m_token;
}

QString KelvoClient::secret() const
{
    QMutexLocker locker(&m_credentialsLock);
    return m_secret;
}

void KelvoClient::sendVersionRequest(qint32 version)
{
    VersionRequest body;
    body.set_version(version);
    send(Packet::VERSION_REQUEST, body);
}

void KelvoClient::requestToken(const QString &accountName, const QString &password, const QString &resource)
{
    AccountTokenRequest body;
    body.set_account_name(WireText::toGbk(accountName));
    body.set_password(WireText::toGbk(password));
    body.set_resource(WireText::toUtf8(resource));
    send(Packet::ACCOUNT_TOKEN_REQUEST, body);
}

void KelvoClient::login(const QString &token, const QString &secret)
{
    {
        QMutexLocker locker(&m_credentialsLock);
        // Stored before sending, so token() and secret() return them before the server has
        // answered.
        m_token = token;
        m_secret = secret;
    }
    AccountLoginRequest body;
    body.mutable_token()->set_token(WireText::toGbk(token));
    body.mutable_token()->set_secret(WireText::toGbk(secret));
    send(Packet::ACCOUNT_LOGIN_REQUEST, body);
}

void KelvoClient::createAccount(const QString &userName, const QString &email, const QString &password)
{
    AccountCreateRequest body;
    body.set_username(WireText::toGbk(userName));
    body.set_email(WireText::toGbk(email));
    body.set_password(WireText::toGbk(password));
    send(Packet::ACCOUNT_CREATE_REQUEST, body);
}

void KelvoClient::requestFileTree(const QString &pathName, qint64 revision)
{
    FileTreeRequest body;
    body.set_pathname(WireText::toUtf8(pathName));
    body.set_revision(revision);
    send(Packet::FILE_TREE_REQUEST, body);
}

qint64 KelvoClient::requestFileOperation(const TreeItem &item)
{
    FileOperationRequest body;
    FileObjectConverter::toFileObject(item, body.add_file_object());
    // Returns the seq the request went out under; callers can compare it with the seq carried by
    // fileOperationReceived.
    return send(Packet::FILE_OPERATE_REQUEST, body);
}

void KelvoClient::requestPublicUrl(const TreeItem &item)
{
    GeneratePublicUrlRequest body;
    FileObjectConverter::toFileObject(item, body.mutable_file_object());
    send(Packet::GENERATE_PUBLIC_URL_REQUEST, body);
}

void KelvoClient::requestAccountInfo()
{
    send(Packet::ACCOUNT_INFO_REQUEST, AccountInfoRequest());
}

void KelvoClient::sendPing()
{
    PingRequest body;
    body.set_msg(std::string());
    send(Packet::PING_REQUEST, body);
}

qint64 KelvoClient::send(Packet::Type type, const ::google::protobuf::MessageLite &body)
{
    Packet packet;
    packet.set_type(type);
    packet.set_message_body(body.SerializeAsString());
    sendPacket(&packet);
    // seq is read after sendPacket has numbered the packet. Across threads, the blocking call
    // finishes that numbering before this line runs.
    return packet.seq();
}

void KelvoClient::sendPacket(Packet *packet)
{
    if (QThread::currentThread() != thread()) {
        // The caller waits until the frame is handed to the socket, so it
        // can read its seq; the socket writes it out later.
        QMetaObject::invokeMethod(this, "sendPacket", Qt::BlockingQueuedConnection, Q_ARG(Packet *, packet));
        return;
    }
    // Numbers start at 0 and grow by one per packet, always on the client's thread, and are never
    // reset by reconnecting.
    packet->set_seq(m_nextSeq++);
    const std::string serialized = packet->SerializeAsString();
    QByteArray frame(kLengthPrefixSize, Qt::Uninitialized);
    // Example: a 300-byte packet gets the prefix 00 00 01 2C, followed by its 300 bytes.
    qToBigEndian<quint32>(quint32(serialized.size()), frame.data());
    frame.append(serialized.data(), qsizetype(serialized.size()));

    qint64 written = 0;
    while (written < frame.size()) {
        if (!m_socket.isWritable())
            return;
        const qint64 n = m_socket.write(frame.constData() + written, frame.size() - written);
        if (n <= 0)
            return;
        written += n;
    }
    // The socket writes on in the background; bytes that stop moving end the connection.
    if (pendingWrites() > 0 && !m_writeTimer.isActive())
        m_writeTimer.start();
}

qint64 KelvoClient::pendingWrites() const
{
    // Under TLS, the encrypted queue can still hold data after the plain queue is empty, so both
    // count.
    return m_socket.bytesToWrite() + (m_tls ? m_socket.encryptedBytesToWrite() : 0);
}

void KelvoClient::onBytesWritten()
{
    // Any progress restarts the full wait, so only a queue that stops moving for the whole
    // interval trips the watchdog; empty queues stop it.
    if (pendingWrites() == 0)
        m_writeTimer.stop();
    else
        m_writeTimer.start();
}

void KelvoClient::onWriteTimeout()
{
    qDebug() << "KelvoClient::onWriteTimeout" << pendingWrites() << "bytes not written within"
             << m_writeTimer.interval() << "ms";
    discardIncoming();
    // Reported by the disconnection, as any lost connection.
    m_socket.abort();
}

void KelvoClient::onReadyRead()
{
    // Reading in slices lets frames be dispatched as they complete, instead of copying the whole
    // backlog first.
    while (m_socket.bytesAvailable() > 0)
        processIncoming(m_socket.read(kReadSliceSize));
}

// Loops until no complete frame remains, so one call may dispatch no frame, one, or several, in
// arrival order.
void KelvoClient::processIncoming(const QByteArray &bytes)
{
    m_readBuffer.append(bytes);
    while (!m_readBuffer.isEmpty()) {
        if (m_expectedLength == -1) {
            if (m_readBuffer.size() <= kLengthPrefixSize)
                return;
            // The length is read as qint32, so a prefix with the top bit set comes out negative
            // and is refused below.
            const qint32 length = qFromBigEndian<qint32>(m_readBuffer.constData());
            m_readBuffer.remove(0, kLengthPrefixSize);
            // Example: a prefix of 0x05000000 (83886080) exceeds the 67108864-byte limit, so the
            // connection is closed instead of the frame being buffered.
            if (length < 0 || length > kMaxFrameLength) {
                closeForProtocolError(length);
                return;
            }
            m_expectedLength = length;
        }
        // m_expectedLength stays set across calls, so later bytes resume this frame without
        // reading a prefix again.
        if (m_readBuffer.size() < m_expectedLength)
            return;
        // The frame leaves the buffer before it is dispatched: receivers run
        // inside the dispatch and may reconnect, which resets the buffer. A
        // buffer that holds just the frame is handed over whole, not copied.
        QByteArray frame;
        if (m_readBuffer.size() == m_expectedLength) {
            frame.swap(m_readBuffer);
        } else {
            frame = m_readBuffer.left(m_expectedLength);
            m_readBuffer.remove(0, m_expectedLength);
        }
        m_expectedLength = -1;
        dispatch(std::move(frame));
    }
}

void KelvoClient::discardIncoming()
{
    m_expectedLength = -1;
    m_readBuffer.clear();
}

void KelvoClient::closeForProtocolError(qint64 length)
{
    // Logs the refused length, then aborts without an orderly close; the resulting disconnection
    // reports the failure.
    qDebug() << "KelvoClient::closeForProtocolError frame length" << length;
    discardIncoming();
    m_socket.abort();
}

void KelvoClient::dispatch(QByteArray frame)
{
    Packet packet;
    if (!packet.ParsePartialFromArray(frame.constData(), int(frame.size())) || !packet.IsInitialized())
        qDebug() << "Failed to parse packet...";
    // The packet holds its own copy of the body; a tree of every item need not be held twice.
    frame = QByteArray();

    // Each known type goes to exactly one handler. PING_RESPONSE needs no body; it only restarts
    // the response watchdog, and that restart is what keeps the connection alive.
    switch (packet.type()) {
    case Packet::FILE_EVENT:
        handleFileEvent(packet);
        break;
    case Packet::VERSION_RESPONSE:
        handleVersionResponse(packet);
        break;
    case Packet::ACCOUNT_TOKEN_RESPONSE:
        handleAccountTokenResponse(packet);
        break;
    case Packet::ACCOUNT_LOGIN_RESPONSE:
        handleAccountLoginResponse(packet);
        break;
    case Packet::ACCOUNT_CREATE_RESPONSE:
        handleAccountCreateResponse(packet);
        break;
    case Packet::FILE_OPERATE_RESPONSE:
        handleFileOperationResponse(packet);
        break;
    case Packet::FILE_TREE_RESPONSE:
        handleFileTreeResponse(packet);
        break;
    case Packet::GENERATE_PUBLIC_URL_RESPONSE:
        handleGeneratePublicUrlResponse(packet);
        break;
    case Packet::ACCOUNT_INFO_RESPONSE:
        handleAccountInfoResponse(packet);
        break;
    case Packet::PING_RESPONSE:
        m_heartbeatResponseTimer.start();
        break;
    default:
        qDebug() << "Received unknown packet type";
        break;
    }
}

void KelvoClient::handleFileEvent(const Packet &packet)
{
    FileEvent body;
    parseBody(packet, &body);
    emit eventReceived(body.revision());
}

void KelvoClient::handleVersionResponse(const Packet &packet)
{
    VersionResponse body;
    parseBody(packet, &body);
    qDebug() << "KelvoClient::handleVersionResponse"
             << "current_version = " << body.current_version()
             << "; minimal_version = " << body.minimal_version();
    emit versionReceived(body.current_version(), body.minimal_version());
}

void KelvoClient::handleAccountTokenResponse(const Packet &packet)
{
    qDebug() << "KelvoClient::handleAccountTokenResponse";
    AccountTokenResponse body;
    parseBody(packet, &body);
    emit accountTokenReceived(body.error(), WireText::fromGbk(body.token().token()),
                              WireText::fromGbk(body.token().secret()));
}

void KelvoClient::handleAccountLoginResponse(const Packet &packet)
{
    AccountLoginResponse body;
    parseBody(packet, &body);
    // Only SUCCESS sets the flag. Other answers leave it unchanged, and only onConnectEvent clears
    // it.
    if (body.error() == AccountLoginResponse::SUCCESS)
        m_loggedIn = true;
    emit accountLoginReceived(body.error());
}

void KelvoClient::handleAccountCreateResponse(const Packet &packet)
{
    AccountCreateResponse body;
    parseBody(packet, &body);
    qDebug() << "KelvoClient::handleAccountCreateResponse" << body.error();
    emit accountCreated(body.error());
}

void KelvoClient::handleFileOperationResponse(const Packet &packet)
{
    FileOperationResponse body;
    parseBody(packet, &body);
    // Without a result there is nothing to report; the waiting request
    // runs into its own time-out.
    if (body.result_list_size() == 0) {
        qDebug() << "KelvoClient::handleFileOperationResponse no result, seq" << packet.seq();
        return;
    }
    // Only the first result is reported, under the seq of the response packet.
    const FileOperationResult &result = body.result_list(0);
    TreeItem item;
    FileObjectConverter::toTreeItem(result.file_object(), &item);
    emit fileOperationReceived(packet.seq(), item, result.error());
}

void KelvoClient::handleFileTreeResponse(Packet &packet)
{
    FileTreeResponse body;
    parseBody(packet, &body);
    // Parsed, the body's bytes are not needed while its items are converted.
    packet.clear_message_body();
    const int count = body.tree_items_size();
    QList<TreeItem> items;
    items.reserve(count);
    // From the last entry back, each freed once converted, so a tree of every
    // item is never held both as entries and as items.
    while (body.tree_items_size() > 0) {
        // ReleaseLast hands the entry to the unique_ptr, which deletes it at the end of each pass.
        const std::unique_ptr<FileObject> object(body.mutable_tree_items()->ReleaseLast());
        TreeItem item;
        // Entries without a usable path would make the engine write or
        // delete where the server has no business, so they are left out.
        if (FileObjectConverter::toTreeItem(*object, &item))
            items.append(item);
    }
    // Taking entries from the back reversed their order; this restores the server's order.
    std::reverse(items.begin(), items.end());
    // count is the number of entries received, rejected ones included.
    qDebug() << "KelvoClient::handleFileTreeResponse" << " size: " << count;
    emit fileTreeReceived(body.last_revision(), WireText::fromUtf8(body.pathname()), items);
}

void KelvoClient::handleGeneratePublicUrlResponse(const Packet &packet)
{
    qDebug() << "KelvoClient::handleGeneratePublicUrlResponse";
    GeneratePublicUrlResponse body;
    parseBody(packet, &body);
    TreeItem item;
    FileObjectConverter::toTreeItem(body.file_object(), &item);
    emit generatePublicUrlReceived(item, WireText::fromUtf8(body.url()), body.status());
}

void KelvoClient::handleAccountInfoResponse(const Packet &packet)
{
    AccountInfoResponse body;
    parseBody(packet, &body);
    emit accountInfoReceived(WireText::fromGbk(body.username()), WireText::fromGbk(body.email()),
                             WireText::fromGbk(body.sso_url()), body.bytes_available(), body.bytes_used());
}

void KelvoClient::onConnectEvent()
{
    // Reached on a successful connect or handshake, on disconnection, and on connect-timer expiry;
    // isConnected() tells these cases apart.
    qDebug() << "KelvoClient::onConnectEvent" << m_socket.error() << m_socket.errorString();
    m_connectTimer.stop();
    // On success both heartbeat timers start fresh, so a server that never answers a ping is
    // caught too.
    if (isConnected()) {
        m_heartbeatRequestTimer.start();
        m_heartbeatResponseTimer.start();
    } else {
        {
            // This is the event for the failure already: the socket's own
            // disconnection (a handshake the connect timer cut short) is not another.
            const QSignalBlocker quiet(m_socket);
            m_socket.abort();
        }
        m_writeTimer.stop();
        m_heartbeatRequestTimer.stop();
        m_heartbeatResponseTimer.stop();
    }
    // Every connection event clears the login flag, success included, so each new connection needs
    // login() again.
    m_loggedIn = false;
    discardIncoming();
    emit connectEvent();
}

void KelvoClient::onConnectTimeout()
{
    m_connectTimer.stop();
    m_socket.abort();
    emit connectEvent();
}

void KelvoClient::onSocketError(QAbstractSocket::SocketError error)
{
    // Failures are reported by the connection event that follows.
    Q_UNUSED(error)
}

void KelvoClient::onHeartbeatRequestTimerOut()
{
    sendPing();
}

void KelvoClient::onHeartbeatResponseTimerOut()
{
    qDebug() << "KelvoClient::onHeartbeatResponseTimerOut no ping answer";
    discardIncoming();
    // A service that stopped answering may have stopped reading too: an
    // orderly close would wait for it, so the connection is dropped, and
    // the disconnection reports it for the next attempt.
    m_socket.abort();
}

void KelvoClient::onEncrypted()
{
    onConnectEvent();
}

void KelvoClient::onSslErrors(const QList<QSslError> &errors)
{
    // Errors are only logged here. With VerifyPeer set and ignoreSslErrors never called, the
    // handshake fails and the disconnection reports it.
    for (const QSslError &error : errors)
        qDebug() << "KelvoClient::onSslErrors" << error.errorString();
}

int KelvoClient::heartbeatRequestInterval() const
{
    return m_heartbeatRequestTimer.interval();
}

int KelvoClient::heartbeatResponseInterval() const
{
    return m_heartbeatResponseTimer.interval();
}

void KelvoClient::setHeartbeatIntervalsForTesting(int requestMs, int responseMs)
{
    m_heartbeatRequestTimer.setInterval(requestMs);
    m_heartbeatResponseTimer.setInterval(responseMs);
}

void KelvoClient::setReconnectPeriodForTesting(int periodMs)
{
    // Read by the next reconnectToServer call; an attempt already deferred keeps the wait it was
    // given.
    m_reconnectPeriodMs = periodMs;
}

void KelvoClient::setWriteWaitForTesting(int waitMs)
{
    // Applies to every later start of the write watchdog.
    m_writeTimer.setInterval(waitMs);
}
