/*
 * Exercises the server against malformed, slow, silent, hostile and overloading peers, and after
 * each one checks that well-behaved clients are still served. One shared ServerProcess with short
 * timeouts and a 64 KB frame limit runs for the whole case. Every test gets a freshly logged-in
 * m_healthy client from init, and healthyClientIsServed probes it with a ping and a tree request.
 * Tests that need other limits or options start their own ServerProcess and stop it at the end.
 * Raw bytes go through framed, a 4-byte big-endian length prefix, or through sendRaw.
 */
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtTest>

#include "ApiTestClient.h"
#include "ServerProcess.h"

// Hostile and broken peers: each bad connection is closed while the other
// clients go on being served.
class tst_ServerRobustness : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void badInput_data();
    void badInput();
    void unreadableBodyIsAnsweredWithTheNextType_data();
    void unreadableBodyIsAnsweredWithTheNextType();
    void pipelinedRequestsAnsweredInOrder();
    void slowSenderIsCut();
    void idleConnectionIsClosedPingingOneStays();
    void handshakeMustHappen_data();
    void handshakeMustHappen();
    void plainPortOnlyWhenAsked();
    void passwordWorkDoesNotHoldUpOthers();
    void peerThatNeverReadsIsCut();
    void changeOfACutPeerStillReachesOthers();
    void largeOperationDoesNotHoldUpOthers();

private:
    bool healthyClientIsServed();

    ServerProcess m_server;
    Token m_token;
    // Connected and logged in afresh for each test, as idle ones are cut.
    std::unique_ptr<ApiTestClient> m_healthy;
};

// Builds a wire frame as a 4-byte big-endian length and then the payload; for example, an 8-byte
// payload gets the prefix 00 00 00 08.
static QByteArray framed(const QByteArray &payload)
{
    QByteArray length(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(payload.size()), length.data());
    return length + payload;
}

void tst_ServerRobustness::initTestCase()
{
    // The short timeouts keep the idle, slow-sender and handshake tests within seconds. The frame
    // limit is what the "above frame limit" row of badInput must exceed.
    m_server.setConfig({QStringLiteral("idle_timeout_ms=1500"), QStringLiteral("frame_timeout_ms=1000"),
                        QStringLiteral("handshake_timeout_ms=1000"), QStringLiteral("max_frame_bytes=65536")});
    QVERIFY(m_server.start());
    ApiTestClient client;
    QVERIFY(client.connectTo(m_server.apiPort(), m_server.caPem()));
    const std::optional<Token> token = client.signUp("steady");
    QVERIFY(token);
    m_token = *token;
}

void tst_ServerRobustness::init()
{
    // Renewed for each test because the 1500 ms idle timeout would have cut a client kept from an
    // earlier test.
    m_healthy = std::make_unique<ApiTestClient>();
    QVERIFY(m_healthy->connectTo(m_server.apiPort(), m_server.caPem()));
    QCOMPARE(m_healthy->login(m_token), AccountLoginResponse::SUCCESS);
}

void tst_ServerRobustness::cleanupTestCase()
{
    QVERIFY(m_server.stop());
}

bool tst_ServerRobustness::healthyClientIsServed()
{
    PingRequest ping;
    ping.set_msg("");
    // Both a ping and an authenticated tree request must succeed, so the check proves the session
    // works, not only that the socket is open.
    return m_healthy->call<PingResponse>(Packet::PING_REQUEST, ping).has_value()
        && m_healthy->tree(0).error() == FileTreeResponse::SUCCESS;
}

void tst_ServerRobustness::badInput_data()
{
    QTest::addColumn<QByteArray>("bytes");

    // Each row must make the server close this connection within 5 s. Rows that stall, such as the
    // truncated frame, rely on frame_timeout_ms, not on a parse error.
    QTest::newRow("length 0x7FFFFFFF") << QByteArray::fromHex("7fffffff") + "abc";
    QTest::newRow("length with top bit") << QByteArray::fromHex("ffffffff");
    QTest::newRow("zero length") << QByteArray::fromHex("00000000");
    QTest::newRow("above frame limit") << QByteArray::fromHex("00010001");
    QTest::newRow("garbage packet") << framed(QByteArray::fromHex("ffffffffff"));
    QTest::newRow("unknown type 19") << framed(QByteArray::fromHex("0813180022020a00"));
    QTest::newRow("response type") << framed(QByteArray::fromHex("0802180022020800"));
    QTest::newRow("event type") << framed(QByteArray::fromHex("08001800"));
    QTest::newRow("type missing") << framed(QByteArray::fromHex("1805"));
    QTest::newRow("truncated frame") << QByteArray::fromHex("00000010") + "abc";
    QTest::newRow("good ping, then garbage") << framed(QByteArray::fromHex("08111800 22020a00")) + framed("zz");
}

void tst_ServerRobustness::badInput()
{
    QFETCH(QByteArray, bytes);

    // Checked before as well as after, so a failure afterwards is pinned on the bad peer rather
    // than on earlier state.
    QVERIFY(healthyClientIsServed());
    ApiTestClient bad;
    QVERIFY(bad.connectTo(m_server.apiPort(), m_server.caPem()));
    bad.sendRaw(bytes);
    QVERIFY(bad.waitForClose(5000));
    QVERIFY(healthyClientIsServed());
}

void tst_ServerRobustness::unreadableBodyIsAnsweredWithTheNextType_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("body");

    const QList<Packet::Type> requests = {Packet::VERSION_REQUEST, Packet::ACCOUNT_TOKEN_REQUEST,
                                          Packet::ACCOUNT_LOGIN_REQUEST, Packet::ACCOUNT_CREATE_REQUEST,
                                          Packet::FILE_OPERATE_REQUEST, Packet::FILE_TREE_REQUEST,
                                          Packet::GENERATE_PUBLIC_URL_REQUEST, Packet::ACCOUNT_INFO_REQUEST,
                                          Packet::PING_REQUEST};
    for (const Packet::Type type : requests) {
        const std::string name = Packet::Type_Name(type);
        // Each request type gets two rows, an empty body and a cut one, named after the enum so a
        // failure names the type.
        QTest::newRow((name + ", empty body").c_str()) << int(type) << QByteArray();
        // A field tag whose value never comes.
        QTest::newRow((name + ", cut body").c_str()) << int(type) << QByteArray::fromHex("08");
    }
}

// The client waits for the answer of each request, so even one it cannot
// have meant gets it, with its own sequence number, and the connection stays.
void tst_ServerRobustness::unreadableBodyIsAnsweredWithTheNextType()
{
    QFETCH(int, type);
    QFETCH(QByteArray, body);

    const qint64 seq = m_healthy->sendBody(Packet::Type(type), body);
    // Expects the answer as the request's enum value plus one, with the same seq. This relies on
    // each response type directly following its request in Packet::Type.
    QVERIFY(m_healthy->waitFor(Packet::Type(type + 1), seq));
    PingRequest ping;
    ping.set_msg("");
    QVERIFY(m_healthy->call<PingResponse>(Packet::PING_REQUEST, ping));
}

void tst_ServerRobustness::pipelinedRequestsAnsweredInOrder()
{
    ApiTestClient client;
    QVERIFY(client.connectTo(m_server.apiPort(), m_server.caPem()));
    // The exact bytes of the client's first ping, 50 times in one write.
    QByteArray burst;
    for (int seq = 0; seq < 50; ++seq) {
        Packet packet;
        packet.set_type(Packet::PING_REQUEST);
        packet.set_seq(seq);
        packet.set_message_body(std::string("\x0a\x00", 2));
        burst += framed(QByteArray::fromStdString(packet.SerializeAsString()));
    }
    // Pins the first frame to the same literal used by slowSenderIsCut and handshakeMustHappen, so
    // those tests send exactly what a real client sends.
    QCOMPARE(burst.left(12), QByteArray::fromHex("000000080811180022020a00"));
    client.sendRaw(burst);
    // Waiting by seq in ascending order fails if any answer is missing or carries the wrong
    // sequence number.
    for (int seq = 0; seq < 50; ++seq)
        QVERIFY2(client.waitFor(Packet::PING_RESPONSE, seq), QByteArray::number(seq).constData());
}

void tst_ServerRobustness::slowSenderIsCut()
{
    ApiTestClient slow;
    QVERIFY(slow.connectTo(m_server.apiPort(), m_server.caPem()));
    const QByteArray ping = QByteArray::fromHex("000000080811180022020a00");
    bool closed = false;
    // One byte every 400 ms against the 1000 ms frame timeout: the server should cut the
    // connection after about three of the twelve bytes, and the loop stops at the first close.
    for (qsizetype i = 0; i < ping.size() && !closed; ++i) {
        slow.sendRaw(ping.mid(i, 1));
        closed = slow.waitForClose(400);
    }
    QVERIFY(closed);
    QVERIFY(healthyClientIsServed());
}

void tst_ServerRobustness::idleConnectionIsClosedPingingOneStays()
{
    ApiTestClient silent;
    ApiTestClient pinging;
    QVERIFY(silent.connectTo(m_server.apiPort(), m_server.caPem()));
    QVERIFY(pinging.connectTo(m_server.apiPort(), m_server.caPem()));
    PingRequest ping;
    ping.set_msg("");
    // Eight pings 400 ms apart span about 3.2 s, more than twice the 1500 ms idle timeout, so the
    // silent client must be cut while this one never stays idle long enough.
    for (int i = 0; i < 8; ++i) {
        QVERIFY(pinging.call<PingResponse>(Packet::PING_REQUEST, ping));
        QTest::qWait(400);
    }
    QVERIFY(silent.waitForClose(3000));
    QVERIFY(pinging.isConnected());
}

void tst_ServerRobustness::handshakeMustHappen_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("silent") << QByteArray();
    QTest::newRow("plain frames on the TLS port") << QByteArray::fromHex("000000080811180022020a00");
}

void tst_ServerRobustness::handshakeMustHappen()
{
    QFETCH(QByteArray, bytes);
    // A raw TCP socket with no TLS. Silence must hit the 1000 ms handshake timeout, and plain
    // frames must fail the handshake; either way the server closes the socket.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_server.apiPort());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(bytes);
    QVERIFY(socket.waitForDisconnected(5000));
    QVERIFY(healthyClientIsServed());
}

void tst_ServerRobustness::plainPortOnlyWhenAsked()
{
    // Zero here means the shared server, started without --plain, opened no plain port.
    QCOMPARE(m_server.plainPort(), quint16(0));
    ServerProcess withPlain;
    QVERIFY(withPlain.start({QStringLiteral("--plain")}));
    QVERIFY(withPlain.plainPort() != 0);
    ApiTestClient plain;
    QVERIFY(plain.connectTo(withPlain.plainPort(), {}));
    QVERIFY(plain.signUp("plainer"));
    QCOMPARE(plain.tree(0).error(), FileTreeResponse::SUCCESS);
    ApiTestClient tls;
    // The TLS port keeps working beside the plain one.
    QVERIFY(tls.connectTo(withPlain.apiPort(), withPlain.caPem()));
    QVERIFY(withPlain.stop());
}

void tst_ServerRobustness::passwordWorkDoesNotHoldUpOthers()
{
    ServerProcess server;
    // Without the login back-off, so the guesses cost hash work alone.
    server.setConfig({QStringLiteral("password_iterations=200000"), QStringLiteral("login_backoff_start_ms=0")});
    QVERIFY(server.start());
    ApiTestClient guesser;
    ApiTestClient other;
    QVERIFY(guesser.connectTo(server.apiPort(), server.caPem()));
    QVERIFY(other.connectTo(server.apiPort(), server.caPem()));
    QCOMPARE(guesser.createAccount("target", "target@example.com", "right-pw"), AccountCreateResponse::SUCCESS);

    // A burst of password guesses, each a full slow hash, answered in order.
    AccountTokenRequest guess;
    guess.set_account_name("target");
    guess.set_password("wrong-pw");
    guess.set_resource("desk");
    constexpr int kGuesses = 20;
    qint64 last = -1;
    // All guesses go out without waiting; send returns each seq, and last keeps the final one.
    for (int i = 0; i < kGuesses; ++i)
        last = guesser.send(Packet::ACCOUNT_TOKEN_REQUEST, guess);
    PingRequest ping;
    ping.set_msg("");
    QVERIFY(other.call<PingResponse>(Packet::PING_REQUEST, ping));
    // Long enough to read what has arrived, far shorter than twenty hashes.
    QVERIFY2(!guesser.waitFor(Packet::ACCOUNT_TOKEN_RESPONSE, last, 200), "the ping waited for every guess");
    // Assumes the twenty guesses got consecutive seqs ending at last; every one must still be
    // answered, within a generous 30 s.
    for (qint64 seq = last - kGuesses + 1; seq <= last; ++seq)
        QVERIFY(guesser.waitFor(Packet::ACCOUNT_TOKEN_RESPONSE, seq, 30000));
    QVERIFY(server.stop());
}

void tst_ServerRobustness::peerThatNeverReadsIsCut()
{
    ServerProcess server;
    server.setConfig({QStringLiteral("max_write_buffer_bytes=65536")});
    QVERIFY(server.start());
    ApiTestClient hog;
    QVERIFY(hog.connectTo(server.apiPort(), server.caPem()));
    QVERIFY(hog.signUp("hoggish"));
    for (int i = 0; i < 40; ++i)
        QCOMPARE(hog.operate(ApiTestClient::object("/" + QByteArray(200, 'a' + i % 26) + QByteArray::number(i), true)).error(),
                 FileOperationResult::SUCCESS);

    // Each answer is about 10 KB; far more than the socket buffers hold.
    hog.stopReading();
    FileTreeRequest request;
    request.set_pathname("/");
    request.set_revision(0);
    // At about 10 KB per answer, 3000 requests queue roughly 30 MB against the 64 KB write-buffer
    // limit set above.
    for (int i = 0; i < 3000; ++i)
        hog.send(Packet::FILE_TREE_REQUEST, request);
    // Waits up to 20 s for the server to log the cut, since the buffer only fills as the answers
    // are produced.
    QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("too many unsent bytes"), 20000);

    ApiTestClient other;
    // A new connection after the cut shows the server itself is still serving.
    QVERIFY(other.connectTo(server.apiPort(), server.caPem()));
    PingRequest ping;
    ping.set_msg("");
    QVERIFY(other.call<PingResponse>(Packet::PING_REQUEST, ping));
    QVERIFY(server.stop());
}

void tst_ServerRobustness::changeOfACutPeerStillReachesOthers()
{
    ServerProcess server;
    server.setConfig({QStringLiteral("max_write_buffer_bytes=4096")});
    QVERIFY(server.start());
    ApiTestClient maker;
    ApiTestClient watcher;
    QVERIFY(maker.connectTo(server.apiPort(), server.caPem()));
    QVERIFY(watcher.connectTo(server.apiPort(), server.caPem()));
    const std::optional<Token> token = maker.signUp("cutmaker");
    QVERIFY(token);
    QCOMPARE(watcher.login(*token), AccountLoginResponse::SUCCESS);

    // The answer repeats the path, so it alone passes the unsent-bytes limit
    // and the maker is cut right after its change is stored.
    QByteArray path;
    // Sixteen segments of 255 bytes each, '/' plus 254 letters, make a 4080-byte path, which is
    // near the 4096-byte limit before the answer adds anything.
    for (int i = 0; i < 16; ++i)
        path += '/' + QByteArray(254, char('a' + i));
    maker.send(Packet::FILE_OPERATE_REQUEST, [&] {
        FileOperationRequest request;
        *request.add_file_object() = ApiTestClient::object(path, true);
        return request;
    }());
    QVERIFY(maker.waitForClose());
    QTRY_VERIFY(server.log().contains("too many unsent bytes"));
    // The event must reach the other session of the same account although the maker's connection
    // was already closed.
    const std::optional<Packet> event = watcher.waitFor(Packet::FILE_EVENT);
    QVERIFY(event);
    FileEvent body;
    QVERIFY(body.ParseFromString(event->message_body()));
    // The folder and the fifteen folders above it.
    QCOMPARE(body.revision(), 16);
    QVERIFY(server.stop());
}

// One account's thousand-item operation runs while another account pings:
// requests are served by a pool, so the pings do not wait for it.
void tst_ServerRobustness::largeOperationDoesNotHoldUpOthers()
{
    ServerProcess server;
    QVERIFY(server.start());
    ApiTestClient busy;
    ApiTestClient pinger;
    QVERIFY(busy.connectTo(server.apiPort(), server.caPem()));
    QVERIFY(pinger.connectTo(server.apiPort(), server.caPem()));
    QVERIFY(busy.signUp("bulkuser"));
    QVERIFY(pinger.signUp("pinguser"));

    FileOperationRequest request;
    // Each item names the empty content by its SHA-1 hex with size 0, so digest and size agree.
    const QByteArray empty = QCryptographicHash::hash({}, QCryptographicHash::Sha1).toHex();
    for (int i = 0; i < 1000; ++i)
        *request.add_file_object() = ApiTestClient::object("/bulk/f" + QByteArray::number(i), false, empty, 0);
    const qint64 seq = busy.send(Packet::FILE_OPERATE_REQUEST, request);

    PingRequest ping;
    ping.set_msg("");
    QList<qint64> latencies;
    QElapsedTimer whole;
    whole.start();
    // Bounded in count and time; ends when the operation's answer is there.
    while (latencies.size() < 400 && whole.elapsed() < 60000) {
        QElapsedTimer one;
        one.start();
        QVERIFY(pinger.call<PingResponse>(Packet::PING_REQUEST, ping));
        latencies.append(one.elapsed());
        // A 5 ms poll after each ping, so the loop ends soon after the operation's answer arrives.
        if (busy.waitFor(Packet::FILE_OPERATE_RESPONSE, seq, 5))
            break;
    }
    // Fewer than three samples would make the median and worst figures meaningless.
    QVERIFY2(latencies.size() >= 3, "the operation ended before the pings could overlap it");
    std::sort(latencies.begin(), latencies.end());
    // Middle of the sorted list; for example, 7 samples take index 3.
    const qint64 median = latencies.at(latencies.size() / 2);
    const qint64 worst = latencies.last();
    // A ping beside the operation costs a thread hop and a token lookup, well
    // under a millisecond; 100 ms is the bar for the typical one. The worst
    // gets a second, still less than the operation alone takes, because a
    // loaded build machine can stall any process for a while.
    QVERIFY2(median < 100, qPrintable(QStringLiteral("median ping %1 ms").arg(median)));
    QVERIFY2(worst < 1000, qPrintable(QStringLiteral("worst ping %1 ms").arg(worst)));
    QVERIFY(server.stop());
}

QTEST_GUILESS_MAIN(tst_ServerRobustness)
#include "tst_ServerRobustness.moc"
