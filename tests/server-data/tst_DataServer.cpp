/*
 * Runs a DataServer on a loopback port against a ContentStore in a fresh temporary directory, with
 * FixtureAuthority deciding accounts, secrets, quota and read rights. Each test drives the wire
 * through DataPortClient or a raw QTcpSocket. It then checks the answer fields (first, offset,
 * taskId, final for uploads; status, length, content for downloads) and, where it matters, the
 * store or its "partial" folder. init builds folder, store and server in that order for every test
 * function, and cleanup tears them down in reverse. Tests that need other settings call
 * startServer again, which replaces the running server.
 */
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>

#include <sys/socket.h>

#include "ContentStore.h"
#include "DataPortClient.h"
#include "DataServer.h"
#include "FixtureAuthority.h"

// The data port over loopback against a real content store on disk: every
// transfer is checked from the client's side of the wire and, where it
// matters, in the store itself.
class tst_DataServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void defaultSettings();
    void uploadThenDownload_data();
    void uploadThenDownload();
    void storedContentIsNotSentAgain();
    void interruptedUploadResumes_data();
    void interruptedUploadResumes();
    void lostFinalAnswerCostsNothing();
    void taskIdIsBoundToItsAccount();
    void downloadCutByClient();
    void downloadFromOffset_data();
    void downloadFromOffset();
    void refusedUpload_data();
    void refusedUpload();
    void refusedDownload_data();
    void refusedDownload();
    void wrongContentIsNotStored();
    void outOfQuota();
    void hostileConnectionIsClosed_data();
    void hostileConnectionIsClosed();
    void connectionLimit();
    void stalePartialsAreCleanedUp();

private:
    // Replaces any running server with one built from settings, and records them in m_settings so
    // that later timing checks use the limits the server actually runs with.
    void startServer(const DataServerSettings &settings);
    static QByteArray contentOf(qint64 size, int seed = 1);
    DataPortClient::Upload upload(qint64 account, const QByteArray &content, qint64 taskId = 0,
                                  DataPortClient::Ending ending = DataPortClient::Ending::Complete, qint64 limit = 0);

    // Declared in build order: folder, store, then the server that is constructed from the store
    // and authority.
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<ContentStore> m_store;
    FixtureAuthority m_authority;
    std::unique_ptr<DataServer> m_server;
    DataServerSettings m_settings;
};

namespace {
constexpr qint64 kAlice = 1;
constexpr qint64 kBob = 2;
} // namespace

// Deterministic pseudo-random bytes. The seed is scrambled into a 32-bit state, and each byte is
// the top byte of the state after one linear congruential step. Equal sizes and seeds therefore
// give identical content and the same SHA-1, which the repeat-upload tests rely on. The size is
// cast to int, so it must stay below 2 GiB.
QByteArray tst_DataServer::contentOf(qint64 size, int seed)
{
    QByteArray content(int(size), Qt::Uninitialized);
    quint32 state = quint32(seed) * 2654435761u + 1;
    for (char &byte : content) {
        state = state * 1103515245u + 12345u;
        byte = char(state >> 24);
    }
    return content;
}

void tst_DataServer::init()
{
    m_folder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_folder->isValid());
    m_store = std::make_unique<ContentStore>(m_folder->path());
    m_authority.addAccount(kAlice);
    m_authority.addAccount(kBob);
    m_settings = DataServerSettings();
    // Port 0 lets the system pick a free port, and the timeouts are cut to 2 s so that stalled and
    // hostile connections end quickly. maxContentSize is 64 MiB, or 67108864 bytes, which the
    // "size above the maximum" row exceeds by one.
    m_settings.port = 0;
    m_settings.requestTimeoutMs = 2000;
    m_settings.idleTimeoutMs = 2000;
    m_settings.maxContentSize = 64 << 20;
    startServer(m_settings);
}

void tst_DataServer::cleanup()
{
    // The server goes first because it was built on the store, and the store goes before the
    // directory holding its files.
    m_server.reset();
    m_store.reset();
    m_folder.reset();
}

void tst_DataServer::startServer(const DataServerSettings &settings)
{
    // The old server is destroyed before the new one listens, so only one serves the store at a
    // time.
    m_server.reset();
    m_settings = settings;
    m_server = std::make_unique<DataServer>(*m_store, m_authority, m_settings);
    // listen must succeed and report a real port; serverPort is 0 when listening failed.
    QVERIFY2(m_server->listen(), qPrintable(m_server->errorString()));
    QVERIFY(m_server->serverPort() != 0);
}

// Sends content for account with that account's own token and secret and the correct digest.
// taskId 0 asks for a new task, and limit bounds how many bytes are sent before ending.
DataPortClient::Upload tst_DataServer::upload(qint64 account, const QByteArray &content, qint64 taskId,
                                              DataPortClient::Ending ending, qint64 limit)
{
    return DataPortClient::upload(m_server->serverPort(), FixtureAuthority::tokenOf(account),
                                  FixtureAuthority::secretOf(account), content, DataPortClient::sha1Of(content),
                                  taskId, ending, limit);
}

void tst_DataServer::defaultSettings()
{
    const DataServerSettings settings;
    QCOMPARE(settings.port, quint16(10087));
    QCOMPARE(settings.address, QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(settings.idleTimeoutMs, 120000);
    QCOMPARE(settings.requestTimeoutMs, 30000);
}

void tst_DataServer::uploadThenDownload_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("upperCaseSha1");

    QTest::newRow("empty") << qint64(0) << false;
    QTest::newRow("small") << qint64(1000) << false;
    // 3 MiB plus 17 bytes forces the server to receive over several reads and leaves a short final
    // piece.
    QTest::newRow("several receive chunks") << qint64(3 * 1024 * 1024 + 17) << false;
    QTest::newRow("upper-case digits") << qint64(4096) << true;
}

void tst_DataServer::uploadThenDownload()
{
    QFETCH(qint64, size);
    QFETCH(bool, upperCaseSha1);

    const QByteArray content = contentOf(size);
    const QByteArray sha1 = DataPortClient::sha1Of(content);
    const DataPortClient::Upload sent =
        DataPortClient::upload(m_server->serverPort(), FixtureAuthority::tokenOf(kAlice),
                               FixtureAuthority::secretOf(kAlice), content, upperCaseSha1 ? sha1.toUpper() : sha1, 0);
    QVERIFY(sent.answered);
    QCOMPARE(sent.first, quint8(0));
    QCOMPARE(sent.offset, qint64(0));
    QVERIFY(sent.taskId > 0);
    QVERIFY(sent.finished);
    QCOMPARE(sent.final, quint8(1));
    QCOMPARE(m_store->contentSize(kAlice, QString::fromLatin1(sha1)), size);
    // The content is stored under the uploading account only.
    QVERIFY(!m_store->contains(kBob, QString::fromLatin1(sha1)));

    // Reading needs the authority's permission for this digest; without it the download below
    // would be refused with status 2.
    m_authority.allowRead(kAlice, QString::fromLatin1(sha1));
    const DataPortClient::Download got = DataPortClient::download(
        m_server->serverPort(), FixtureAuthority::tokenOf(kAlice), FixtureAuthority::secretOf(kAlice), 0,
        upperCaseSha1 ? sha1.toUpper() : sha1);
    QVERIFY(got.answered);
    QCOMPARE(got.status, quint8(0));
    // The answered length counts one status byte plus the content: 1000 bytes come back as length
    // 1001, and empty content as 1.
    QCOMPARE(got.length, size + 1);
    QVERIFY(got.content == content);
}

void tst_DataServer::storedContentIsNotSentAgain()
{
    const QByteArray content = contentOf(5000);
    QCOMPARE(upload(kAlice, content).final, quint8(1));

    const DataPortClient::Upload again = upload(kAlice, content);
    QVERIFY(again.answered);
    // first 1 means this account already holds the content, so the client sends nothing.
    QCOMPARE(again.first, quint8(1));
    QCOMPARE(again.sent, qint64(0));

    // Another account holding no copy must still send it.
    const DataPortClient::Upload other = upload(kBob, content);
    QCOMPARE(other.first, quint8(0));
    QCOMPARE(other.final, quint8(1));
}

void tst_DataServer::interruptedUploadResumes_data()
{
    QTest::addColumn<DataPortClient::Ending>("ending");

    QTest::newRow("client disconnects") << DataPortClient::Ending::DisconnectAfter;
    QTest::newRow("client falls silent") << DataPortClient::Ending::SilentAfter;
}

void tst_DataServer::interruptedUploadResumes()
{
    QFETCH(DataPortClient::Ending, ending);

    // 2097485 bytes, cut after 1234567. The resumed upload must start at exactly that offset and
    // send the remaining 862918 bytes under the same task id.
    const QByteArray content = contentOf(2 * 1024 * 1024 + 333);
    const qint64 cut = 1234567;
    const DataPortClient::Upload first = upload(kAlice, content, 0, ending, cut);
    QCOMPARE(first.first, quint8(0));
    QCOMPARE(first.sent, cut);
    QVERIFY(!first.finished);
    // A partial upload, whether the client disconnected or fell silent, must not be visible as
    // stored content.
    QVERIFY(!m_store->contains(kAlice, QString::fromLatin1(DataPortClient::sha1Of(content))));

    const DataPortClient::Upload second = upload(kAlice, content, first.taskId);
    QCOMPARE(second.first, quint8(0));
    QCOMPARE(second.taskId, first.taskId);
    QCOMPARE(second.offset, cut);
    QCOMPARE(first.sent + second.sent, qint64(content.size()));
    QCOMPARE(second.final, quint8(1));

    m_authority.allowRead(kAlice, QString::fromLatin1(DataPortClient::sha1Of(content)));
    const DataPortClient::Download got = DataPortClient::download(m_server->serverPort(), FixtureAuthority::tokenOf(kAlice),
                                                                  FixtureAuthority::secretOf(kAlice), 0,
                                                                  DataPortClient::sha1Of(content));
    QVERIFY(got.content == content);
}

void tst_DataServer::lostFinalAnswerCostsNothing()
{
    const QByteArray content = contentOf(300000);
    // The client sends every byte but never reads the final answer; the server still completes the
    // store. It does so asynchronously, hence QTRY.
    const DataPortClient::Upload first = upload(kAlice, content, 0, DataPortClient::Ending::SkipFinalAnswer);
    QCOMPARE(first.sent, qint64(content.size()));

    QTRY_VERIFY(m_store->contains(kAlice, QString::fromLatin1(DataPortClient::sha1Of(content))));
    // Retrying with the same task id then finds the content already held: first is 1 and nothing
    // is sent.
    const DataPortClient::Upload again = upload(kAlice, content, first.taskId);
    QCOMPARE(again.first, quint8(1));
    QCOMPARE(again.sent, qint64(0));
}

void tst_DataServer::taskIdIsBoundToItsAccount()
{
    const QByteArray content = contentOf(100000);
    const DataPortClient::Upload alice = upload(kAlice, content, 0, DataPortClient::Ending::DisconnectAfter, 40000);
    QCOMPARE(alice.sent, qint64(40000));

    // Bob presenting Alice's task id gets a new task from offset 0, and his 10 bytes do not touch
    // Alice's 40000-byte partial.
    const DataPortClient::Upload bob = upload(kBob, content, alice.taskId, DataPortClient::Ending::DisconnectAfter, 10);
    QCOMPARE(bob.first, quint8(0));
    QCOMPARE(bob.offset, qint64(0));
    QVERIFY(bob.taskId != alice.taskId);

    const DataPortClient::Upload resumed = upload(kAlice, content, alice.taskId);
    QCOMPARE(resumed.offset, qint64(40000));
    QCOMPARE(resumed.final, quint8(1));
}

void tst_DataServer::downloadCutByClient()
{
    // 8 MiB is far more than the 64 KiB read buffer and the socket buffers hold, so the server is
    // still writing when the client leaves.
    const QByteArray content = contentOf(8 * 1024 * 1024);
    const QString sha1 = QString::fromLatin1(DataPortClient::sha1Of(content));
    QCOMPARE(upload(kAlice, content).final, quint8(1));
    m_authority.allowRead(kAlice, sha1);

    // The client goes away while the content is still streaming; the
    // server (and this process, which hosts it) must carry on.
    for (int round = 0; round < 3; ++round) {
        QTcpSocket socket;
        socket.setReadBufferSize(64 * 1024);
        socket.connectToHost(QStringLiteral("127.0.0.1"), m_server->serverPort());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(DataPortClient::downloadRequest(FixtureAuthority::tokenOf(kAlice), FixtureAuthority::secretOf(kAlice),
                                                     0, sha1.toLatin1()));
        // Nine bytes are the 8-byte length and the status byte, so the server has begun streaming
        // before the cut.
        QTRY_VERIFY(socket.bytesAvailable() >= 9);
        // End of stream first, then a reset: the server's next write is
        // refused with a broken pipe rather than a reset.
        ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
        QTest::qWait(50);
        socket.abort();
    }
    // Gives the server time to notice the three closes before the final download checks that it
    // still serves complete content.
    QTest::qWait(200);
    const DataPortClient::Download got = DataPortClient::download(
        m_server->serverPort(), FixtureAuthority::tokenOf(kAlice), FixtureAuthority::secretOf(kAlice), 0, sha1.toLatin1());
    QVERIFY(got.content == content);
}

void tst_DataServer::downloadFromOffset_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<quint8>("status");
    QTest::addColumn<qint64>("length");

    // The length is 70001 minus the offset: status byte plus remaining content. An offset at or
    // past the end still succeeds with length 1, while a negative offset is refused with status 2.
    QTest::newRow("start") << qint64(0) << quint8(0) << qint64(70001);
    QTest::newRow("middle") << qint64(12345) << quint8(0) << qint64(70001 - 12345);
    QTest::newRow("end: nothing left") << qint64(70000) << quint8(0) << qint64(1);
    QTest::newRow("beyond the end: nothing left") << qint64(70001) << quint8(0) << qint64(1);
    QTest::newRow("negative") << qint64(-1) << quint8(2) << qint64(1);
}

void tst_DataServer::downloadFromOffset()
{
    QFETCH(qint64, offset);
    QFETCH(quint8, status);
    QFETCH(qint64, length);

    const QByteArray content = contentOf(70000);
    QCOMPARE(upload(kAlice, content).final, quint8(1));
    m_authority.allowRead(kAlice, QString::fromLatin1(DataPortClient::sha1Of(content)));

    const DataPortClient::Download got = DataPortClient::download(m_server->serverPort(), FixtureAuthority::tokenOf(kAlice),
                                                                  FixtureAuthority::secretOf(kAlice), offset,
                                                                  DataPortClient::sha1Of(content));
    QVERIFY(got.answered);
    QCOMPARE(got.status, status);
    QCOMPARE(got.length, length);
    if (status == 0)
        QVERIFY(got.content == content.mid(int(offset)));
}

void tst_DataServer::refusedUpload_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QByteArray>("sha1");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("taskId");

    const QByteArray token = FixtureAuthority::tokenOf(kAlice);
    const QByteArray secret = FixtureAuthority::secretOf(kAlice);
    const QByteArray sha1 = DataPortClient::sha1Of("x");
    // Each row spoils one field of an otherwise valid upload request.
    QTest::newRow("unknown token") << QByteArray(32, 'q') << secret << sha1 << qint64(1) << qint64(0);
    QTest::newRow("wrong secret") << token << FixtureAuthority::secretOf(kBob) << sha1 << qint64(1) << qint64(0);
    QTest::newRow("negative size") << token << secret << sha1 << qint64(-1) << qint64(0);
    QTest::newRow("size above the maximum") << token << secret << sha1 << qint64(64 << 20) + 1 << qint64(0);
    // A path-like string padded to 40 characters with 'g'. It is refused for its non-hex digits
    // before anything reaches the folder.
    QTest::newRow("digits not hexadecimal") << token << secret << QByteArray("../../").leftJustified(40, 'g')
                                            << qint64(1) << qint64(0);
    QTest::newRow("negative task id") << token << secret << sha1 << qint64(1) << qint64(-5);
}

void tst_DataServer::refusedUpload()
{
    QFETCH(QByteArray, token);
    QFETCH(QByteArray, secret);
    QFETCH(QByteArray, sha1);
    QFETCH(qint64, size);
    QFETCH(qint64, taskId);

    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_server->serverPort());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(DataPortClient::uploadRequest(token, secret, sha1, size, taskId));
    // The check also passes if the connection has already dropped, so a close without an answer
    // fails on the size check instead of waiting out the timeout.
    QTRY_VERIFY(socket.bytesAvailable() >= 25 || socket.state() != QAbstractSocket::ConnectedState);
    const QByteArray answer = socket.read(25);
    QCOMPARE(answer.size(), 25);
    // Every refusal is a 25-byte frame: a length field of 17 followed by status 3. The remaining
    // bytes are not checked.
    QCOMPARE(qFromBigEndian<qint64>(answer.constData()), qint64(17));
    QCOMPARE(quint8(answer.at(8)), quint8(3));
    // After refusing, the server closes the connection, and no partial file is left behind.
    QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(QDir(m_folder->path() + QStringLiteral("/partial")).isEmpty());
}

void tst_DataServer::refusedDownload_data()
{
    QTest::addColumn<qint64>("account");
    QTest::addColumn<bool>("rightSecret");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("stored");

    QTest::newRow("wrong secret") << kAlice << false << true << true;
    // "No item carries it" stores the content but grants no read right. "Another account's
    // content" is stored by Alice while only Bob, who holds no copy, gets the read right.
    QTest::newRow("no item carries it") << kAlice << true << false << true;
    QTest::newRow("another account's content") << kBob << true << true << false;
    QTest::newRow("never uploaded") << kAlice << true << true << false;
}

void tst_DataServer::refusedDownload()
{
    QFETCH(qint64, account);
    QFETCH(bool, rightSecret);
    QFETCH(bool, readable);
    QFETCH(bool, stored);

    const QByteArray content = contentOf(2000);
    const QString sha1 = QString::fromLatin1(DataPortClient::sha1Of(content));
    // Alice uploads whenever the row's content must exist, including the Bob row, where Alice's
    // copy must stay unreachable for Bob.
    if (stored || account == kBob)
        QCOMPARE(upload(kAlice, content).final, quint8(1));
    if (readable)
        m_authority.allowRead(account, sha1);

    const DataPortClient::Download got = DataPortClient::download(
        m_server->serverPort(), FixtureAuthority::tokenOf(account),
        rightSecret ? FixtureAuthority::secretOf(account) : QByteArray(32, 'z'), 0, sha1.toLatin1());
    QVERIFY(got.answered);
    // Every refusal is the same: length 1, status 2 and no content bytes, whichever check failed.
    QCOMPARE(got.length, qint64(1));
    QCOMPARE(got.status, quint8(2));
    QVERIFY(got.content.isEmpty());
}

void tst_DataServer::wrongContentIsNotStored()
{
    const QByteArray content = contentOf(50000);
    QByteArray tampered = content;
    // Flipping the lowest bit of one byte keeps the size but breaks the announced digest of the
    // untampered content.
    tampered[100] = char(tampered[100] ^ 1);
    const QByteArray sha1 = DataPortClient::sha1Of(content);

    const DataPortClient::Upload sent = DataPortClient::upload(m_server->serverPort(), FixtureAuthority::tokenOf(kAlice),
                                                               FixtureAuthority::secretOf(kAlice), tampered, sha1, 0);
    QCOMPARE(sent.first, quint8(0));
    // The upload runs to its end, but final is not 1 and nothing is stored under that digest.
    QVERIFY(sent.finished);
    QVERIFY(sent.final != 1);
    QVERIFY(!m_store->contains(kAlice, QString::fromLatin1(sha1)));

    // The wrong bytes are gone: the same task id starts again from zero.
    const DataPortClient::Upload retry = upload(kAlice, content, sent.taskId);
    QCOMPARE(retry.offset, qint64(0));
    QCOMPARE(retry.final, quint8(1));
}

void tst_DataServer::outOfQuota()
{
    // 999 bytes of room for 1000 bytes of content: the server answers first 2 before any byte is
    // sent, and no partial file is created.
    m_authority.setRoom(kAlice, 999);
    const DataPortClient::Upload sent = upload(kAlice, contentOf(1000));
    QVERIFY(sent.answered);
    QCOMPARE(sent.first, quint8(2));
    QCOMPARE(sent.sent, qint64(0));
    QVERIFY(QDir(m_folder->path() + QStringLiteral("/partial")).isEmpty());
}

void tst_DataServer::hostileConnectionIsClosed_data()
{
    QTest::addColumn<QByteArray>("bytes");

    // A valid 129-byte frame, 8 length bytes plus 121 body bytes; the rows below spoil it. Byte 8
    // is the command, the first byte after the length.
    const QByteArray good = DataPortClient::uploadRequest(FixtureAuthority::tokenOf(kAlice),
                                                          FixtureAuthority::secretOf(kAlice),
                                                          DataPortClient::sha1Of("x"), 1, 0);
    QByteArray huge(8, '\0');
    qToBigEndian<qint64>(0x7fffffff, huge.data());
    QByteArray zero(8, '\0');
    QByteArray mismatched = good;
    mismatched[8] = '\x02'; // download command in a frame of upload length
    QByteArray unknown = good;
    unknown[8] = '\x07';

    QTest::newRow("huge length") << huge + QByteArray(100, 'a');
    QTest::newRow("length 0") << zero;
    QTest::newRow("length of the other command") << mismatched;
    QTest::newRow("unknown command") << unknown;
    QTest::newRow("garbage") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Fifty bytes: a complete length field announcing more body than is ever sent.
    QTest::newRow("truncated") << good.left(50);
    QTest::newRow("silent") << QByteArray();
}

void tst_DataServer::hostileConnectionIsClosed()
{
    QFETCH(QByteArray, bytes);

    QTcpSocket hostile;
    hostile.connectToHost(QStringLiteral("127.0.0.1"), m_server->serverPort());
    QVERIFY(hostile.waitForConnected(5000));
    hostile.write(bytes);
    // Writing nothing cannot succeed, so the silent row is let through.
    QVERIFY(hostile.waitForBytesWritten(5000) || bytes.isEmpty());

    // Another transfer goes on while the hostile one is open.
    QCOMPARE(upload(kAlice, contentOf(20000)).final, quint8(1));

    QElapsedTimer clock;
    clock.start();
    // Whatever the bytes, the server must close the connection within the request timeout plus a
    // margin and send nothing back. Meanwhile, the upload above must have gone through.
    QTRY_COMPARE_WITH_TIMEOUT(hostile.state(), QAbstractSocket::UnconnectedState, m_settings.requestTimeoutMs + 3000);
    QCOMPARE(hostile.bytesAvailable(), qint64(0));
    QVERIFY(clock.elapsed() < m_settings.requestTimeoutMs + 3000);
}

void tst_DataServer::connectionLimit()
{
    DataServerSettings settings = m_settings;
    settings.maxConnections = 2;
    // Long timeouts keep the two silent connections open, so only the connection limit can close
    // the third.
    settings.requestTimeoutMs = 20000;
    settings.idleTimeoutMs = 20000;
    startServer(settings);

    QTcpSocket silent[2];
    for (QTcpSocket &socket : silent) {
        socket.connectToHost(QStringLiteral("127.0.0.1"), m_server->serverPort());
        QVERIFY(socket.waitForConnected(5000));
    }
    // Give the acceptor time to admit both before the third arrives.
    QTest::qWait(200);
    QTcpSocket third;
    third.connectToHost(QStringLiteral("127.0.0.1"), m_server->serverPort());
    // The third connection completes at the TCP level and is then closed by the server.
    QVERIFY(third.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(third.state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(silent[0].state(), QAbstractSocket::ConnectedState);

    // A freed place is taken again once the server has seen the close.
    silent[0].abort();
    // Up to 50 attempts with 100 ms pauses: the upload succeeds once the server has freed the
    // aborted connection's place. silent[1] still holds the other place.
    bool stored = false;
    for (int attempt = 0; attempt < 50 && !stored; ++attempt) {
        stored = upload(kAlice, contentOf(1000)).final == 1;
        if (!stored)
            QTest::qWait(100);
    }
    QVERIFY(stored);
}

void tst_DataServer::stalePartialsAreCleanedUp()
{
    DataServerSettings settings = m_settings;
    // Age 0 makes any partial stale, and a 100 ms interval runs the cleanup often.
    settings.partialMaxAgeSeconds = 0;
    settings.cleanupIntervalMs = 100;
    startServer(settings);

    const QByteArray content = contentOf(10000);
    const DataPortClient::Upload first = upload(kAlice, content, 0, DataPortClient::Ending::DisconnectAfter, 5000);
    QCOMPARE(first.sent, qint64(5000));
    const QDir partial(m_folder->path() + QStringLiteral("/partial"));
    QTRY_VERIFY_WITH_TIMEOUT(partial.isEmpty(), 5000);

    const DataPortClient::Upload again = upload(kAlice, content, first.taskId);
    // The partial is gone, so resuming the old task id starts again from offset 0.
    QCOMPARE(again.offset, qint64(0));
    QCOMPARE(again.final, quint8(1));
}

QTEST_GUILESS_MAIN(tst_DataServer)
#include "tst_DataServer.moc"
