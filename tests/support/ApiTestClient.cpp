/*
 * Test-side client for the server's length-framed packet protocol, over plain TCP or TLS to
 * 127.0.0.1. Outgoing messages are wrapped in a Packet with a type and a rising sequence number,
 * serialized, and prefixed with a 4-byte big-endian length. readAvailable splits incoming bytes
 * back into Packets held in m_received; waitFor takes a reply by type and sequence number, and
 * takeEvents pulls out the file events. Account and file helpers build a request, send it through
 * call<> and turn a missing reply into a failure value, and signUp chains create, token and login.
 */
#include "ApiTestClient.h"

#include <QDeadlineTimer>
#include <QSslConfiguration>
#include <QtEndian>

#include <limits>

// Binds to m_source first when it is set. Without a CA the socket makes a plain TCP connection.
// With a CA, the given PEM certificates replace the default trust list and the peer must verify
// against them, using "localhost" as the peer name while the connection goes to 127.0.0.1. Returns
// whether the socket became connected, or encrypted, within kWaitMs.
bool ApiTestClient::connectTo(quint16 port, const QByteArray &ca)
{
    if (!m_source.isNull() && !m_socket.bind(m_source))
        return false;
    if (ca.isEmpty()) {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        return m_socket.waitForConnected(kWaitMs);
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromData(ca, QSsl::Pem));
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_socket.setSslConfiguration(config);
    m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, QStringLiteral("localhost"));
    return m_socket.waitForEncrypted(kWaitMs);
}

qint64 ApiTestClient::send(Packet::Type type, const google::protobuf::MessageLite &body)
{
    return sendBody(type, QByteArray::fromStdString(body.SerializeAsString()));
}

// The frame is the length of the serialized Packet as 4 big-endian bytes, so a 10-byte packet is
// preceded by 00 00 00 0A. Returns the sequence number this packet used, then increments it, so
// the caller can wait for the reply carrying it.
qint64 ApiTestClient::sendBody(Packet::Type type, const QByteArray &body)
{
    Packet packet;
    packet.set_type(type);
    packet.set_seq(m_seq);
    packet.set_message_body(body.toStdString());
    const QByteArray bytes = QByteArray::fromStdString(packet.SerializeAsString());
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(bytes.size()), frame.data());
    sendRaw(frame + bytes);
    return m_seq++;
}

// Writes the bytes unchanged and blocks up to kWaitMs until they are written, so tests can also
// send frames they built by hand.
void ApiTestClient::sendRaw(const QByteArray &bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
    m_socket.waitForBytesWritten(kWaitMs);
}

// Handles only complete frames: it stops as soon as the buffer holds fewer bytes than 4 plus the
// length, and keeps the rest for the next call. Each complete frame is removed from the front of
// the buffer.
void ApiTestClient::readAvailable()
{
    m_buffer += m_socket.readAll();
    while (m_buffer.size() >= 4) {
        const quint32 length = qFromBigEndian<quint32>(m_buffer.constData());
        if (m_buffer.size() < 4 + qsizetype(length))
            return;
        Packet packet;
        packet.ParseFromArray(m_buffer.constData() + 4, int(length));
        m_received.append(packet);
        m_buffer.remove(0, 4 + length);
    }
}

// A negative seq matches any sequence number. The first matching packet is taken out, and any
// others stay queued for later calls. It gives up when the deadline passes or the socket is no
// longer connected. Each wait lasts at least 1 ms, so a remaining time of 0, or -1 for a deadline
// that never expires, is never passed on.
std::optional<Packet> ApiTestClient::waitFor(Packet::Type type, qint64 seq, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readAvailable();
        for (qsizetype i = 0; i < m_received.size(); ++i) {
            if (m_received[i].type() == type && (seq < 0 || m_received[i].seq() == seq))
                return m_received.takeAt(i);
        }
        if (deadline.hasExpired() || m_socket.state() != QAbstractSocket::ConnectedState)
            return std::nullopt;
        m_socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

// Data that still arrives is read and dropped so the socket can reach the unconnected state.
// Returns whether it did before the deadline.
bool ApiTestClient::waitForClose(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (m_socket.state() != QAbstractSocket::UnconnectedState && !deadline.hasExpired()) {
        if (!m_socket.waitForDisconnected(int(qMax<qint64>(1, deadline.remainingTime()))))
            m_socket.readAll();
    }
    return m_socket.state() == QAbstractSocket::UnconnectedState;
}

// A missing reply is reported as ERR_SERVICE_UNAVAILABLE.
AccountCreateResponse::Error ApiTestClient::createAccount(const QByteArray &username, const QByteArray &email,
                                                          const QByteArray &password)
{
    AccountCreateRequest request;
    request.set_username(username.toStdString());
    request.set_email(email.toStdString());
    request.set_password(password.toStdString());
    const std::optional<AccountCreateResponse> response =
        call<AccountCreateResponse>(Packet::ACCOUNT_CREATE_REQUEST, request);
    return response ? response->error() : AccountCreateResponse::ERR_SERVICE_UNAVAILABLE;
}

AccountTokenResponse ApiTestClient::tokenFor(const QByteArray &name, const QByteArray &password,
                                             const QByteArray &resource)
{
    AccountTokenRequest request;
    request.set_account_name(name.toStdString());
    request.set_password(password.toStdString());
    request.set_resource(resource.toStdString());
    AccountTokenResponse failed;
    failed.set_error(AccountTokenResponse::ERR_GET_TOKEN_FAILED);
    return call<AccountTokenResponse>(Packet::ACCOUNT_TOKEN_REQUEST, request).value_or(failed);
}

// A missing reply is reported as ERR_RESOURCE_DEACTIVATED, so a caller comparing with SUCCESS sees
// a failure.
AccountLoginResponse::Error ApiTestClient::login(const Token &token)
{
    AccountLoginRequest request;
    *request.mutable_token() = token;
    const std::optional<AccountLoginResponse> response = call<AccountLoginResponse>(Packet::ACCOUNT_LOGIN_REQUEST, request);
    return response ? response->error() : AccountLoginResponse::ERR_RESOURCE_DEACTIVATED;
}

// Derives the email from the username and asks for a token for resource "desk". The token is
// returned only when create, token and login all succeed.
std::optional<Token> ApiTestClient::signUp(const QByteArray &username, const QByteArray &password)
{
    if (createAccount(username, username + "@example.com", password) != AccountCreateResponse::SUCCESS)
        return std::nullopt;
    const AccountTokenResponse token = tokenFor(username, password, "desk");
    if (token.error() != AccountTokenResponse::SUCCESS || login(token.token()) != AccountLoginResponse::SUCCESS)
        return std::nullopt;
    return token.token();
}

// Sends one object and returns the first result. A missing reply, or a reply with no results,
// becomes FAILED.
FileOperationResult ApiTestClient::operate(const FileObject &object)
{
    FileOperationRequest request;
    *request.add_file_object() = object;
    const std::optional<FileOperationResponse> response = call<FileOperationResponse>(Packet::FILE_OPERATE_REQUEST, request);
    FileOperationResult none;
    none.set_error(FileOperationResult::FAILED);
    return response && response->result_list_size() > 0 ? response->result_list(0) : none;
}

// The object is taken by value, so only this copy gets the revision; fetching it costs one extra
// tree round trip before the operation is sent.
FileOperationResult ApiTestClient::operateSeen(FileObject object)
{
    // Asking for what changed after the last possible revision lists nothing but that revision.
    object.set_revision(tree(std::numeric_limits<qint64>::max()).last_revision());
    return operate(object);
}

// A missing reply gives FAILED with last_revision -1.
FileTreeResponse ApiTestClient::tree(qint64 since, const QByteArray &path)
{
    FileTreeRequest request;
    request.set_pathname(path.toStdString());
    request.set_revision(since);
    FileTreeResponse none;
    none.set_error(FileTreeResponse::FAILED);
    none.set_last_revision(-1);
    return call<FileTreeResponse>(Packet::FILE_TREE_REQUEST, request).value_or(none);
}

// Removes only FILE_EVENT packets and keeps the others in order; the index moves on only when
// nothing was removed, so no packet is skipped.
QList<qint64> ApiTestClient::takeEvents()
{
    readAvailable();
    QList<qint64> events;
    for (qsizetype i = 0; i < m_received.size();) {
        if (m_received[i].type() == Packet::FILE_EVENT) {
            FileEvent event;
            event.ParseFromString(m_received[i].message_body());
            events.append(event.revision());
            m_received.removeAt(i);
        } else {
            ++i;
        }
    }
    return events;
}

// Splits at the last slash: "/a/b.txt" gives pathname "/a" and filename "b.txt". "/b.txt" (slash
// at 0) and "b.txt" (no slash, -1) both give pathname "/" and the whole name after the slash. The
// revision always starts at 0.
FileObject ApiTestClient::object(const QByteArray &path, bool folder, const QByteArray &sha1, qint64 size, bool deleted)
{
    const qsizetype slash = path.lastIndexOf('/');
    FileObject object;
    object.set_pathname(slash <= 0 ? std::string("/") : path.left(slash).toStdString());
    object.set_filename(path.mid(slash + 1).toStdString());
    object.set_is_folder(folder);
    object.set_sha1_checksum(sha1.toStdString());
    object.set_size(size);
    object.set_revision(0);
    object.set_is_deleted(deleted);
    return object;
}
