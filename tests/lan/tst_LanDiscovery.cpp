/*
 * Runs the LAN hash discovery of the LanSyncer and FileCacher singletons on loopback, with test
 * sockets standing in for other clients on the LAN port. Questions and answers go out as UDP
 * datagrams, and the shared hashPeers map, read and written under hashPeersLock, shows which
 * address was recorded for each hash and when. initTestCase picks a free port, sets the root
 * folder and inserts one held row; init then runs before every case, setting the tick to 0,
 * switching LAN exchange on and draining m_peer. Cases can therefore switch LAN off or backdate
 * entries freely, since the next init restores the state.
 */
#include <QDir>
#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include "DiagnosticCapture.h"
#include "FileCacher.h"
#include "FilesAccess.h"
#include "LanSync.pb.h"
#include "LanSyncer.h"
#include "ProcessSockets.h"
#include "SyncPaths.h"
#include "TestFiles.h"
#include "TransferSettings.h"

// Hash questions and answers on loopback: other clients are played by
// sockets on 127.0.0.2 and 127.0.0.3, and the broadcast goes to the
// loopback broadcast address.
class tst_LanDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void answersQuestions_data();
    void answersQuestions();
    void ownBroadcastIsNotAnswered();
    void firstAnswerWinsForItsTime();
    void broadcastsAtMostFiftyPerTick();
    void sameContentTwiceIsAskedTwice();
    void recentAnswerIsNotAskedAgain_data();
    void recentAnswerIsNotAskedAgain();
    void switchingForgetsEveryPeer();
    void saysNothingWhileOff();

private:
    bool bindPeer(QUdpSocket &socket, const char *address, quint16 port);
    static QByteArray sha1Of(int n) { return TestFiles::sha1Hex(QByteArray::number(n)).toLatin1(); }
    // Returns a copy taken under the lock; a hash with no entry gives a default HashPeer whose
    // address is empty.
    static HashPeer peerOf(const QByteArray &sha1);
    // Backdates the entry's time by ageSeconds. For example, 605 stamps it 605 s before now, which
    // lets a case cross the 600 s keep time without waiting.
    static void setPeer(const QByteArray &sha1, const QString &address, qint64 ageSeconds);
    // The next datagram on the socket within the time, or an empty one.
    static QNetworkDatagram nextDatagram(QUdpSocket &socket, int waitMs);

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    QByteArray m_held;
    QUdpSocket m_peer; // 127.0.0.2 on the LAN port
};

bool tst_LanDiscovery::bindPeer(QUdpSocket &socket, const char *address, quint16 port)
{
    return socket.bind(QHostAddress(QLatin1String(address)), port,
                       QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
}

HashPeer tst_LanDiscovery::peerOf(const QByteArray &sha1)
{
    QMutexLocker locker(&LanSyncer::hashPeersLock);
    return LanSyncer::hashPeers.value(QString::fromLatin1(sha1));
}

void tst_LanDiscovery::setPeer(const QByteArray &sha1, const QString &address, qint64 ageSeconds)
{
    QMutexLocker locker(&LanSyncer::hashPeersLock);
    LanSyncer::hashPeers.insert(QString::fromLatin1(sha1),
                                HashPeer{address, QDateTime::currentDateTime().addSecs(-ageSeconds)});
}

QNetworkDatagram tst_LanDiscovery::nextDatagram(QUdpSocket &socket, int waitMs)
{
    QElapsedTimer clock;
    clock.start();
    // Polls in 20 ms steps, so the real wait can overrun waitMs by up to one step.
    while (!socket.hasPendingDatagrams() && clock.elapsed() < waitMs)
        socket.waitForReadyRead(20);
    // An invalid QNetworkDatagram is the "nothing arrived" result that callers test with
    // isValid().
    return socket.hasPendingDatagrams() ? socket.receiveDatagram() : QNetworkDatagram();
}

void tst_LanDiscovery::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Port and settings are fixed before FileCacher::instance() is first called, further down.
    m_port = TransferSettings::freeLanPort();
    QVERIFY(m_port != 0);
    QVERIFY(TransferSettings::pointAt(1, m_port));
    QDir().mkpath(m_dir.filePath(QStringLiteral("root")));
    SyncPaths::instance()->setRootPath(m_dir.filePath(QStringLiteral("root")));
    FileCacher::instance();
    // LAN exchange starts off, so nothing is bound until it is switched on.
    QVERIFY(!LanSyncer::instance()->isBound());
    TreeItem item;
    item.setPath(QStringLiteral("/held.txt"));
    item.setSha1(TestFiles::sha1Hex("held"));
    FilesAccess().insertTreeItem(item);
    // The hex digest of the held row, used to check the hash carried in answers.
    m_held = item.sha1().toLatin1();
    QVERIFY(bindPeer(m_peer, "127.0.0.2", m_port));
    // Pins the constants the cases lean on: ages 590/605 and 300/660 lie on either side of 600 s.
    QCOMPARE(FileCacher::kTickMs, 2000);
    QCOMPARE(LanSyncer::kAnswerKeepSeconds, 600);
}

void tst_LanDiscovery::init()
{
    // With a zero tick the cases expect enqueueHash to broadcast at once, so they read
    // broadcastCount right after the call.
    FileCacher::setTickMsForTesting(0);
    FileCacher::instance()->setLanSyncEnabled(true);
    // Binding is polled rather than checked once, since it may happen after setLanSyncEnabled
    // returns.
    QTRY_VERIFY(LanSyncer::instance()->isBound());
    // Drops datagrams left by the previous case so they are not taken for this case's answer.
    while (m_peer.hasPendingDatagrams())
        m_peer.receiveDatagram();
}

void tst_LanDiscovery::answersQuestions_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("fromLanPort");
    QTest::addColumn<bool>("answered");

    const QByteArray held = TestFiles::sha1Hex("held").toLatin1();
    const QByteArray question = LanSyncer::packet(false, QString::fromLatin1(held));
    QTest::newRow("held content") << question << true << true << true;
    QTest::newRow("answered to the LAN port") << question << true << false << true;
    // Forty hex digits make a well-formed digest that matches no row.
    QTest::newRow("unknown content") << LanSyncer::packet(false, QString(40, QLatin1Char('e'))) << true << true
                                     << false;
    QTest::newRow("LAN exchange off") << question << false << true << false;
    // Three bytes short of the full packet.
    QTest::newRow("not a whole packet") << question.left(question.size() - 3) << true << true << false;
    QTest::newRow("empty datagram") << QByteArray() << true << true << false;
    QTest::newRow("an answer is not answered") << LanSyncer::packet(true, QString::fromLatin1(held)) << true << true
                                               << false;
}

void tst_LanDiscovery::answersQuestions()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, enabled);
    QFETCH(bool, fromLanPort);
    QFETCH(bool, answered);

    // A row that switches LAN off is undone by the next init.
    FileCacher::instance()->setLanSyncEnabled(enabled);
    QUdpSocket otherPort;
    QVERIFY(bindPeer(otherPort, "127.0.0.2", 0));
    QUdpSocket &sender = fromLanPort ? m_peer : otherPort;
    QCOMPARE(sender.writeDatagram(datagram, QHostAddress::LocalHost, m_port), qint64(datagram.size()));

    // Rows that expect an answer wait up to 3 s; rows that expect none only wait 500 ms, which
    // keeps the negative rows quick.
    const QNetworkDatagram answer = nextDatagram(m_peer, answered ? 3000 : 500);
    QCOMPARE(answer.isValid(), answered);
    QVERIFY(!otherPort.hasPendingDatagrams());
    if (answered) {
        LanSyncPacket packet;
        QVERIFY(packet.ParseFromArray(answer.data().constData(), int(answer.data().size())));
        QCOMPARE(packet.type(), LanSyncPacket::FILE_HASH_RESPONSE);
        QCOMPARE(QByteArray::fromStdString(packet.hashvalue()), m_held);
    }
}

void tst_LanDiscovery::ownBroadcastIsNotAnswered()
{
    // Anyone on the LAN port sees the broadcast, this client's own socket included.
    QUdpSocket listener;
    QVERIFY(bindPeer(listener, "0.0.0.0", m_port));
    DiagnosticCapture diagnostics;
    FileCacher::instance()->enqueueHash({QString::fromLatin1(m_held)});
    QVERIFY(nextDatagram(listener, 3000).isValid());
    // Gives any reply to its own broadcast time to show up in the diagnostics before they are
    // checked.
    QTest::qWait(500);
    QVERIFY2(!diagnostics.text().contains(QLatin1String("Send to :")), qPrintable(diagnostics.text()));
    QVERIFY(peerOf(m_held).address.isEmpty());
}

void tst_LanDiscovery::firstAnswerWinsForItsTime()
{
    const QByteArray sha1 = sha1Of(1);
    const QByteArray answer = LanSyncer::packet(true, QString::fromLatin1(sha1));
    QUdpSocket third;
    QVERIFY(bindPeer(third, "127.0.0.3", 0));

    // An answer to a question never asked is not recorded.
    m_peer.writeDatagram(answer, QHostAddress::LocalHost, m_port);
    QTest::qWait(300);
    {
        QMutexLocker locker(&LanSyncer::hashPeersLock);
        QVERIFY(!LanSyncer::hashPeers.contains(QString::fromLatin1(sha1)));
    }

    FileCacher::instance()->enqueueHash({QString::fromLatin1(sha1)});
    // Now that the hash has been asked, the same answer is accepted.
    m_peer.writeDatagram(answer, QHostAddress::LocalHost, m_port);
    QTRY_COMPARE(peerOf(sha1).address, QStringLiteral("127.0.0.2"));
    // A second answer inside the keep time leaves the first peer in place.
    third.writeDatagram(answer, QHostAddress::LocalHost, m_port);
    QTest::qWait(300);
    QCOMPARE(peerOf(sha1).address, QStringLiteral("127.0.0.2"));

    // Age 590 s is still under 600 s, so the stored peer holds.
    setPeer(sha1, QStringLiteral("127.0.0.2"), 590);
    third.writeDatagram(answer, QHostAddress::LocalHost, m_port);
    QTest::qWait(300);
    QCOMPARE(peerOf(sha1).address, QStringLiteral("127.0.0.2"));

    // Age 605 s is past 600 s, so the next answer replaces the peer and its time is fresh.
    setPeer(sha1, QStringLiteral("127.0.0.2"), 605);
    third.writeDatagram(answer, QHostAddress::LocalHost, m_port);
    QTRY_COMPARE(peerOf(sha1).address, QStringLiteral("127.0.0.3"));
    QVERIFY(peerOf(sha1).time.secsTo(QDateTime::currentDateTime()) < 5);
}

void tst_LanDiscovery::broadcastsAtMostFiftyPerTick()
{
    // With 120 hashes and a 400 ms tick, the call sends 50 at once and queues 70. The second tick
    // reaches 100 with 20 queued, and the third reaches 120 and empties the queue.
    FileCacher::setTickMsForTesting(400);
    QUdpSocket listener;
    QVERIFY(bindPeer(listener, "0.0.0.0", m_port));
    QStringList hashes;
    for (int i = 0; i < 120; ++i)
        hashes << QString::fromLatin1(sha1Of(1000 + i));
    FileCacher *cacher = FileCacher::instance();
    const int before = cacher->broadcastCount();

    cacher->enqueueHash(hashes);
    QCOMPARE(cacher->broadcastCount() - before, 50);
    QCOMPARE(cacher->queuedHashes(), 70);
    QTRY_COMPARE(cacher->broadcastCount() - before, 100);
    QCOMPARE(cacher->queuedHashes(), 20);
    QVERIFY(cacher->isTimerActive());
    // The third tick empties the queue and stops the timer itself.
    QTRY_COMPARE(cacher->broadcastCount() - before, 120);
    QVERIFY(!cacher->isTimerActive());

    QSet<QByteArray> asked;
    // Waits up to 1 s for the first datagram, then reads until 300 ms pass with nothing.
    for (QNetworkDatagram d = nextDatagram(listener, 1000); d.isValid(); d = nextDatagram(listener, 300)) {
        LanSyncPacket packet;
        QVERIFY(packet.ParseFromArray(d.data().constData(), int(d.data().size())));
        QCOMPARE(packet.type(), LanSyncPacket::FILE_HASH_REQUEST);
        asked.insert(QByteArray::fromStdString(packet.hashvalue()));
    }
    // Counts distinct digests, so 120 means every hash was asked at least once.
    QCOMPARE(asked.size(), 120);
}

void tst_LanDiscovery::sameContentTwiceIsAskedTwice()
{
    const QByteArray sha1 = sha1Of(2);
    // An entry with no address, 100 s old, stands for a pending question. Both copies in the list
    // are broadcast, the entry's time is refreshed and its address stays empty.
    setPeer(sha1, QString(), 100);
    const int before = FileCacher::instance()->broadcastCount();
    FileCacher::instance()->enqueueHash({QString::fromLatin1(sha1), QString::fromLatin1(sha1)});
    QCOMPARE(FileCacher::instance()->broadcastCount() - before, 2);
    QVERIFY(peerOf(sha1).time.secsTo(QDateTime::currentDateTime()) < 5);
    QVERIFY(peerOf(sha1).address.isEmpty());
}

void tst_LanDiscovery::recentAnswerIsNotAskedAgain_data()
{
    QTest::addColumn<qint64>("answerAge");
    QTest::addColumn<bool>("asked");
    // 300 s is inside the 600 s keep time, so no broadcast is sent and the address stays.
    QTest::newRow("answered 5 minutes ago") << qint64(300) << false;
    // 660 s is past it, so the hash is broadcast and the stale address is cleared.
    QTest::newRow("answered 11 minutes ago") << qint64(660) << true;
}

void tst_LanDiscovery::recentAnswerIsNotAskedAgain()
{
    QFETCH(qint64, answerAge);
    QFETCH(bool, asked);

    const QByteArray sha1 = sha1Of(3);
    setPeer(sha1, QStringLiteral("127.0.0.2"), answerAge);
    const int before = FileCacher::instance()->broadcastCount();
    FileCacher::instance()->enqueueHash({QString::fromLatin1(sha1)});
    QCOMPARE(FileCacher::instance()->broadcastCount() - before, asked ? 1 : 0);
    QCOMPARE(peerOf(sha1).address.isEmpty(), asked);
}

void tst_LanDiscovery::switchingForgetsEveryPeer()
{
    // Switching either way empties the map, even right after an entry was stored.
    for (const bool on : {false, true}) {
        setPeer(sha1Of(4), QStringLiteral("127.0.0.2"), 10);
        FileCacher::instance()->setLanSyncEnabled(on);
        QMutexLocker locker(&LanSyncer::hashPeersLock);
        QVERIFY(LanSyncer::hashPeers.isEmpty());
    }
    const int before = FileCacher::instance()->broadcastCount();
    FileCacher::instance()->enqueueHash({QString::fromLatin1(sha1Of(4))});
    // With its peer forgotten, the hash is asked again.
    QCOMPARE(FileCacher::instance()->broadcastCount() - before, 1);
}

void tst_LanDiscovery::saysNothingWhileOff()
{
    const qint64 self = QCoreApplication::applicationPid();
    // Entries for the LAN port under both protocols, in the form openOnAllAddresses returns.
    const QSet<QString> lanPorts = {ProcessSockets::entry("tcp", m_port), ProcessSockets::entry("udp", m_port)};
    // Bound to the broadcast address itself, so the listener is not a socket on every address.
    QUdpSocket listener;
    QVERIFY(bindPeer(listener, "127.255.255.255", m_port));
    FileCacher *cacher = FileCacher::instance();
    int round = 0;
    for (const bool on : {false, true, false}) {
        cacher->setLanSyncEnabled(on);
        // Off, this process holds no socket open to the network at all, the
        // broadcasting one included; on, the LAN port for both protocols.
        if (on)
            QTRY_VERIFY((ProcessSockets::openOnAllAddresses(self) & lanPorts) == lanPorts);
        else
            QTRY_COMPARE(ProcessSockets::openOnAllAddresses(self), QSet<QString>());
        QStringList hashes;
        for (int i = 0; i < 5; ++i)
            hashes << QString::fromLatin1(sha1Of(2000 + 10 * round++ + i));
        const int before = cacher->broadcastCount();
        cacher->enqueueHash(hashes);
        QSet<QByteArray> asked;
        for (QNetworkDatagram d = nextDatagram(listener, on ? 3000 : 1000); d.isValid(); d = nextDatagram(listener, 300))
            asked.insert(d.data());
        QCOMPARE(asked.size(), on ? 5 : 0);
        QCOMPARE(cacher->broadcastCount() - before, on ? 5 : 0);
        // A TCP connection to the LAN port succeeds only while LAN exchange is on.
        QTcpSocket transfer;
        transfer.connectToHost(QHostAddress::LocalHost, m_port);
        QCOMPARE(transfer.waitForConnected(3000), on);
    }
    // After the final switch off, no broadcast timer is left running.
    QVERIFY(!cacher->isTimerActive());
}

QTEST_GUILESS_MAIN(tst_LanDiscovery)
#include "tst_LanDiscovery.moc"
