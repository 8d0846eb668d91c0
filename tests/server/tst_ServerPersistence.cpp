/*
 * Checks that the server keeps what it has answered across a clean stop, a hard kill and a
 * restart, by comparing client-visible state before and after. Each test starts a ServerProcess,
 * changes state through an ApiTestClient, and captures the tree as text with treeText. It then
 * restarts the same process object, so the same data folder is used, and compares. fetchBody reads
 * a public link over plain HTTP on the web port. The CA test also checks the saved key's file
 * permissions.
 */
#include <QTcpSocket>
#include <QtTest>

#include "ApiTestClient.h"
#include "ServerProcess.h"

// What the service has answered survives a restart and a kill: accounts,
// tokens, items with their revisions and tombstones, contents and links.
class tst_ServerPersistence : public QObject
{
    Q_OBJECT

private slots:
    void restartKeepsEverything();
    void killKeepsAnsweredChanges();
    void certificateAuthorityIsKept();

private:
    static QByteArray treeText(const FileTreeResponse &tree);
};

// Flattens the tree into one line per item, so a QCOMPARE failure prints a readable diff; it
// includes last_revision, so any lost or extra revision also shows up.
QByteArray tst_ServerPersistence::treeText(const FileTreeResponse &tree)
{
    QByteArray text = "last " + QByteArray::number(tree.last_revision()) + '\n';
    for (const FileObject &object : tree.tree_items()) {
        text += QByteArray::fromStdString(object.pathname()) + " | " + QByteArray::fromStdString(object.filename()) + " | "
            + (object.is_folder() ? "d" : "f") + (object.is_deleted() ? "x" : "-") + " | "
            + QByteArray::fromStdString(object.sha1_checksum()) + " | " + QByteArray::number(object.size()) + " | r"
            + QByteArray::number(object.revision()) + '\n';
    }
    return text;
}

static QByteArray fetchBody(quint16 port, const QString &path)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return {};
    // The loop below reads until the server closes the connection or 10 s pass, so the whole
    // response is collected without parsing its length.
    socket.write("GET " + path.toLatin1() + " HTTP/1.1\r\n\r\n");
    QByteArray all;
    QDeadlineTimer deadline(10000);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        all += socket.readAll();
    }
    all += socket.readAll();
    // Returns the body only on status 200, so a failed fetch yields an empty array and compares
    // unequal to the content.
    return all.startsWith("HTTP/1.1 200") ? all.mid(all.indexOf("\r\n\r\n") + 4) : QByteArray();
}

void tst_ServerPersistence::restartKeepsEverything()
{
    ServerProcess server;
    QVERIFY(server.start());
    QByteArray before;
    Token token;
    QString linkPath;
    const QByteArray content = "kept across restarts";
    {
        ApiTestClient client;
        QVERIFY(client.connectTo(server.apiPort(), server.caPem()));
        const std::optional<Token> signedUp = client.signUp("keeper");
        QVERIFY(signedUp);
        token = *signedUp;
        const QByteArray digest = server.storeContent("keeper", content);
        QCOMPARE(client.operate(ApiTestClient::object("/docs/keep.txt", false, digest, content.size())).error(),
                 FileOperationResult::SUCCESS);
        QCOMPARE(client.operate(ApiTestClient::object("/gone", true)).error(), FileOperationResult::SUCCESS);
        // The second call on /gone adds the last flag. Whatever entry results is captured in
        // before and must reappear unchanged after the restart.
        QCOMPARE(client.operate(ApiTestClient::object("/gone", true, {}, 0, true)).error(), FileOperationResult::SUCCESS);
        GeneratePublicUrlRequest request;
        *request.mutable_file_object() = ApiTestClient::object("/docs/keep.txt", false);
        const std::optional<GeneratePublicUrlResponse> link =
            client.call<GeneratePublicUrlResponse>(Packet::GENERATE_PUBLIC_URL_REQUEST, request);
        QVERIFY(link && link->status() == GeneratePublicUrlResponse::SUCCESS);
        // Only the path is kept, because the web port is read again from the restarted server.
        linkPath = QUrl(QString::fromStdString(link->url())).path();
        // Captured inside the scope so this client is gone before the server stops.
        before = treeText(client.tree(0));
    }
    QVERIFY(server.stop());
    // The log line shows the orderly shutdown path ran; killKeepsAnsweredChanges covers the abrupt
    // one.
    QVERIFY2(server.log().contains("shutting down"), server.log().constData());

    QVERIFY(server.start());
    ApiTestClient client;
    QVERIFY(client.connectTo(server.apiPort(), server.caPem()));
    QCOMPARE(client.login(token), AccountLoginResponse::SUCCESS);
    QCOMPARE(treeText(client.tree(0)), before);
    // A token by name and password succeeds after restart, so the account's credentials were
    // stored, not just the issued token.
    QCOMPARE(client.tokenFor("keeper", "secret-1", "other").error(), AccountTokenResponse::SUCCESS);
    QCOMPARE(fetchBody(server.webPort(), linkPath), content);
    // Revisions go on from where they were.
    const qint64 last = client.tree(0).last_revision();
    // For example, if the last revision was 4, the new folder /after must get 5.
    QCOMPARE(client.operate(ApiTestClient::object("/after", true)).file_object().revision(), last + 1);
    QVERIFY(server.stop());
}

void tst_ServerPersistence::killKeepsAnsweredChanges()
{
    ServerProcess server;
    QVERIFY(server.start());
    Token token;
    QByteArray before;
    {
        ApiTestClient client;
        QVERIFY(client.connectTo(server.apiPort(), server.caPem()));
        const std::optional<Token> signedUp = client.signUp("survivor");
        QVERIFY(signedUp);
        token = *signedUp;
        for (int i = 0; i < 20; ++i) {
            const QByteArray path = "/f" + QByteArray::number(i);
            QCOMPARE(client.operate(ApiTestClient::object(path, true)).error(), FileOperationResult::SUCCESS);
        }
        before = treeText(client.tree(0));
        // No orderly shutdown: the answers above must already be on disk.
        server.kill();
    }
    QVERIFY(server.start());
    ApiTestClient client;
    QVERIFY(client.connectTo(server.apiPort(), server.caPem()));
    QCOMPARE(client.login(token), AccountLoginResponse::SUCCESS);
    // All 20 folders must be in the tree, although the process had no chance to flush on exit.
    QCOMPARE(treeText(client.tree(0)), before);
    QVERIFY(server.stop());
}

void tst_ServerPersistence::certificateAuthorityIsKept()
{
    ServerProcess server;
    QVERIFY(server.start());
    const QByteArray ca = server.caPem();
    QVERIFY(ca.startsWith("-----BEGIN CERTIFICATE-----"));
    QVERIFY(server.stop());
    const QFileInfo key(server.dataFolder() + QStringLiteral("/ca.key"));
    // Masks the group and other read/write bits; the expected empty set means only the owner can
    // read or write the CA key.
    QCOMPARE(key.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());
    QVERIFY(server.start());
    // A client that trusts the CA it saw on first start keeps connecting.
    QCOMPARE(server.caPem(), ca);
    ApiTestClient client;
    QVERIFY(client.connectTo(server.apiPort(), ca));
    QVERIFY(server.stop());
}

QTEST_GUILESS_MAIN(tst_ServerPersistence)
#include "tst_ServerPersistence.moc"
