#include <QSslServer>
#include <QSslSocket>
#include <QtTest>

#include "CertificateAuthority.h"

// The authority's certificates must pass the standard verification a
// client performs: chain to the root, and the host name or address.
class tst_CertificateAuthority : public QObject
{
    Q_OBJECT

private slots:
    void handshake_data();
    void handshake();
    void roundTripThroughPem();
};

void tst_CertificateAuthority::handshake_data()
{
    QTest::addColumn<QString>("peerName");
    QTest::addColumn<bool>("trustRoot");
    QTest::addColumn<bool>("expectEncrypted");

    QTest::newRow("dns name, trusted") << QStringLiteral("localhost") << true << true;
    QTest::newRow("ip address, trusted") << QStringLiteral("127.0.0.1") << true << true;
    QTest::newRow("wrong host name") << QStringLiteral("other.example") << true << false;
    QTest::newRow("untrusted root") << QStringLiteral("localhost") << false << false;
}

void tst_CertificateAuthority::handshake()
{
    QFETCH(QString, peerName);
    QFETCH(bool, trustRoot);
    QFETCH(bool, expectEncrypted);

    const CertificateAuthority authority = CertificateAuthority::create(QStringLiteral("Test Root"));
    QVERIFY(!authority.isNull());
    const CertificateAuthority::Issued issued = authority.issue(
        QStringLiteral("localhost"), {QStringLiteral("localhost")}, {QStringLiteral("127.0.0.1")});
    QVERIFY(!issued.certificate().isNull());
    QVERIFY(!issued.key().isNull());

    QSslServer server;
    QSslConfiguration serverConfig = QSslConfiguration::defaultConfiguration();
    serverConfig.setLocalCertificate(issued.certificate());
    serverConfig.setPrivateKey(issued.key());
    // Only the client verifies here, so the server does not ask the client for a certificate.
    serverConfig.setPeerVerifyMode(QSslSocket::VerifyNone);
    server.setSslConfiguration(serverConfig);
    QVERIFY(server.listen(QHostAddress::LocalHost));

    QSslSocket client;
    QSslConfiguration clientConfig = QSslConfiguration::defaultConfiguration();
    // The default CA set lacks this new root, so leaving it out makes chain verification fail.
    if (trustRoot)
        clientConfig.addCaCertificate(authority.certificate());
    client.setSslConfiguration(clientConfig);
    QSignalSpy encrypted(&client, &QSslSocket::encrypted);
    QSignalSpy failed(&client, &QSslSocket::sslErrors);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort(), peerName);
    // A failed verification emits sslErrors instead of encrypted, and either signal ends the wait.
    QTRY_VERIFY_WITH_TIMEOUT(encrypted.count() + failed.count() > 0, 10000);
    QCOMPARE(encrypted.count() == 1, expectEncrypted);
}

void tst_CertificateAuthority::roundTripThroughPem()
{
    const CertificateAuthority authority = CertificateAuthority::create(QStringLiteral("Root"));
    const CertificateAuthority reloaded = CertificateAuthority::fromPem(authority.certificatePem(), authority.keyPem());
    QVERIFY(!reloaded.isNull());
    QCOMPARE(reloaded.certificate(), authority.certificate());
    // The reloaded authority must still sign, here with an empty address list.
    QVERIFY(!reloaded.issue(QStringLiteral("x"), {QStringLiteral("x")}, {}).certificatePem.isEmpty());
    QVERIFY(CertificateAuthority::fromPem("garbage", "garbage").isNull());
}

QTEST_GUILESS_MAIN(tst_CertificateAuthority)
#include "tst_CertificateAuthority.moc"
