#pragma once

#include "Kel.pb.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>

// A small API server on loopback for the client's tests: real TLS with an
// authority made at start, records every frame it receives and sends what
// the test tells it to.
class TestApiServer : public QObject
{
    Q_OBJECT

public:
    enum class Certificate { Trusted, UntrustedAuthority, WrongHostName };

    explicit TestApiServer(Certificate certificate = Certificate::Trusted);

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }

    // Points the client's settings and serverHost at this server, or at a
    // stand-in in front of it on that port.
    void pointClientHere(quint16 port = 0);
    // Connects the client here, first closing any earlier connection, and
    // waits until both ends are encrypted.
    bool connectClient();
    // Closes the client's connection, if any, and waits for its event.
    static bool disconnectClient();

    QSslSocket *peer() const { return m_peer; }
    int acceptedCount() const { return m_accepted; }
    bool peerGone() const { return m_peerGone; }
    QByteArray received() const { return m_received; }
    QList<Packet> packets() const { return m_packets; }
    void clearReceived();

    void setAnswerPings(bool answer) { m_answerPings = answer; }
    int pingsReceived() const { return m_pings; }

    static QByteArray frame(Packet::Type type, const QByteArray &body, qint64 seq = 0);
    void sendRaw(const QByteArray &bytes);
    void send(Packet::Type type, const QByteArray &body, qint64 seq = 0);
    void closePeer();

signals:
    void packetReceived();

private:
    void onPendingConnection();
    void onPeerReadyRead();

    QTemporaryDir m_dir;
    QSslServer m_server;
    QByteArray m_caPem;
    QPointer<QSslSocket> m_peer;
    int m_accepted = 0;
    bool m_peerGone = false;
    bool m_answerPings = false;
    int m_pings = 0;
    QByteArray m_received;
    QByteArray m_pending;
    QList<Packet> m_packets;
};
