/*
 * Starts a server process, writes a client settings file pointing at its API port and CA, then
 * drives the client singleton through one ordered session. The session runs connect, version
 * exchange, account creation, token, login, folder creation, tree fetch and account info. Each
 * step arms a QSignalSpy before the request, waits for the matching signal and checks its
 * arguments. Later steps reuse earlier results: the token's fields feed the login, and the created
 * folder's revision is expected again in the event and the tree reply. The server and the
 * temporary directory are members, so they outlast the single test and are torn down in
 * cleanupTestCase.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "ClientSettings.h"
#include "KelvoClient.h"
#include "ServerProcess.h"

// The product's own connection against the running service, over TLS
// verified with the service's CA: the road from a new account to events.
class tst_ServerWithClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void accountRoadAndFileEvents();

private:
    // Started in initTestCase and stopped in cleanupTestCase; its API port and data folder are
    // written into the client's settings file.
    ServerProcess m_server;
    // Holds the written INI file; QTemporaryDir removes it when the test object is destroyed.
    QTemporaryDir m_dir;
};

void tst_ServerWithClient::initTestCase()
{
    QVERIFY(m_server.start());
    const QString ini = m_dir.filePath(QStringLiteral("kelvoserver.ini"));
    QFile file(ini);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The CA path points into the started server's data folder, so the client checks the TLS
    // certificate against that server's own CA.
    file.write("[config]\nip=127.0.0.1\napi_port=" + QByteArray::number(m_server.apiPort()) + "\nca_file="
               + m_server.dataFolder().toUtf8() + "/ca.pem\nlan_broadcast=127.255.255.255\n");
    file.close();
    // The settings from this file are made current first, so the fillServerHost call that follows
    // works on them.
    ClientSettings::setCurrent(ClientSettings::fromFile(ini));
    ClientSettings::fillServerHost();
}

void tst_ServerWithClient::cleanupTestCase()
{
    // Disconnects first, so the server is stopped with no client session still open on it.
    KelvoClient::instance()->disconnectFromServer();
    QVERIFY(m_server.stop());
}

void tst_ServerWithClient::accountRoadAndFileEvents()
{
    KelvoClient *client = KelvoClient::instance();
    // Every spy is created before its request is sent, so a signal emitted quickly is not missed.
    QSignalSpy connected(client, &KelvoClient::connectEvent);
    client->connectToServer(5000);
    // Waits up to 10 seconds, twice the default timeout of QTRY_COMPARE, because connecting
    // includes the TLS handshake.
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 10000);
    QVERIFY(client->isConnected());

    QSignalSpy version(client, &KelvoClient::versionReceived);
    client->sendVersionRequest(65792);
    QTRY_COMPARE(version.count(), 1);
    // The reply's first argument must carry the same number that was sent.
    QCOMPARE(version.first().at(0).toInt(), 65792);

    QSignalSpy created(client, &KelvoClient::accountCreated);
    // The password is six non-ASCII characters, so it has to survive the client's encoding
    // unchanged to match again at the token step.
    client->createAccount(QStringLiteral("client1"), QStringLiteral("client1@example.com"), QStringLiteral("密码六个字符"));
    QTRY_COMPARE(created.count(), 1);
    QCOMPARE(created.first().at(0).value<AccountCreateResponse_Error>(), AccountCreateResponse::SUCCESS);

    QSignalSpy token(client, &KelvoClient::accountTokenReceived);
    client->requestToken(QStringLiteral("client1@example.com"), QStringLiteral("密码六个字符"), QStringLiteral("我的电脑"));
    QTRY_COMPARE(token.count(), 1);
    QCOMPARE(token.first().at(0).value<AccountTokenResponse_Error>(), AccountTokenResponse::SUCCESS);

    QSignalSpy login(client, &KelvoClient::accountLoginReceived);
    // Arguments 1 and 2 of the token reply are passed straight into the login.
    client->login(token.first().at(1).toString(), token.first().at(2).toString());
    QTRY_COMPARE(login.count(), 1);
    QCOMPARE(login.first().at(0).value<AccountLoginResponse_Error>(), AccountLoginResponse::SUCCESS);
    QVERIFY(client->isLoggedIn());

    QSignalSpy operation(client, &KelvoClient::fileOperationReceived);
    QSignalSpy event(client, &KelvoClient::eventReceived);
    TreeItem folder;
    folder.setPath(QStringLiteral("/照片/2024"));
    folder.setIsFolder(true);
    // The returned sequence number comes back as argument 0 of the operation reply, which is how
    // the reply is matched to this request.
    const qint64 seq = client->requestFileOperation(folder);
    QTRY_COMPARE(operation.count(), 1);
    QCOMPARE(operation.first().at(0).toLongLong(), seq);
    const TreeItem made = operation.first().at(1).value<TreeItem>();
    QCOMPARE(operation.first().at(2).value<FileOperationResult_Error>(), FileOperationResult::SUCCESS);
    QCOMPARE(made.path(), QStringLiteral("/照片/2024"));
    QVERIFY(made.revision() > 0);
    // The event signal carries the same revision that the operation produced.
    QTRY_COMPARE(event.count(), 1);
    QCOMPARE(event.first().at(0).toLongLong(), made.revision());

    QSignalSpy tree(client, &KelvoClient::fileTreeReceived);
    client->requestFileTree(QStringLiteral("/"), 0);
    QTRY_COMPARE(tree.count(), 1);
    QCOMPARE(tree.first().at(0).toLongLong(), made.revision());
    const QList<TreeItem> items = tree.first().at(2).value<QList<TreeItem>>();
    // Two items come back for one created folder: the intermediate parent "/照片" is listed first,
    // then "/照片/2024".
    QCOMPARE(items.size(), 2);
    QCOMPARE(items.at(0).path(), QStringLiteral("/照片"));
    QCOMPARE(items.at(1).path(), QStringLiteral("/照片/2024"));

    QSignalSpy info(client, &KelvoClient::accountInfoReceived);
    client->requestAccountInfo();
    QTRY_COMPARE(info.count(), 1);
    QCOMPARE(info.first().at(0).toString(), QStringLiteral("client1"));
    QCOMPARE(info.first().at(1).toString(), QStringLiteral("client1@example.com"));
}

QTEST_GUILESS_MAIN(tst_ServerWithClient)
#include "tst_ServerWithClient.moc"
