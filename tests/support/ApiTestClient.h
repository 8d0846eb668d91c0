#pragma once

#include "Kel.pb.h"

#include <QByteArray>
#include <QList>
#include <QSslSocket>

#include <optional>

// A small client of the API server written from the wire format alone:
// frames of a 4-byte big-endian length and one serialised Packet, a
// sequence number per packet, blocking waits for the answers.
class ApiTestClient
{
public:
    static constexpr int kWaitMs = 5000;

    // TLS to 127.0.0.1 verified as "localhost" against the given CA, or plain TCP when `ca` is empty.
    bool connectTo(quint16 port, const QByteArray &ca);
    // Connects from this loopback address instead of the system's choice, to play another peer.
    void setSourceAddress(const QHostAddress &address) { m_source = address; }
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    // Takes no more bytes off the connection, like a peer that stopped reading.
    void stopReading() { m_socket.setReadBufferSize(1); }

    qint64 send(Packet::Type type, const google::protobuf::MessageLite &body);
    qint64 sendBody(Packet::Type type, const QByteArray &body);
    void sendRaw(const QByteArray &bytes);
    // The first received packet of that type (and sequence number, unless -1).
    std::optional<Packet> waitFor(Packet::Type type, qint64 seq = -1, int timeoutMs = kWaitMs);
    // True when the server closed the connection within the time.
    bool waitForClose(int timeoutMs = kWaitMs);

    template <typename Response>
    std::optional<Response> call(Packet::Type type, const google::protobuf::MessageLite &body)
    {
        const qint64 seq = send(type, body);
        const std::optional<Packet> packet = waitFor(Packet::Type(type + 1), seq);
        if (!packet)
            return std::nullopt;
        Response response;
        if (!response.ParseFromString(packet->message_body()))
            return std::nullopt;
        return response;
    }

    // The account road, as the client's wizard and controller walk it.
    AccountCreateResponse::Error createAccount(const QByteArray &username, const QByteArray &email,
                                               const QByteArray &password);
    AccountTokenResponse tokenFor(const QByteArray &name, const QByteArray &password, const QByteArray &resource);
    AccountLoginResponse::Error login(const Token &token);
    // Creates the account, gets a token and logs in; returns the token.
    std::optional<Token> signUp(const QByteArray &username, const QByteArray &password = "secret-1");

    FileOperationResult operate(const FileObject &object);
    // The change as a computer makes it that has seen the account as it is
    // now: it names the latest revision, so it may replace what is there.
    FileOperationResult operateSeen(FileObject object);
    FileTreeResponse tree(qint64 since, const QByteArray &path = "/");
    // Events received so far (consumed).
    QList<qint64> takeEvents();

    static FileObject object(const QByteArray &path, bool folder, const QByteArray &sha1 = {}, qint64 size = 0,
                             bool deleted = false);

private:
    void readAvailable();

    QSslSocket m_socket;
    QHostAddress m_source;
    QByteArray m_buffer;
    QList<Packet> m_received;
    qint64 m_seq = 0;
};
