/*
 * Drives the process-wide KelvoClient against a local TestApiServer and checks several things: the
 * exact bytes the client writes, how it splits incoming bytes into frames, and how it connects,
 * fails, keeps alive and reconnects. Most tests connect through server.connectClient(), watch the
 * client's signals with QSignalSpy and poll with QTRY_* macros so the event loop keeps delivering
 * network data. A few tests feed bytes straight into processIncoming() with no socket at all.
 * ServiceGate sits between client and server when a test needs a middle hop that stalls, closes at
 * once or counts connections.
 */
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include "ChildScenario.h"
#include "ClientSettings.h"
#include "KelvoClient.h"
#include "ServiceGate.h"
#include "TestApiServer.h"
#include "TreeItem.h"

// The connection itself: bytes on the wire, sequence numbers, assembling
// frames, connecting and failing, the heartbeat and its watchdog, sends
// from other threads, sends that never wait for a stalled service, the
// pace of reconnections and the checks TLS must make. The first ping is
// watched in a process of its own, in which nothing has been sent yet.
class tst_Transport : public QObject
{
    Q_OBJECT

private slots:
    void firstPingOfTheProcess();
    void heartbeatDefaults();
    void requestFrames_data();
    void requestFrames();
    void sequenceContinuesAfterReconnection();
    void severalFramesInOneRead();
    void frameLargerThanOneRead();
    void framesAssembledAcrossReads_data();
    void framesAssembledAcrossReads();
    void frameLengthOutOfRange_data();
    void frameLengthOutOfRange();
    void failureReportedWhenTheConnectTimerFires();
    void connectAgainWhileTryingRestartsOnlyTheTimer();
    void lostConnectionReportedAtOnce();
    void watchdog_data();
    void watchdog();
    void watchdogDropsAPeerThatStoppedReading();
    void sendFromAnotherThread();
    void stalledHandshakeIsAFailedAttempt();
    void sendDoesNotWaitForTheNetwork_data();
    void sendDoesNotWaitForTheNetwork();
    void reconnectionsPaced_data();
    void reconnectionsPaced();
    void lostHealthyConnectionRetriedAtOnce();
    void tlsRefused_data();
    void tlsRefused();
    void cleanup();
};

namespace {

// Every test talks to this one shared instance, so any state one test leaves behind reaches the
// next unless cleanup() resets it.
KelvoClient *client()
{
    return KelvoClient::instance();
}

// QByteArray::fromHex skips characters that are not hex digits, so the spaced byte lists in the
// tables read as plain bytes.
QByteArray fromHex(const char *hex)
{
    return QByteArray::fromHex(hex);
}

// Builds one complete inbound frame carrying a FileEvent with the given revision. The tests tell
// frames apart by this revision, which eventReceived reports as its first argument.
QByteArray fileEvent(qint64 revision)
{
    FileEvent event;
    event.set_revision(revision);
    return TestApiServer::frame(Packet::FILE_EVENT, QByteArray::fromStdString(event.SerializeAsString()));
}

// Listening on port 0 lets the system pick a free local port, which is then closed again, leaving
// a port number with no listener behind it.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

void pointClientAtPort(QTemporaryDir &dir, quint16 port)
{
    const QString ini = dir.filePath(QStringLiteral("kelvoserver.ini"));
    QFile file(ini);
    file.open(QIODevice::WriteOnly);
    file.write(QStringLiteral("[config]\nip=127.0.0.1\napi_port=%1\n").arg(port).toUtf8());
    file.close();
    ClientSettings::setCurrent(ClientSettings::fromFile(ini));
    ClientSettings::fillServerHost();
}

} // namespace

// Runs in the child process started by firstPingOfTheProcess, so this ping is the first thing the
// client ever sends. It waits up to 10 seconds for the 12 bytes of the expected frame, then
// reports whatever arrived as spaced hex under the key wire. Exit code 2 means the client never
// connected.
static int firstPingChild()
{
    TestApiServer server;
    if (!server.connectClient())
        return 2;
    client()->sendPing();
    QElapsedTimer waited;
    waited.start();
    while (server.received().size() < 12 && waited.elapsed() < 10000)
        QTest::qWait(10);
    ChildScenario::report(QStringLiteral("wire"), QString::fromLatin1(server.received().toHex(' ')));
    return 0;
}

// The child must exit with 0, and its first ping must match these bytes exactly. They follow the
// layout built in requestFrames, with 00 as the sequence byte.
void tst_Transport::firstPingOfTheProcess()
{
    const ChildScenario::Result child = ChildScenario::run(QStringLiteral("first-ping"));
    QVERIFY2(child.finished && child.exitCode == 0, qPrintable(child.diagnostics));
    QCOMPARE(child.values.value(QStringLiteral("wire")), QStringLiteral("00 00 00 08 08 11 18 00 22 02 0a 00"));
}

// Checks both the constants and that the running client uses them. The second part holds only
// because cleanup() puts back the intervals other tests shorten.
void tst_Transport::heartbeatDefaults()
{
    QCOMPARE(KelvoClient::kHeartbeatRequestIntervalMs, 15000);
    QCOMPARE(KelvoClient::kHeartbeatResponseIntervalMs, 45000);
    QCOMPARE(client()->heartbeatRequestInterval(), 15000);
    QCOMPARE(client()->heartbeatResponseInterval(), 45000);
}

// Each row names which client call to make, the packet type it must carry and its exact body
// bytes; requestFrames builds the frame around the body. Every body is under 128 bytes, so its
// length fits the single byte given to it there.
void tst_Transport::requestFrames_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("version") << 0 << 1 << fromHex("08 80 82 04");
    QTest::newRow("token: name and password in GBK, resource in UTF-8")
        << 1 << 3 << fromHex("0a 04 d5 c5 c8 fd 12 04 c3 dc c2 eb 1a 06 e7 94 b5 e8 84 91");
    QTest::newRow("login") << 2 << 5 << fromHex("0a 0a 0a 03 74 6f 6b 12 03 73 65 63");
    QTest::newRow("create account: fields in number order") << 3 << 7 << fromHex("0a 03 65 40 78 12 01 70 1a 04 d5 c5 c8 fd");
    QTest::newRow("file tree") << 4 << 11 << fromHex("0a 05 2f 64 6f 63 73 10 05");
    QTest::newRow("file operation, one object")
        << 5 << 9
        << fromHex("0a 1b 0a 05 2f 64 6f 63 73 12 05 61 2e 74 78 74 18 00 22 03 41 42 43 28 03 30 07 38 00");
    QTest::newRow("public link, top level")
        << 6 << 13 << fromHex("0a 14 0a 01 2f 12 05 61 2e 74 78 74 18 01 22 00 28 00 30 00 38 00");
    QTest::newRow("account info: empty body, still present") << 7 << 15 << QByteArray();
    QTest::newRow("ping") << 8 << 17 << fromHex("0a 00");
}

void tst_Transport::requestFrames()
{
    QFETCH(int, request);
    QFETCH(int, type);
    QFETCH(QByteArray, body);

    TestApiServer server;
    QVERIFY(server.connectClient());

    // Both items are built for every row, but only the file operation and public link rows use
    // them.
    TreeItem file;
    file.setPath(QStringLiteral("/docs/a.txt"));
    file.setSha1(QStringLiteral("ABC"));
    file.setSize(3);
    file.setRevision(7);
    file.setMtime(1700000000);
    TreeItem folder;
    folder.setPath(QStringLiteral("/a.txt"));
    folder.setIsFolder(true);

    switch (request) {
    case 0: client()->sendVersionRequest(65792); break;
    case 1: client()->requestToken(QStringLiteral("张三"), QStringLiteral("密码"), QStringLiteral("电脑")); break;
    case 2: client()->login(QStringLiteral("tok"), QStringLiteral("sec")); break;
    case 3: client()->createAccount(QStringLiteral("张三"), QStringLiteral("e@x"), QStringLiteral("p")); break;
    case 4: client()->requestFileTree(QStringLiteral("/docs"), 5); break;
    case 5: client()->requestFileOperation(file); break;
    case 6: client()->requestPublicUrl(folder); break;
    case 7: client()->requestAccountInfo(); break;
    case 8: client()->sendPing(); break;
    }
    // Waits until the server has parsed one packet, so the raw bytes are complete before they are
    // compared. The sequence number is read from that packet because earlier tests in this process
    // have already used some.
    QTRY_COMPARE(server.packets().size(), 1);
    const qint64 seq = server.packets().first().seq();
    // Whatever ran before in this process, the number still fits the one byte the expected frame gives it.
    QVERIFY(seq >= 0 && seq < 128);

    // The packet bytes are 08, type, 18, sequence, 22, body length, then the body. For the ping
    // row with sequence 3 that gives 08 11 18 03 22 02 0a 00, eight bytes, so the prefix is 00 00
    // 00 08.
    QByteArray packet = fromHex("08") + char(type) + fromHex("18") + char(seq) + fromHex("22") + char(body.size()) + body;
    QByteArray expected(4, '\0');
    // The four-byte prefix is big-endian and counts only the packet bytes, not itself.
    qToBigEndian<quint32>(quint32(packet.size()), expected.data());
    expected += packet;
    QCOMPARE(server.received().toHex(' '), expected.toHex(' '));
}

// Two requests on the first connection take consecutive numbers. After the peer closes and a new
// server is connected, the next request must continue from the last number rather than start over.
void tst_Transport::sequenceContinuesAfterReconnection()
{
    TestApiServer first;
    QVERIFY(first.connectClient());
    client()->sendPing();
    client()->requestAccountInfo();
    QTRY_COMPARE(first.packets().size(), 2);
    const qint64 last = first.packets().last().seq();
    QCOMPARE(last, first.packets().first().seq() + 1);

    QSignalSpy events(client(), &KelvoClient::connectEvent);
    first.closePeer();
    // Waits until the client has seen the close, so the next connectClient starts from a
    // disconnected client.
    QTRY_VERIFY(events.count() > 0 && !client()->isConnected());

    TestApiServer second;
    QVERIFY(second.connectClient());
    client()->requestAccountInfo();
    QTRY_COMPARE(second.packets().size(), 1);
    QCOMPARE(second.packets().first().seq(), last + 1);
}

// Three frames arrive in one write, and each must produce its own eventReceived, in order.
void tst_Transport::severalFramesInOneRead()
{
    TestApiServer server;
    QVERIFY(server.connectClient());
    QSignalSpy events(client(), &KelvoClient::eventReceived);
    server.sendRaw(fileEvent(1) + fileEvent(2) + fileEvent(3));
    QTRY_COMPARE(events.count(), 3);
    QCOMPARE(events.at(0).at(0).toLongLong(), 1);
    QCOMPARE(events.at(1).at(0).toLongLong(), 2);
    QCOMPARE(events.at(2).at(0).toLongLong(), 3);
}

// Builds a tree response of over 1 MiB, so it cannot arrive in one socket read, and sends a small
// event right behind it in the same write.
void tst_Transport::frameLargerThanOneRead()
{
    TestApiServer server;
    QVERIFY(server.connectClient());
    constexpr int kItems = 30000;
    FileTreeResponse tree;
    tree.set_error(FileTreeResponse::SUCCESS);
    tree.set_pathname("/");
    tree.set_last_revision(kItems);
    for (int i = 0; i < kItems; ++i) {
        FileObject *o = tree.add_tree_items();
        o->set_pathname("/folder");
        o->set_filename("file-" + std::to_string(i));
        o->set_is_folder(false);
        o->set_sha1_checksum("da39a3ee5e6b4b0d3255bfef95601890afd80709");
        o->set_size(i);
        o->set_revision(i);
        o->set_is_deleted(false);
    }
    const QByteArray body = QByteArray::fromStdString(tree.SerializeAsString());
    QVERIFY(body.size() > 1024 * 1024);
    QSignalSpy trees(client(), &KelvoClient::fileTreeReceived);
    QSignalSpy events(client(), &KelvoClient::eventReceived);
    server.sendRaw(TestApiServer::frame(Packet::FILE_TREE_RESPONSE, body) + fileEvent(4));
    // The event follows the tree in the stream, so once it arrives the tree frame has also been
    // assembled and handled. The 20 seconds allow for parsing 30000 items.
    QTRY_COMPARE_WITH_TIMEOUT(events.count(), 1, 20000);
    QCOMPARE(trees.count(), 1);
    // The third signal argument carries the items. Each path joins the pathname and the filename,
    // so the last one is /folder/file-29999.
    const auto items = trees.first().at(2).value<QList<TreeItem>>();
    QCOMPARE(items.size(), kItems);
    QCOMPARE(items.last().path(), QStringLiteral("/folder/file-%1").arg(kItems - 1));
}

// cuts are cumulative end offsets into the 26-byte stream, and delivered is the total number of
// events expected after each piece. For cuts 19 and 26, the first piece holds all of frame one and
// six bytes of frame two, giving 1 event; the second piece completes frame two, giving 2.
void tst_Transport::framesAssembledAcrossReads_data()
{
    QTest::addColumn<QList<int>>("cuts");      // where the stream is cut into reads
    QTest::addColumn<QList<int>>("delivered"); // events after each read

    // Two frames of 13 bytes each (4 length bytes and 9 packet bytes).
    QTest::newRow("exactly the length prefix, then the rest") << QList<int>{4, 13} << QList<int>{0, 1};
    QTest::newRow("length prefix and one more byte") << QList<int>{5, 13} << QList<int>{0, 1};
    QTest::newRow("three pieces") << QList<int>{2, 9, 13} << QList<int>{0, 0, 1};
    QTest::newRow("a frame and a half, then the rest") << QList<int>{19, 26} << QList<int>{1, 2};
    QTest::newRow("one byte at a time")
        << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13} << QList<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    QTest::newRow("both frames in one read") << QList<int>{26} << QList<int>{2};
}

// Feeds the pieces straight into processIncoming without a socket and checks after each piece how
// many events have come out.
void tst_Transport::framesAssembledAcrossReads()
{
    QFETCH(QList<int>, cuts);
    QFETCH(QList<int>, delivered);

    const QByteArray stream = fileEvent(300) + fileEvent(301);
    QCOMPARE(stream.size(), 26);
    QSignalSpy events(client(), &KelvoClient::eventReceived);
    int from = 0;
    for (int i = 0; i < cuts.size(); ++i) {
        client()->processIncoming(stream.mid(from, cuts[i] - from));
        from = cuts[i];
        QCOMPARE(events.count(), delivered[i]);
    }
    QCOMPARE(events.first().first().toLongLong(), 300);
    if (events.count() > 1)
        QCOMPARE(events.at(1).first().toLongLong(), 301);
    // Leaves no bytes in the assembly buffer for the next row.
    client()->discardIncoming();
}

// Each row gives a four-byte length prefix and whether the client must drop the connection. The
// two limit rows put the largest accepted length at 0x04000000 bytes (64 MiB); one byte more
// closes the connection.
void tst_Transport::frameLengthOutOfRange_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<bool>("closes");

    QTest::newRow("top bit set") << fromHex("ff ff ff ff") << true;
    QTest::newRow("most negative") << fromHex("80 00 00 00") << true;
    QTest::newRow("one above the limit") << fromHex("04 00 00 01") << true;
    QTest::newRow("at the limit, waits for the rest") << fromHex("04 00 00 00") << false;
}

void tst_Transport::frameLengthOutOfRange()
{
    QFETCH(QByteArray, prefix);
    QFETCH(bool, closes);

    TestApiServer server;
    QVERIFY(server.connectClient());
    QSignalSpy connectEvents(client(), &KelvoClient::connectEvent);
    QSignalSpy events(client(), &KelvoClient::eventReceived);
    // An event frame follows the prefix, and in no row may it come out as an event.
    server.sendRaw(prefix + fileEvent(5));
    if (closes) {
        // A refused length must end the connection with exactly one connectEvent, and the server
        // must see its peer go.
        QTRY_VERIFY(connectEvents.count() == 1 && !client()->isConnected());
        QTRY_VERIFY(server.peerGone());
    } else {
        // The frame swallows what follows; a ping round trip shows the
        // connection is still up and still reading.
        client()->sendPing();
        QTRY_COMPARE(server.pingsReceived(), 1);
        QVERIFY(client()->isConnected());
        QCOMPARE(connectEvents.count(), 0);
    }
    QCOMPARE(events.count(), 0);
}

// Nothing listens on the port, yet the failure must come from the 400 ms connect timer. It may
// arrive no earlier than 360 ms (9/10 of the timer), and only once, which the extra 100 ms wait
// checks.
void tst_Transport::failureReportedWhenTheConnectTimerFires()
{
    constexpr int kTimeoutMs = 400;
    QTemporaryDir dir;
    pointClientAtPort(dir, closedPort());
    QSignalSpy events(client(), &KelvoClient::connectEvent);
    QElapsedTimer clock;
    clock.start();
    client()->connectToServer(kTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(events.count(), 1, kTimeoutMs + 5000);
    // Timers may fire a little early, never much.
    QVERIFY2(clock.elapsed() >= kTimeoutMs * 9 / 10, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!client()->isConnected());
    QTest::qWait(100);
    QCOMPARE(events.count(), 1);
}

// A second connectToServer at about 200 ms must not report a failure for the first attempt and
// must not open a second socket. The failure must come at least 360 ms after the second call, and
// the server must have queued exactly one connection.
void tst_Transport::connectAgainWhileTryingRestartsOnlyTheTimer()
{
    // A server that takes the connection and never answers the handshake.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    QTemporaryDir dir;
    pointClientAtPort(dir, silent.serverPort());

    constexpr int kTimeoutMs = 400;
    constexpr int kAgainAfterMs = 200;
    QSignalSpy events(client(), &KelvoClient::connectEvent);
    QElapsedTimer clock;
    clock.start();
    client()->connectToServer(kTimeoutMs);
    QTRY_VERIFY(silent.hasPendingConnections());
    // Tops the wait up to 200 ms from the first call, counting the time the connection took to
    // arrive.
    QTest::qWait(kAgainAfterMs - int(clock.elapsed()));
    QCOMPARE(events.count(), 0);
    client()->connectToServer(kTimeoutMs);
    const qint64 againAt = clock.elapsed();
    QTRY_COMPARE_WITH_TIMEOUT(events.count(), 1, kTimeoutMs + 5000);
    QVERIFY2(clock.elapsed() >= againAt + kTimeoutMs * 9 / 10, qPrintable(QString::number(clock.elapsed())));

    int connections = 0;
    // Counts and deletes every connection the server took; a second call that opened a new socket
    // would leave two here.
    while (silent.hasPendingConnections()) {
        delete silent.nextPendingConnection();
        ++connections;
    }
    QCOMPARE(connections, 1);
}

// A connection lost while a frame is half read must be reported within two seconds, not when some
// later timer fires.
void tst_Transport::lostConnectionReportedAtOnce()
{
    TestApiServer server;
    QVERIFY(server.connectClient());
    // A length prefix plus one byte of a frame that never completes, left sitting in the client's
    // buffer.
    client()->processIncoming(fromHex("00 00 00 20 08"));
    QSignalSpy events(client(), &KelvoClient::connectEvent);
    server.peer()->abort();
    QTRY_COMPARE_WITH_TIMEOUT(events.count(), 1, 2000);
    QVERIFY(!client()->isConnected());

    // The unfinished frame went with the connection.
    QSignalSpy fileEvents(client(), &KelvoClient::eventReceived);
    // These 13 bytes yield an event only if the buffer was emptied; if they were appended to the
    // earlier partial frame, they would be absorbed into it.
    client()->processIncoming(fileEvent(8));
    QCOMPARE(fileEvents.count(), 1);
    QCOMPARE(fileEvents.first().first().toLongLong(), 8);
}

// Rows set whether the server answers pings, whether it also sends other packets every 20 ms, and
// whether the watchdog must close the connection. Only answered pings keep the connection up.
void tst_Transport::watchdog_data()
{
    QTest::addColumn<bool>("answerPings");
    QTest::addColumn<bool>("otherTraffic");
    QTest::addColumn<bool>("closes");

    QTest::newRow("silent server") << false << false << true;
    QTest::newRow("answered pings keep it up") << true << false << false;
    QTest::newRow("other packets do not count") << false << true << true;
}

void tst_Transport::watchdog()
{
    QFETCH(bool, answerPings);
    QFETCH(bool, otherTraffic);
    QFETCH(bool, closes);

    // Pings every 100 ms and an 800 ms watchdog keep the test short; cleanup() restores the
    // defaults.
    constexpr int kPingMs = 100;
    constexpr int kWatchdogMs = 800;
    client()->setHeartbeatIntervalsForTesting(kPingMs, kWatchdogMs);
    TestApiServer server;
    server.setAnswerPings(answerPings);
    // Started before connecting: the watchdog runs from the connection event.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(server.connectClient());
    QSignalSpy events(client(), &KelvoClient::connectEvent);

    QTimer traffic;
    int sent = 0;
    // Sends at most 100 events, one every 20 ms, so the traffic lasts about two seconds, past the
    // point where the watchdog must fire.
    connect(&traffic, &QTimer::timeout, this, [&] {
        if (++sent <= 100)
            server.sendRaw(fileEvent(sent));
    });
    if (otherTraffic)
        traffic.start(20);

    if (closes) {
        // The close must come at least 720 ms (9/10 of the watchdog) after the clock started, and
        // at least two pings must have gone out first.
        QTRY_VERIFY_WITH_TIMEOUT(server.peerGone(), 5000);
        QVERIFY(clock.elapsed() >= kWatchdogMs * 9 / 10);
        QTRY_VERIFY(events.count() >= 1);
        QVERIFY(!client()->isConnected());
        QVERIFY(server.pingsReceived() >= 2);
    } else {
        // Waits three watchdog periods, 2400 ms, during which the link must stay up and at least
        // five pings must be sent.
        QTest::qWait(3 * kWatchdogMs);
        QVERIFY(client()->isConnected());
        QVERIFY(!server.peerGone());
        QCOMPARE(events.count(), 0);
        QVERIFY(server.pingsReceived() >= 5);
    }
    // Shows the other traffic really flowed before the close, so the close cannot be put down to a
    // lack of packets.
    if (otherTraffic)
        QVERIFY(sent > 5);
}

// With the gate stalled, nothing takes the client's bytes, so a 32 MiB send cannot complete. The
// watchdog must still end the connection within its period plus three seconds.
void tst_Transport::watchdogDropsAPeerThatStoppedReading()
{
    constexpr int kPingMs = 100;
    constexpr int kWatchdogMs = 800;
    client()->setHeartbeatIntervalsForTesting(kPingMs, kWatchdogMs);
    TestApiServer server;
    // The gate stands between client and server, so the test can later stop it from passing bytes
    // without closing anything.
    ServiceGate gate(server.port());
    QVERIFY(gate.start());
    server.pointClientHere(gate.port());
    QSignalSpy events(client(), &KelvoClient::connectEvent);
    client()->connectToServer(5000);
    QTRY_VERIFY_WITH_TIMEOUT(events.count() == 1 && client()->isConnected(), 10000);
    // Clears the connect event so that only the drop is counted.
    events.clear();
    // A stopped service: bytes waiting to go out that nothing takes.
    gate.setMode(ServiceGate::Mode::Stall);
    Packet large;
    large.set_type(Packet::FILE_OPERATE_REQUEST);
    large.set_message_body(std::string(32 * 1024 * 1024, 'x'));
    client()->sendPacket(&large);
    // Dropped when the watchdog fires, not once the write has waited its 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(events.count() >= 1, kWatchdogMs + 3000);
    QVERIFY(!client()->isConnected());
}

// requestFileOperation called on a worker thread must return the next sequence number. The packet
// must then reach the server carrying that number and its type.
void tst_Transport::sendFromAnotherThread()
{
    TestApiServer server;
    QVERIFY(server.connectClient());
    client()->sendPing();
    QTRY_COMPARE(server.packets().size(), 1);
    const qint64 before = server.packets().first().seq();

    TreeItem item;
    item.setPath(QStringLiteral("/w.txt"));
    qint64 seq = -1;
    bool sawOwnThread = false;
    QThread *worker = QThread::create([&] {
        sawOwnThread = QThread::currentThread() != client()->thread();
        seq = client()->requestFileOperation(item);
    });
    worker->start();
    // Polling with QTRY_VERIFY instead of blocking in wait() keeps this thread's event loop
    // turning while the worker runs.
    QTRY_VERIFY(worker->isFinished());
    delete worker;
    QVERIFY(sawOwnThread);
    QCOMPARE(seq, before + 1);
    QTRY_COMPARE(server.packets().size(), 2);
    QCOMPARE(server.packets().last().seq(), seq);
    QCOMPARE(int(server.packets().last().type()), int(Packet::FILE_OPERATE_REQUEST));
}

// The TCP connection is accepted but no TLS handshake follows. The client must not count itself
// connected, must report one failure once its 400 ms limit runs out, and must close the socket.
void tst_Transport::stalledHandshakeIsAFailedAttempt()
{
    // Takes the connection and never answers the handshake.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    QTemporaryDir dir;
    pointClientAtPort(dir, silent.serverPort());
    QSignalSpy events(client(), &KelvoClient::connectEvent);
    client()->connectToServer(400);
    QTRY_VERIFY(silent.hasPendingConnections());
    // The socket is a child of the server object, which deletes it when the test ends.
    QTcpSocket *taken = silent.nextPendingConnection();
    QVERIFY(!client()->isConnected());
    QTRY_COMPARE_WITH_TIMEOUT(events.count(), 1, 5000);
    QVERIFY(!client()->isConnected());
    // Given up, not kept as a connection that might still finish.
    QTRY_COMPARE_WITH_TIMEOUT(taken->state(), QAbstractSocket::UnconnectedState, 5000);
    // A further 200 ms shows that no second failure is reported for the same attempt.
    QTest::qWait(200);
    QCOMPARE(events.count(), 1);
}

// In both rows the client holds bytes it cannot hand on: in one the handshake never completes, in
// the other the gate stops taking bytes after the connection is up.
void tst_Transport::sendDoesNotWaitForTheNetwork_data()
{
    QTest::addColumn<bool>("stopsReading");
    QTest::newRow("handshake not finished") << false;
    QTest::newRow("service stopped reading") << true;
}

// Sending must return within a second even so. With the gate stalled, the failure must come no
// earlier than 900 ms, which is 9/10 of the 1000 ms write wait set here.
void tst_Transport::sendDoesNotWaitForTheNetwork()
{
    QFETCH(bool, stopsReading);
    constexpr int kWriteWaitMs = 1000;
    // Shortens how long a blocked write may wait; cleanup() puts the default back.
    client()->setWriteWaitForTesting(kWriteWaitMs);
    QTcpServer silent;
    TestApiServer server;
    ServiceGate gate(server.port());
    QVERIFY(gate.start());
    QTemporaryDir dir;
    QSignalSpy events(client(), &KelvoClient::connectEvent);
    if (stopsReading) {
        server.pointClientHere(gate.port());
        client()->connectToServer(5000);
        // Also waits for server.peer(), so the path through the gate reaches the server before the
        // gate stalls.
        QTRY_VERIFY_WITH_TIMEOUT(events.count() == 1 && client()->isConnected() && server.peer(), 10000);
        gate.setMode(ServiceGate::Mode::Stall);
    } else {
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        pointClientAtPort(dir, silent.serverPort());
        // This attempt has a 2000 ms limit, well inside the 8 seconds the test waits for the
        // failure.
        client()->connectToServer(2000);
        QTRY_VERIFY(silent.hasPendingConnections());
    }
    // Clears earlier connect events so that only the failure after the sends is counted.
    events.clear();

    // More than the buffers of both ends hold, then a ping behind it.
    Packet large;
    large.set_type(Packet::FILE_OPERATE_REQUEST);
    large.set_message_body(std::string(32 * 1024 * 1024, 'x'));
    QElapsedTimer clock;
    clock.start();
    client()->sendPacket(&large);
    client()->sendPing();
    client()->sendPing();
    // The three calls together must take under a second, so none of them may block on the full
    // socket.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

    // Either way the time limit still ends the connection, as a failure.
    QTRY_VERIFY_WITH_TIMEOUT(events.count() >= 1, 8000);
    QVERIFY(!client()->isConnected());
    if (stopsReading)
        QVERIFY2(clock.elapsed() >= kWriteWaitMs * 9 / 10, qPrintable(QString::number(clock.elapsed())));
}

// Two ways an attempt fails fast: the gate closes each connection at once, or it passes the
// connection on to a server whose certificate is not trusted.
void tst_Transport::reconnectionsPaced_data()
{
    QTest::addColumn<bool>("closesAtOnce");
    QTest::newRow("service closes at once") << true;
    QTest::newRow("certificate not trusted") << false;
}

// The handler below asks for a new attempt on every failure, as fast as failures come. The client
// must still start at most one attempt per 1000 ms period, so in 3.5 s the gate accepts three or
// four connections.
void tst_Transport::reconnectionsPaced()
{
    QFETCH(bool, closesAtOnce);
    constexpr int kPeriodMs = 1000;
    constexpr int kWatchedMs = 3500;
    client()->setReconnectPeriodForTesting(kPeriodMs);
    TestApiServer untrusted(TestApiServer::Certificate::UntrustedAuthority);
    ServiceGate gate(untrusted.port(), closesAtOnce ? ServiceGate::Mode::CloseAtOnce : ServiceGate::Mode::Pass);
    QVERIFY(gate.start());
    untrusted.pointClientHere(gate.port());

    // As the controller does: every failure asks for the next attempt.
    int failures = 0;
    const QMetaObject::Connection retry = connect(client(), &KelvoClient::connectEvent, this, [&] {
        if (!client()->isConnected()) {
            ++failures;
            client()->reconnectToServer(5000);
        }
    });
    client()->connectToServer(5000);
    QTest::qWait(kWatchedMs);
    // Removed before disconnectFromServer, so no event from the shutdown starts a further attempt.
    disconnect(retry);
    client()->disconnectFromServer();
    // Gives the shutdown time to settle before the counts are read.
    QTest::qWait(300);

    // One attempt per period: at 0, 1, 2 and 3 seconds, never a burst.
    QVERIFY2(gate.accepted() >= 3 && gate.accepted() <= 4, qPrintable(QString::number(gate.accepted())));
    QVERIFY(failures >= 3);
    // The server behind the gate must count no accepted connections in either row.
    QCOMPARE(untrusted.acceptedCount(), 0);
}

// Once a connection has lasted longer than one period, losing it must be retried at once: the new
// connection must be up within half a period, 500 ms.
void tst_Transport::lostHealthyConnectionRetriedAtOnce()
{
    constexpr int kPeriodMs = 1000;
    client()->setReconnectPeriodForTesting(kPeriodMs);
    TestApiServer server;
    QVERIFY(server.connectClient());
    // Lets the connection live past one 1000 ms period before it is lost.
    QTest::qWait(kPeriodMs + 100);
    const QMetaObject::Connection retry = connect(client(), &KelvoClient::connectEvent, this, [&] {
        if (!client()->isConnected())
            client()->reconnectToServer(5000);
    });
    QElapsedTimer clock;
    clock.start();
    server.peer()->abort();
    // An accepted count of 2 means the same server took the reconnection.
    QTRY_VERIFY_WITH_TIMEOUT(server.acceptedCount() == 2 && client()->isConnected(), 5000);
    disconnect(retry);
    QVERIFY2(clock.elapsed() < kPeriodMs / 2, qPrintable(QString::number(clock.elapsed())));
}

// Two certificates the client must refuse: one signed by an authority it does not trust, and one
// issued for a different host name.
void tst_Transport::tlsRefused_data()
{
    QTest::addColumn<int>("certificate");
    QTest::newRow("authority not trusted") << int(TestApiServer::Certificate::UntrustedAuthority);
    QTest::newRow("issued for another host") << int(TestApiServer::Certificate::WrongHostName);
}

void tst_Transport::tlsRefused()
{
    QFETCH(int, certificate);

    // Starts from a disconnected client, so the only attempt is the one made here.
    QVERIFY(TestApiServer::disconnectClient());
    TestApiServer server(static_cast<TestApiServer::Certificate>(certificate));
    server.pointClientHere();
    QSignalSpy events(client(), &KelvoClient::connectEvent);
    client()->connectToServer(5000);
    QTRY_VERIFY_WITH_TIMEOUT(events.count() >= 1, 10000);
    QVERIFY(!client()->isConnected());
    // No connection may count as accepted, and a ping sent after the refusal must not reach the
    // server.
    QCOMPARE(server.acceptedCount(), 0);
    client()->sendPing();
    QCOMPARE(server.pingsReceived(), 0);
}

// Runs after every test. Because the client is one instance for the whole process, shortened
// intervals, an open connection or a half-assembled frame would otherwise carry over into the next
// test.
void tst_Transport::cleanup()
{
    client()->setHeartbeatIntervalsForTesting(KelvoClient::kHeartbeatRequestIntervalMs,
                                              KelvoClient::kHeartbeatResponseIntervalMs);
    client()->setReconnectPeriodForTesting(KelvoClient::kReconnectPeriodMs);
    client()->setWriteWaitForTesting(KelvoClient::kWriteWaitMs);
    QVERIFY(TestApiServer::disconnectClient());
    client()->discardIncoming();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Checked before any test object exists: when started as the first-ping child, the process
    // runs only firstPingChild and exits with its code.
    if (ChildScenario::requested(app.arguments()) == QLatin1String("first-ping"))
        return firstPingChild();
    tst_Transport test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_Transport.moc"
