/*
 * Integration tests for the web port. initTestCase writes a notes file and a setup file, then
 * starts two server processes: a plain one with a one-second web request timeout, and one
 * configured with both files. Each request is sent as raw HTTP/1.1 through WebFetch, and the
 * reply's status, head and body are checked. Public link tests sign up through ApiTestClient on
 * the API port, store content and create or remove files there, then fetch the link path on the
 * web port. cleanupTestCase must stop both processes.
 */
#include <QCryptographicHash>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "ApiTestClient.h"
#include "ServerProcess.h"
#include "WebFetch.h"

// The web endpoints the client opens or downloads from, and the public
// links, fetched with raw HTTP/1.1 requests.
class tst_ServerWeb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void pages_data();
    void pages();
    void configuredFiles();
    void publicLinkServesContent();
    void linkAskedBeforeTheUpload();
    void badRequests_data();
    void badRequests();
    void silentPeerIsCut();

private:
    using Reply = WebFetch::Reply;
    // Always targets the local host; only the port differs between the two servers.
    static Reply fetch(quint16 port, const QByteArray &request);
    static std::optional<GeneratePublicUrlResponse> askLink(ApiTestClient &client, const QByteArray &path, bool folder);

    ServerProcess m_plain;
    ServerProcess m_configured;
    QTemporaryDir m_files;
    QByteArray m_setup;
};

tst_ServerWeb::Reply tst_ServerWeb::fetch(quint16 port, const QByteArray &request)
{
    return WebFetch::exchange(QHostAddress(QHostAddress::LocalHost), port, request);
}

// Builds a complete request with a Host header and a blank line; the method defaults to GET.
static QByteArray get(const QByteArray &path, const QByteArray &method = "GET")
{
    return method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

void tst_ServerWeb::initTestCase()
{
    QVERIFY(m_files.isValid());
    QFile notes(m_files.filePath(QStringLiteral("notes.txt")));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write(QStringLiteral("-新的功能。\n").toUtf8());
    notes.close();
    QFile setup(m_files.filePath(QStringLiteral("setup.exe")));
    QVERIFY(setup.open(QIODevice::WriteOnly));
    // 300 KiB of bytes stepping by 7, so a truncated or reordered download would not compare
    // equal.
    for (int i = 0; i < 300 * 1024; ++i)
        m_setup.append(char(i * 7));
    setup.write(m_setup);
    setup.close();

    // The 1000 ms limit lets silentPeerIsCut see the disconnect within its five-second wait.
    m_plain.setConfig({QStringLiteral("web_request_timeout_ms=1000")});
    QVERIFY(m_plain.start());
    m_configured.setConfig({QStringLiteral("release_notes_file=") + notes.fileName(),
                            QStringLiteral("setup_file=") + setup.fileName()});
    QVERIFY(m_configured.start());
}

void tst_ServerWeb::cleanupTestCase()
{
    QVERIFY(m_plain.stop());
    QVERIFY(m_configured.stop());
}

void tst_ServerWeb::pages_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("contains");

    QTest::newRow("terms") << get("/tos.html") << 200 << QStringLiteral("使用条款");
    QTest::newRow("password recovery") << get("/forgot_password") << 200 << QStringLiteral("密码");
    // The tray's help entry opens this page.
    QTest::newRow("help") << get("/help") << 200 << QStringLiteral("帮助和反馈");
    // The plain server has no notes file, so only the presence of some built-in text is checked.
    QTest::newRow("release notes, built in") << get("/index/updatelog") << 200 << QStringLiteral("-");
    // The client's notes request names the whole address as its target.
    QTest::newRow("release notes, absolute target") << get("http://127.0.0.1:8080/index/updatelog") << 200
                                                    << QStringLiteral("-");
    // Without setup_file, the download path is not found.
    QTest::newRow("no setup program configured") << get("/downloads/KelvoSetup.exe") << 404 << QString();
    QTest::newRow("unknown page") << get("/admin") << 404 << QString();
    QTest::newRow("head has no body") << get("/tos.html", "HEAD") << 200 << QString();
}

void tst_ServerWeb::pages()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QString, contains);

    const Reply reply = fetch(m_plain.webPort(), request);
    QCOMPARE(reply.status, status);
    QVERIFY(QString::fromUtf8(reply.body).contains(contains));
    // A HEAD reply must carry Content-Length with an empty body.
    if (request.startsWith("HEAD")) {
        QVERIFY(reply.body.isEmpty());
        QVERIFY(reply.head.contains("Content-Length: "));
    }
}

void tst_ServerWeb::configuredFiles()
{
    const Reply notes = fetch(m_configured.webPort(), get("/index/updatelog"));
    QCOMPARE(notes.status, 200);
    QCOMPARE(QString::fromUtf8(notes.body), QStringLiteral("-新的功能。\n"));
    const Reply setup = fetch(m_configured.webPort(), get("/downloads/KelvoSetup.exe"));
    QCOMPARE(setup.status, 200);
    // Content-Length must equal the configured file's size, and the body must match it byte for
    // byte.
    QVERIFY(setup.head.contains("Content-Length: " + QByteArray::number(m_setup.size())));
    QCOMPARE(setup.body.size(), m_setup.size());
    QVERIFY(setup.body == m_setup);
}

void tst_ServerWeb::publicLinkServesContent()
{
    ApiTestClient client;
    QVERIFY(client.connectTo(m_plain.apiPort(), m_plain.caPem()));
    QVERIFY(client.signUp("linker"));
    QByteArray content;
    for (int i = 0; i < 200 * 1024; ++i)
        content.append(char('a' + i % 26));
    // storeContent returns the digest that operate then names, linking the uploaded bytes to the
    // path.
    const QByteArray digest = m_plain.storeContent("linker", content);
    QVERIFY(!digest.isEmpty());
    QCOMPARE(client.operate(ApiTestClient::object("/报告 1.txt", false, digest, content.size())).error(),
             FileOperationResult::SUCCESS);
    GeneratePublicUrlRequest request;
    *request.mutable_file_object() = ApiTestClient::object("/报告 1.txt", false);
    const std::optional<GeneratePublicUrlResponse> link =
        client.call<GeneratePublicUrlResponse>(Packet::GENERATE_PUBLIC_URL_REQUEST, request);
    QVERIFY(link);
    QCOMPARE(link->status(), GeneratePublicUrlResponse::SUCCESS);
    const QUrl url(QString::fromStdString(link->url()));

    const Reply reply = fetch(m_plain.webPort(), get(url.path().toLatin1()));
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.body == content);
    // The download name is sent percent-encoded as UTF-8, with the space as %20.
    QVERIFY(reply.head.contains("filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.txt"));

    // The link guesses nothing else and dies with its file.
    QCOMPARE(fetch(m_plain.webPort(), get(url.path().toLatin1() + "x")).status, 404);
    QCOMPARE(client.operate(ApiTestClient::object("/报告 1.txt", false, {}, 0, true)).error(), FileOperationResult::SUCCESS);
    QCOMPARE(fetch(m_plain.webPort(), get(url.path().toLatin1())).status, 404);
}

// Requests a public link for one path of the client's account.
std::optional<GeneratePublicUrlResponse> tst_ServerWeb::askLink(ApiTestClient &client, const QByteArray &path,
                                                                bool folder)
{
    GeneratePublicUrlRequest request;
    *request.mutable_file_object() = ApiTestClient::object(path, folder);
    return client.call<GeneratePublicUrlResponse>(Packet::GENERATE_PUBLIC_URL_REQUEST, request);
}

// The client asks for a new file's link before it uploads the file: the
// link names the path and serves whatever file of the account arrives there.
void tst_ServerWeb::linkAskedBeforeTheUpload()
{
    ApiTestClient owner;
    QVERIFY(owner.connectTo(m_plain.apiPort(), m_plain.caPem()));
    QVERIFY(owner.signUp("early01"));
    ApiTestClient stranger;
    QVERIFY(stranger.connectTo(m_plain.apiPort(), m_plain.caPem()));
    QVERIFY(stranger.signUp("early02"));

    const std::optional<GeneratePublicUrlResponse> link = askLink(owner, "/Screenshots/shot.png", false);
    QVERIFY(link);
    QCOMPARE(link->status(), GeneratePublicUrlResponse::SUCCESS);
    QCOMPARE(QByteArray(link->file_object().filename().c_str()), QByteArray("shot.png"));
    const QByteArray path = QUrl(QString::fromStdString(link->url())).path().toLatin1();
    // The link path is "/s/" followed by 32 characters.
    QCOMPARE(path.size(), QByteArray("/s/").size() + 32);
    // A folder on its way has nothing a link could serve.
    QCOMPARE(askLink(owner, "/Screenshots/album", true)->status(), GeneratePublicUrlResponse::ERR_UNKNOWN);

    // Checks the pending reply: 404, the waiting page text, and no-store so the miss is not
    // cached.
    const auto waiting = [&](const char *when) {
        const Reply reply = fetch(m_plain.webPort(), get(path));
        QVERIFY2(reply.status == 404, when);
        QVERIFY2(QString::fromUtf8(reply.body).contains(QStringLiteral("还没有上传完成")), when);
        QVERIFY2(reply.head.contains("Cache-Control: no-store"), when);
    };
    waiting("before the upload");
    // Another account's file at the same path is not the one the link names.
    const QByteArray foreign = "another account's file";
    QCOMPARE(stranger.operate(ApiTestClient::object("/Screenshots/shot.png", false,
                                                    m_plain.storeContent("early02", foreign), foreign.size())).error(),
             FileOperationResult::SUCCESS);
    waiting("after another account's upload");

    QByteArray picture;
    for (int i = 0; i < 70 * 1024; ++i)
        picture.append(char(i * 31 + 7));
    QCOMPARE(owner.operate(ApiTestClient::object("/Screenshots/shot.png", false,
                                                 m_plain.storeContent("early01", picture), picture.size())).error(),
             FileOperationResult::SUCCESS);
    const Reply arrived = fetch(m_plain.webPort(), get(path));
    QCOMPARE(arrived.status, 200);
    QVERIFY(arrived.body == picture);
    // Asking again for the same path gives back the same URL.
    QCOMPARE(askLink(owner, "/Screenshots/shot.png", false)->url(), link->url());

    // The link follows the path: a replaced file is served as it is now.
    const QByteArray edited = "edited picture";
    QCOMPARE(owner.operateSeen(ApiTestClient::object("/Screenshots/shot.png", false,
                                                     m_plain.storeContent("early01", edited), edited.size())).error(),
             FileOperationResult::SUCCESS);
    // The link now serves the replaced bytes.
    QCOMPARE(fetch(m_plain.webPort(), get(path)).body, edited);
    QCOMPARE(owner.operate(ApiTestClient::object("/Screenshots/shot.png", false, {}, 0, true)).error(),
             FileOperationResult::SUCCESS);
    waiting("after the removal");
    // A link nobody made is not there at all.
    const Reply unknown = fetch(m_plain.webPort(), get("/s/" + QByteArray(32, 'A')));
    QCOMPARE(unknown.status, 404);
    QVERIFY(!QString::fromUtf8(unknown.body).contains(QStringLiteral("还没有上传完成")));
}

void tst_ServerWeb::badRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    // Rows: unreadable bytes give 400, POST gives 405, and a 20000-byte head with no end gives
    // 431.
    QTest::newRow("garbage") << QByteArray("\x16\x03\x01 junk\r\n\r\n") << 400;
    QTest::newRow("post") << QByteArray("POST /tos.html HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc") << 405;
    QTest::newRow("endless head") << QByteArray("GET /") + QByteArray(20000, 'a') << 431;
}

void tst_ServerWeb::badRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QCOMPARE(fetch(m_plain.webPort(), request).status, status);
    // After each bad request the server must still serve a normal page.
    QCOMPARE(fetch(m_plain.webPort(), get("/tos.html")).status, 200);
}

// Sends only a request line with no blank line; the server's request timeout must close the socket
// within five seconds.
void tst_ServerWeb::silentPeerIsCut()
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_plain.webPort());
    QVERIFY(socket.waitForConnected(5000));
    socket.write("GET / HTTP/1.1\r\n");
    QVERIFY(socket.waitForDisconnected(5000));
}

QTEST_GUILESS_MAIN(tst_ServerWeb)
#include "tst_ServerWeb.moc"
