#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

#include "ApiTestClient.h"
#include "DataPortClient.h"
#include "ServerProcess.h"
#include "SilentCrowd.h"

// The listeners under abandoned, failed, silent and greedy peers: whatever
// they do, a new client still gets in and is answered.
class tst_ServerListener : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void newClientGetsInAfterAbandonedHandshakes_data();
    void newClientGetsInAfterAbandonedHandshakes();
    void anonymousPeerThatNeverReadsIsCut_data();
    void anonymousPeerThatNeverReadsIsCut();
    void oneAddressCannotTakeEverySlot_data();
    void oneAddressCannotTakeEverySlot();
    void silentCrowdOfOwnAddressGivesWay_data();
    void silentCrowdOfOwnAddressGivesWay();

private:
    // Connects from 127.0.0.1 and pings; the time that took, or -1.
    qint64 connectAndPing(ServerProcess &server);

    ServerProcess m_server;
};

using Sockets = std::vector<std::unique_ptr<QTcpSocket>>;

static QHostAddress loopback(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

// Waits, serving events, until every socket is gone or the time is up.
static bool allClosed(const Sockets &sockets, int timeoutMs)
{
    const auto closed = [&] {
        for (const auto &socket : sockets) {
            if (socket->state() != QAbstractSocket::UnconnectedState)
                return false;
        }
        return true;
    };
    QElapsedTimer timer;
    timer.start();
    while (!closed() && timer.elapsed() < timeoutMs)
        QTest::qWait(20);
    return closed();
}

void tst_ServerListener::initTestCase()
{
    m_server.setConfig({QStringLiteral("max_handshakes=32"), QStringLiteral("max_handshakes_per_address=8"),
                        QStringLiteral("max_connections_per_address=40")});
    QVERIFY(m_server.start());
}

void tst_ServerListener::cleanupTestCase()
{
    QVERIFY(m_server.stop());
}

qint64 tst_ServerListener::connectAndPing(ServerProcess &server)
{
    QElapsedTimer timer;
    timer.start();
    ApiTestClient client;
    if (!client.connectTo(server.apiPort(), server.caPem()))
        return -1;
    PingRequest ping;
    ping.set_msg("");
    if (!client.call<PingResponse>(Packet::PING_REQUEST, ping))
        return -1;
    return timer.elapsed();
}

void tst_ServerListener::newClientGetsInAfterAbandonedHandshakes_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("addresses");
    QTest::addColumn<int>("limitMs");

    // Rows run in order against one service, so each also finds what the
    // earlier ones left behind. One second is the bar for a new client; a loopback
    // handshake takes milliseconds, so it is a wide margin on a loaded host.
    QTest::newRow("30 closed without a byte") << QByteArray("closed") << 30 << 1 << 1000;
    QTest::newRow("100 closed without a byte") << QByteArray("closed") << 100 << 1 << 1000;
    QTest::newRow("40 with the wrong CA") << QByteArray("wrong ca") << 40 << 1 << 1000;
    QTest::newRow("30 silent from other addresses") << QByteArray("silent") << 30 << 4 << 1000;
    // More silent peers than handshake slots: silent peers wait in the
    // queue without a handshake, so the newcomer's starts at once; the bar
    // is the client's own 5 s connect limit with room to spare.
    QTest::newRow("100 silent, more than the slots") << QByteArray("silent") << 100 << 20 << 2500;
    // Addresses 0: the silent peers share the new client's own address and
    // outnumber its handshake slots.
    QTest::newRow("30 silent from the client's own address") << QByteArray("silent") << 30 << 0 << 2500;
}

void tst_ServerListener::newClientGetsInAfterAbandonedHandshakes()
{
    QFETCH(QByteArray, kind);
    QFETCH(int, count);
    QFETCH(int, addresses);
    QFETCH(int, limitMs);

    Sockets peers;
    for (int i = 0; i < count; ++i) {
        if (kind == "wrong ca") {
            auto socket = std::make_unique<QSslSocket>();
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            // Trusts nothing, so it gives up on the server's certificate.
            config.setCaCertificates({});
            config.setPeerVerifyMode(QSslSocket::VerifyPeer);
            socket->setSslConfiguration(config);
            socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server.apiPort(), QStringLiteral("localhost"));
            peers.push_back(std::move(socket));
            continue;
        }
        auto socket = std::make_unique<QTcpSocket>();
        QVERIFY(socket->bind(addresses == 0 ? loopback(1) : loopback(2 + i % addresses)));
        socket->connectToHost(QStringLiteral("127.0.0.1"), m_server.apiPort());
        peers.push_back(std::move(socket));
    }
    for (const auto &peer : peers) {
        if (peer->state() != QAbstractSocket::UnconnectedState)
            peer->waitForConnected(5000);
    }
    if (kind == "closed") {
        for (const auto &peer : peers)
            peer->abort();
    } else if (kind == "wrong ca") {
        QVERIFY(allClosed(peers, 10000));
    }

    const qint64 elapsed = connectAndPing(m_server);
    QVERIFY2(elapsed >= 0, "a new client was not served");
    QVERIFY2(elapsed < limitMs, qPrintable(QStringLiteral("connect and ping took %1 ms").arg(elapsed)));
    // And again once the silent ones have been cut by the handshake timeout,
    // or at once when they leave by themselves.
    if (kind == "silent" && addresses == 0) {
        for (const auto &peer : peers)
            peer->abort();
        const qint64 after = connectAndPing(m_server);
        QVERIFY2(after >= 0 && after < 1000, qPrintable(QStringLiteral("after they left: %1 ms").arg(after)));
    } else if (kind == "silent") {
        QVERIFY(allClosed(peers, 15000));
    }
    QVERIFY(connectAndPing(m_server) >= 0);
}

void tst_ServerListener::anonymousPeerThatNeverReadsIsCut_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("tls") << true;
    QTest::newRow("plain") << false;
}

// Pings need no login; each answer echoes up to the anonymous limit, and
// whatever waits for a peer that never reads counts, encrypted or not.
void tst_ServerListener::anonymousPeerThatNeverReadsIsCut()
{
    QFETCH(bool, tls);

    ServerProcess server;
    server.setConfig({QStringLiteral("max_write_buffer_bytes=262144")});
    QVERIFY(server.start({QStringLiteral("--plain")}));
    ApiTestClient hog;
    QVERIFY(hog.connectTo(tls ? server.apiPort() : server.plainPort(), tls ? server.caPem() : QByteArray()));
    hog.stopReading();
    PingRequest ping;
    ping.set_msg(std::string(1024, 'p'));
    // About 40 MB of answers: far beyond the socket buffers of both ends.
    for (int i = 0; i < 40000 && hog.isConnected(); ++i)
        hog.send(Packet::PING_REQUEST, ping);
    QTRY_VERIFY_WITH_TIMEOUT(server.log().contains("too many unsent bytes"), 20000);
    QVERIFY(connectAndPing(server) >= 0);

    // A longer echo than the limit is not answered at all before a login.
    ApiTestClient greedy;
    QVERIFY(greedy.connectTo(server.apiPort(), server.caPem()));
    ping.set_msg(std::string(1025, 'p'));
    greedy.send(Packet::PING_REQUEST, ping);
    QVERIFY(greedy.waitForClose());
    QVERIFY(server.stop());
}

void tst_ServerListener::oneAddressCannotTakeEverySlot_data()
{
    QTest::addColumn<QByteArray>("port");
    QTest::newRow("api") << QByteArray("api");
    QTest::newRow("data") << QByteArray("data");
    QTest::newRow("web") << QByteArray("web");
}

void tst_ServerListener::oneAddressCannotTakeEverySlot()
{
    QFETCH(QByteArray, port);

    ServerProcess server;
    server.setConfig({QStringLiteral("max_connections=20"), QStringLiteral("max_connections_per_address=5"),
                      QStringLiteral("data_max_connections=20"), QStringLiteral("data_max_connections_per_address=5"),
                      QStringLiteral("web_max_connections=20"), QStringLiteral("web_max_connections_per_address=5")});
    QVERIFY(server.start());
    const quint16 number = port == "api" ? server.apiPort() : port == "data" ? server.dataPort() : server.webPort();

    // Silent connections from one address: five are held, the rest closed at once.
    Sockets greedy;
    for (int i = 0; i < 12; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QVERIFY(socket->bind(loopback(9)));
        socket->connectToHost(QStringLiteral("127.0.0.1"), number);
        QVERIFY(socket->waitForConnected(5000));
        greedy.push_back(std::move(socket));
    }
    QElapsedTimer timer;
    timer.start();
    int open = 12;
    while (timer.elapsed() < 5000 && open > 5) {
        QTest::qWait(50);
        open = int(std::count_if(greedy.begin(), greedy.end(), [](const auto &socket) {
            return socket->state() != QAbstractSocket::UnconnectedState;
        }));
    }
    QCOMPARE(open, 5);

    // Another address is served all the same.
    if (port == "api") {
        QVERIFY(connectAndPing(server) >= 0);
    } else if (port == "data") {
        QTcpSocket download;
        download.connectToHost(QStringLiteral("127.0.0.1"), number);
        QVERIFY(download.waitForConnected(5000));
        // A download with a token nobody holds: refused, but answered.
        QByteArray request = QByteArray::fromHex("0000000000000071") + '\x02' + QByteArray(64, 'x')
                             + QByteArray(8, '\0') + QByteArray(40, 'a');
        download.write(request);
        QVERIFY(download.waitForReadyRead(5000));
        QCOMPARE(download.read(9), QByteArray::fromHex("000000000000000102"));
    } else {
        QTcpSocket web;
        web.connectToHost(QStringLiteral("127.0.0.1"), number);
        QVERIFY(web.waitForConnected(5000));
        web.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY(web.waitForReadyRead(5000));
        QVERIFY(web.readLine().startsWith("HTTP/1.1 200"));
    }
    // The address's own slot comes back when one of its connections ends.
    greedy.clear();
    QTRY_VERIFY_WITH_TIMEOUT([&] {
        QTcpSocket again;
        again.bind(loopback(9));
        again.connectToHost(QStringLiteral("127.0.0.1"), number);
        return again.waitForConnected(2000) && !again.waitForDisconnected(300);
    }(), 5000);
    QVERIFY(server.stop());
}

void tst_ServerListener::silentCrowdOfOwnAddressGivesWay_data()
{
    QTest::addColumn<QByteArray>("port");
    QTest::newRow("api") << QByteArray("api");
    QTest::newRow("plain api") << QByteArray("plain");
    QTest::newRow("data") << QByteArray("data");
    QTest::newRow("web") << QByteArray("web");
}

namespace {

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System).size());
}

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

// Far more silent connections than an address may hold, reopened as fast as
// they are closed, from the client's own address: the client still gets in
// at once, since a connection that speaks takes the place of a silent one,
// and the service holds no more than the address's share meanwhile.
void tst_ServerListener::silentCrowdOfOwnAddressGivesWay()
{
    QFETCH(QByteArray, port);

    ServerProcess server;
    // The data port keeps a thread, with a descriptor of its own, for each
    // connection it has served at once, up to this many.
    const int dataThreads = 64;
    server.setConfig({QStringLiteral("data_max_connections=%1").arg(dataThreads)});
    QVERIFY(server.start({QStringLiteral("--plain")}));
    const qint64 pid = server.process().processId();
    std::optional<Token> token;
    QByteArray sha1;
    const QByteArray content = "served through the crowd";
    {
        ApiTestClient setup;
        QVERIFY(setup.connectTo(server.apiPort(), server.caPem()));
        token = setup.signUp("crowded");
        QVERIFY(token);
        sha1 = server.storeContent("crowded", content);
        QCOMPARE(setup.operate(ApiTestClient::object("/c.txt", false, sha1, content.size())).error(),
                 FileOperationResult::SUCCESS);
    }
    const quint16 number = port == "api"    ? server.apiPort()
                           : port == "plain" ? server.plainPort()
                           : port == "data"  ? server.dataPort()
                                             : server.webPort();
    // What one address may hold on each port, by default.
    const int share = port == "data" ? 32 : port == "web" ? 16 : 64;
    const auto served = [&] {
        if (port == "api" || port == "plain") {
            ApiTestClient client;
            return client.connectTo(number, port == "api" ? server.caPem() : QByteArray())
                   && client.login(*token) == AccountLoginResponse::SUCCESS;
        }
        if (port == "data") {
            const DataPortClient::Download got = DataPortClient::download(
                number, QByteArray::fromStdString(token->token()), QByteArray::fromStdString(token->secret()), 0, sha1);
            return got.status == 0 && got.content == content;
        }
        QTcpSocket web;
        web.connectToHost(QStringLiteral("127.0.0.1"), number);
        if (!web.waitForConnected(2500))
            return false;
        web.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return web.waitForReadyRead(2500) && web.readLine().startsWith("HTTP/1.1 200");
    };
    // Measured once the port has served, so what its first use sets up is not counted.
    QVERIFY(served());
    QTest::qWait(200);
    const int descriptorsBefore = openDescriptors(pid);
    const qint64 memoryBefore = residentKiB(pid);
    const auto tellOnFailure = qScopeGuard([&] {
        if (QTest::currentTestFailed())
            qWarning("the service's log ends:\n%s", server.log().right(400000).constData());
    });

    SilentCrowd crowd(number, 200, 60000, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(crowd.closedByPeer() > 200, 10000);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The crowd turns over between attempts.
        QTest::qWait(300);
        QElapsedTimer timer;
        timer.start();
        // A connection whose first bytes had not reached the service when a
        // whole share of newcomers arrived is the oldest silent one and gives
        // way, as it should; on a loaded machine that can be the client's, and
        // the client then connects again, as any client does.
        int tries = 1;
        bool ok = served();
        while (!ok && timer.elapsed() < 2500) {
            ++tries;
            ok = served();
        }
        QVERIFY2(ok, qPrintable(QStringLiteral("attempt %1 not served in %2 ms (%3 tries)").arg(attempt).arg(timer.elapsed()).arg(tries)));
        QVERIFY2(timer.elapsed() < 2500, qPrintable(QStringLiteral("attempt %1 took %2 ms").arg(attempt).arg(timer.elapsed())));
        if (tries > 1)
            qInfo("attempt %d was served at try %d", attempt, tries);
        // Held within the address's share, with room for connections that are being closed.
        const int descriptors = openDescriptors(pid);
        QVERIFY2(descriptors <= descriptorsBefore + share + 32 + (port == "data" ? dataThreads : 0),
                 qPrintable(QStringLiteral("%1 descriptors, %2 before").arg(descriptors).arg(descriptorsBefore)));
        const qint64 memory = residentKiB(pid);
        QVERIFY2(memory < memoryBefore + 64 * 1024, qPrintable(QStringLiteral("%1 KiB, %2 before").arg(memory).arg(memoryBefore)));
    }
    // The crowd was really turned over, not just held.
    QVERIFY2(crowd.opens() > 400, qPrintable(QString::number(crowd.opens())));
    crowd.stop();
    QVERIFY(served());
    QVERIFY(server.stop());
}

QTEST_GUILESS_MAIN(tst_ServerListener)
#include "tst_ServerListener.moc"
