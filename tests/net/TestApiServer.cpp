/*
 * Runs a TLS listener on the loopback address for the client under test, with its leaf certificate
 * issued at construction by a freshly created authority. pointClientHere writes an authority
 * certificate and an ini naming this server into the temporary folder and makes that file the
 * client's current settings. connectClient calls it and then waits for both handshakes. Only the
 * newest accepted socket counts as the peer: its bytes go into a raw log and are cut into
 * length-prefixed Packets, and pings are answered with their own sequence number when enabled.
 */
#include "TestApiServer.h"

#include "CertificateAuthority.h"
#include "ClientSettings.h"
#include "KelvoClient.h"

#include <QFile>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>
#include <QtEndian>

TestApiServer::TestApiServer(Certificate certificate)
{
    const CertificateAuthority authority = CertificateAuthority::create(QStringLiteral("Kelvo Test Root"));
    // WrongHostName issues the leaf for a different name and without the loopback IP, so the host
    // check fails even though the chain still verifies against the written authority.
    const CertificateAuthority::Issued leaf = certificate == Certificate::WrongHostName
        ? authority.issue(QStringLiteral("wrong.example"), {QStringLiteral("wrong.example")}, {})
        : authority.issue(QStringLiteral("localhost"), {QStringLiteral("localhost")}, {QStringLiteral("127.0.0.1")});
    // UntrustedAuthority writes an unrelated second root for the client to trust, so the leaf
    // served here, signed by the first root, cannot be verified; the other cases write the signing
    // root.
    m_caPem = certificate == Certificate::UntrustedAuthority
        ? CertificateAuthority::create(QStringLiteral("Some Other Root")).certificatePem()
        : authority.certificatePem();

    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(leaf.certificate());
    config.setPrivateKey(leaf.key());
    // The server asks the client for no certificate; only the client verifies its peer.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(config);
    connect(&m_server, &QSslServer::pendingConnectionAvailable, this, &TestApiServer::onPendingConnection);
    // Port 0 lets the system choose a free port, which port() reports afterwards.
    m_server.listen(QHostAddress::LocalHost, 0);
}

void TestApiServer::pointClientHere(quint16 port)
{
    QFile ca(m_dir.filePath(QStringLiteral("ca.pem")));
    ca.open(QIODevice::WriteOnly);
    ca.write(m_caPem);
    ca.close();

    const QString iniPath = m_dir.filePath(QStringLiteral("kelvoserver.ini"));
    QFile ini(iniPath);
    ini.open(QIODevice::WriteOnly);
    // A nonzero port sends the client to another listener on that port; zero uses this server's
    // own port.
    ini.write(QStringLiteral("[config]\nip=127.0.0.1\napi_port=%1\nca_file=ca.pem\nlan_broadcast=127.255.255.255\n")
                  .arg(port != 0 ? port : this->port())
                  .toUtf8());
    ini.close();
    // fillServerHost copies the host of the current settings into the global the client connects
    // to, so it must run after setCurrent.
    ClientSettings::setCurrent(ClientSettings::fromFile(iniPath));
    ClientSettings::fillServerHost();
}

bool TestApiServer::connectClient()
{
    // The earlier connection is closed first so that connecting again picks up the settings
    // written below.
    if (!disconnectClient())
        return false;
    pointClientHere();
    KelvoClient *client = KelvoClient::instance();
    // The accept count from before connecting lets the wait tell this connection's accept from an
    // earlier one.
    const int before = m_accepted;
    QSignalSpy events(client, &KelvoClient::connectEvent);
    client->connectToServer(5000);
    // The client's event marks the end of its handshake; the server's
    // accept marks the end of its own.
    return QTest::qWaitFor([&] { return events.count() > 0 && client->isConnected() && m_accepted > before && m_peer; },
                           10000);
}

bool TestApiServer::disconnectClient()
{
    KelvoClient *client = KelvoClient::instance();
    if (client->isConnected()) {
        QSignalSpy events(client, &KelvoClient::connectEvent);
        client->disconnectFromServer();
        if (!QTest::qWaitFor([&] { return events.count() > 0 && !client->isConnected(); }, 10000))
            return false;
    }
    return true;
}

void TestApiServer::clearReceived()
{
    m_received.clear();
    m_pending.clear();
    m_packets.clear();
}

QByteArray TestApiServer::frame(Packet::Type type, const QByteArray &body, qint64 seq)
{
    Packet packet;
    packet.set_type(type);
    packet.set_seq(seq);
    packet.set_message_body(body.toStdString());
    const std::string bytes = packet.SerializeAsString();
    // Each frame is a 4-byte big-endian length of the serialized Packet followed by those bytes; a
    // 10-byte packet gets the prefix 00 00 00 0A.
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(bytes.size()), out.data());
    return out + QByteArray(bytes.data(), qsizetype(bytes.size()));
}

void TestApiServer::sendRaw(const QByteArray &bytes)
{
    if (m_peer) {
        m_peer->write(bytes);
        m_peer->flush();
    }
}

void TestApiServer::send(Packet::Type type, const QByteArray &body, qint64 seq)
{
    sendRaw(frame(type, body, seq));
}

void TestApiServer::closePeer()
{
    if (m_peer)
        m_peer->disconnectFromHost();
}

void TestApiServer::onPendingConnection()
{
    while (m_server.hasPendingConnections()) {
        auto *socket = qobject_cast<QSslSocket *>(m_server.nextPendingConnection());
        if (!socket)
            continue;
        // A newer connection replaces the peer and the older socket is aborted, so reads, sends
        // and closePeer only concern the latest client.
        if (m_peer)
            m_peer->abort();
        m_peer = socket;
        ++m_accepted;
        m_peerGone = false;
        // The logs start empty for each accepted connection, so the first packet a test sees is
        // the first one this client sent.
        clearReceived();
        connect(socket, &QSslSocket::readyRead, this, &TestApiServer::onPeerReadyRead);
        // Only the current peer's disconnect sets the flag; a replaced socket that closes late is
        // ignored.
        connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            if (socket == m_peer)
                m_peerGone = true;
        });
    }
}

void TestApiServer::onPeerReadyRead()
{
    auto *socket = qobject_cast<QSslSocket *>(sender());
    if (socket != m_peer)
        return;
    const QByteArray bytes = socket->readAll();
    m_received += bytes;
    m_pending += bytes;
    // Every complete frame in the buffer is consumed; a partial one stays in m_pending. With 14
    // bytes buffered and a length prefix of 12, only 10 body bytes are present, so the loop waits
    // for more.
    while (m_pending.size() >= 4) {
        const quint32 length = qFromBigEndian<quint32>(m_pending.constData());
        if (quint32(m_pending.size() - 4) < length)
            break;
        Packet packet;
        packet.ParseFromArray(m_pending.constData() + 4, int(length));
        m_pending.remove(0, 4 + qsizetype(length));
        m_packets.append(packet);
        // A reply goes out only when setAnswerPings(true) was called, but each ping is counted
        // either way.
        if (packet.type() == Packet::PING_REQUEST) {
            ++m_pings;
            if (m_answerPings) {
                PingResponse pong;
                pong.set_msg(std::string());
                send(Packet::PING_RESPONSE, QByteArray::fromStdString(pong.SerializeAsString()), packet.seq());
            }
        }
        emit packetReceived();
    }
}
