/*
 * Tests the LAN content server that FileCacher starts when LAN exchange is switched on.
 * LanTestPeer frames a request from an offset and a digest and reads back a byte count followed by
 * that much content. initTestCase writes a 12,000,000-byte big.bin with its row; init switches LAN
 * on, waits until the TCP port is open, resets the connection wait to 0 and waits for clientList,
 * read under clientListLock, to empty. Cases cover offsets, malformed requests closed with no
 * reply, missing and out-of-root files, switching off, stopping transfers, stalled or silent
 * peers, and the per-address connection cap.
 */
#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include "DiagnosticCapture.h"
#include "FileCacher.h"
#include "FilesAccess.h"
#include "LanTcpServer.h"
#include "LanTestPeer.h"
#include "LanTransferConnection.h"
#include "ProcessSockets.h"
#include "SyncPaths.h"
#include "TestFiles.h"
#include "TransferSettings.h"

// The LAN content server as the content cache runs it: listening on the LAN
// port in its own thread, serving the rows of the `files` table.
class tst_LanTcpServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void servesFromOffset_data();
    void servesFromOffset();
    void refusesWithoutReply_data();
    void refusesWithoutReply();
    void missingFileIsEmptyAndKeepsConnection();
    void neverServesOutsideTheRoot();
    void refusedWhileLanExchangeIsOff();
    void stopEndsRunningTransferOnly();
    void stoppedConnectionClosesAtItsNextChunk();
    void stalledPeersDoNotWedgeTheServer();
    void peersDisconnectingTogetherAreAllRemoved();
    void crowdIsCappedAndSilentPeersAreClosed();

private:
    QByteArray addFile(const QString &path, const QByteArray &content);
    static int liveEntries();

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    FilesAccess m_files;
    QByteArray m_bigSha1;
    QByteArray m_big;
};

namespace {
// Large enough that a whole-file reply takes many chunks.
constexpr qint64 kBigSize = 12000000;

// Deterministic for each size and seed, so the same arguments always give the same bytes and
// digest.
QByteArray contentOf(qint64 size, char seed)
{
    QByteArray content(int(size), Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 131 + seed * 7) ^ (i >> 11));
    return content;
}
} // namespace

// Writes the file under the root and inserts its row with digest, size and modification time.
// Returns the hex digest, which is used as the request key.
QByteArray tst_LanTcpServer::addFile(const QString &path, const QByteArray &content)
{
    const QString absolute = SyncPaths::instance()->toAbsolutePath(path);
    TestFiles::write(absolute, content);
    TreeItem item;
    item.setPath(path);
    item.setSha1(TestFiles::sha1Hex(content));
    item.setSize(content.size());
    item.setMtime(QFileInfo(absolute).lastModified().toSecsSinceEpoch());
    m_files.insertTreeItem(item);
    return item.sha1().toLatin1();
}

// Counts the server's live connections under the list lock.
int tst_LanTcpServer::liveEntries()
{
    QMutexLocker locker(&LanTcpServer::clientListLock);
    return int(LanTcpServer::clientList.size());
}

void tst_LanTcpServer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_port = TransferSettings::freeLanPort();
    QVERIFY(m_port != 0);
    QVERIFY(TransferSettings::pointAt(1, m_port));
    QDir().mkpath(m_dir.filePath(QStringLiteral("root")));
    SyncPaths::instance()->setRootPath(m_dir.filePath(QStringLiteral("root")));
    FileCacher::instance();
    // Nothing listens until LAN exchange is switched on.
    QVERIFY(!ProcessSockets::openOnAllAddresses(QCoreApplication::applicationPid())
                 .contains(ProcessSockets::entry("tcp", m_port)));
    m_big = contentOf(kBigSize, 'b');
    m_bigSha1 = addFile(QStringLiteral("/big.bin"), m_big);
}

void tst_LanTcpServer::init()
{
    FileCacher::instance()->setLanSyncEnabled(true);
    QTRY_VERIFY(ProcessSockets::openOnAllAddresses(QCoreApplication::applicationPid())
                    .contains(ProcessSockets::entry("tcp", m_port)));
    // Resets the wait that some cases raise, so it does not carry into the next case.
    LanTransferConnection::setWaitMsForTesting(0);
    // Every connection of the case before, closed by either side, has left the list.
    QTRY_COMPARE(liveEntries(), 0);
}

void tst_LanTcpServer::servesFromOffset_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("count");

    QTest::newRow("whole file") << qint64(0) << kBigSize;
    // 7,000,000 + 5,000,000 reaches the end exactly.
    QTest::newRow("from within") << qint64(7000000) << qint64(5000000);
    // At or past the end the count is 0 and the content is empty, which matches what
    // QByteArray::mid returns there.
    QTest::newRow("at the end") << kBigSize << qint64(0);
    QTest::newRow("past the end") << kBigSize + 5 << qint64(0);
}

void tst_LanTcpServer::servesFromOffset()
{
    QFETCH(qint64, offset);
    QFETCH(qint64, count);

    QTcpSocket socket;
    QVERIFY(LanTestPeer::connectTo(socket, m_port));
    socket.write(LanTestPeer::request(offset, m_bigSha1));
    qint64 got = -1;
    QByteArray content;
    QVERIFY(LanTestPeer::readReply(socket, got, content));
    QCOMPARE(got, count);
    QVERIFY(content == m_big.mid(offset, count));

    // The connection stays open for a further request.
    socket.write(LanTestPeer::request(kBigSize - 10, m_bigSha1));
    QVERIFY(LanTestPeer::readReply(socket, got, content));
    QCOMPARE(got, qint64(10));
    QVERIFY(content == m_big.right(10));
}

void tst_LanTcpServer::refusesWithoutReply_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("later");

    // Same seed and size as m_big, so this is the digest of big.bin.
    const QByteArray sha1 = TestFiles::sha1Hex(contentOf(kBigSize, 'b')).toLatin1();
    const QByteArray good = LanTestPeer::request(0, sha1);
    QTest::newRow("command 0x02") << LanTestPeer::request(0, sha1, 0x02) << QByteArray();
    QTest::newRow("unknown content") << LanTestPeer::request(0, QByteArray(40, 'e')) << QByteArray();
    QTest::newRow("length zero") << LanTestPeer::framed(QByteArray()) << QByteArray();
    QTest::newRow("negative length") << QByteArray::fromHex("ffffffffffffffff01") << QByteArray();
    QTest::newRow("body shorter than 9") << LanTestPeer::framed(QByteArray("\x01\0\0\0", 4)) << QByteArray();
    QTest::newRow("length beyond what came") << QByteArray::fromHex("00000000ffffffff01") << QByteArray();
    // A valid request split into its first 8 bytes and the rest, sent after a pause; the test
    // expects this to be closed without a reply too.
    QTest::newRow("body arriving late") << good.left(8) << good.mid(8);
    QTest::newRow("negative offset") << LanTestPeer::request(-1, sha1) << QByteArray();
    // Forty NUL bytes in place of a hex digest.
    QTest::newRow("no digest") << LanTestPeer::request(0, QByteArray(40, '\0')) << QByteArray();
}

void tst_LanTcpServer::refusesWithoutReply()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, later);

    QTcpSocket socket;
    QVERIFY(LanTestPeer::connectTo(socket, m_port));
    socket.write(first);
    socket.waitForBytesWritten(1000);
    if (!later.isEmpty()) {
        QThread::msleep(100);
        socket.write(later);
        socket.waitForBytesWritten(1000);
    }
    QVERIFY(LanTestPeer::closedWithoutReply(socket));
}

void tst_LanTcpServer::missingFileIsEmptyAndKeepsConnection()
{
    const QByteArray sha1 = addFile(QStringLiteral("/gone.bin"), "soon gone");
    // The row stays while its file is gone. The reply is a count of 0, and the same connection
    // then serves big.bin in full.
    QVERIFY(QFile::remove(SyncPaths::instance()->toAbsolutePath(QStringLiteral("/gone.bin"))));
    QTcpSocket socket;
    QVERIFY(LanTestPeer::connectTo(socket, m_port));
    socket.write(LanTestPeer::request(0, sha1));
    qint64 count = -1;
    QByteArray content;
    QVERIFY(LanTestPeer::readReply(socket, count, content));
    QCOMPARE(count, qint64(0));
    socket.write(LanTestPeer::request(0, m_bigSha1));
    QVERIFY(LanTestPeer::readReply(socket, count, content));
    QCOMPARE(count, kBigSize);
}

void tst_LanTcpServer::neverServesOutsideTheRoot()
{
    const QByteArray secret = "outside the folder";
    const QString outside = m_dir.filePath(QStringLiteral("outside.txt"));
    QVERIFY(TestFiles::write(outside, secret));
    const QString link = SyncPaths::instance()->toAbsolutePath(QStringLiteral("/link.txt"));
    // A symlink inside the root that points outside it.
    QVERIFY(QFile::link(outside, link));
    TreeItem item;
    item.setPath(QStringLiteral("/link.txt"));
    item.setSha1(TestFiles::sha1Hex(secret));
    item.setSize(secret.size());
    m_files.insertTreeItem(item);
    // A row whose path climbs out of the folder.
    TreeItem climbing;
    climbing.setPath(QStringLiteral("/../outside.txt"));
    climbing.setSha1(TestFiles::sha1Hex(secret + "x"));
    QVERIFY(TestFiles::write(m_dir.filePath(QStringLiteral("outside.txt")), secret));
    m_files.insertTreeItem(climbing);

    // Both the symlink row and the climbing row must close the connection with no reply.
    for (const QByteArray &sha1 : {item.sha1().toLatin1(), climbing.sha1().toLatin1()}) {
        QTcpSocket socket;
        QVERIFY(LanTestPeer::connectTo(socket, m_port));
        socket.write(LanTestPeer::request(0, sha1));
        QVERIFY(LanTestPeer::closedWithoutReply(socket));
    }
}

void tst_LanTcpServer::refusedWhileLanExchangeIsOff()
{
    // The next init switches LAN exchange back on.
    FileCacher::instance()->setLanSyncEnabled(false);
    QTRY_VERIFY(!ProcessSockets::openOnAllAddresses(QCoreApplication::applicationPid())
                     .contains(ProcessSockets::entry("tcp", m_port)));
    QTcpSocket socket;
    QVERIFY(!LanTestPeer::connectTo(socket, m_port));
    QCOMPARE(liveEntries(), 0);
}

void tst_LanTcpServer::stopEndsRunningTransferOnly()
{
    // A 64 MiB file with a 1 MiB client read buffer holds the transfer back, so it is still
    // running when the stop comes.
    const QByteArray huge = contentOf(64 * 1048576, 'h');
    const QByteArray sha1 = addFile(QStringLiteral("/huge.bin"), huge);
    QTcpSocket socket;
    QVERIFY(LanTestPeer::connectTo(socket, m_port));
    socket.setReadBufferSize(1048576);
    socket.write(LanTestPeer::request(0, sha1));
    QTRY_VERIFY(socket.bytesAvailable() > 0);
    FileCacher::instance()->stopLanTransfers();
    // An unlimited buffer now lets the rest drain until the server closes.
    socket.setReadBufferSize(0);
    QByteArray received;
    while (socket.state() == QAbstractSocket::ConnectedState || socket.bytesAvailable() > 0) {
        socket.waitForReadyRead(200);
        const QByteArray more = socket.readAll();
        if (more.isEmpty() && socket.state() != QAbstractSocket::ConnectedState)
            break;
        received += more;
    }
    // The 8 extra bytes allow for the count in front of the content; anything less than the full
    // reply shows the transfer was cut short.
    QVERIFY2(received.size() < 8 + huge.size(), qPrintable(QString::number(received.size())));
    QTRY_COMPARE(liveEntries(), 0);

    // A connection made after the stop is served in full.
    QTcpSocket later;
    // The stop affects only connections that exist at the time.
    QVERIFY(LanTestPeer::connectTo(later, m_port));
    later.write(LanTestPeer::request(0, m_bigSha1));
    qint64 count = -1;
    QByteArray content;
    QVERIFY(LanTestPeer::readReply(later, count, content));
    QCOMPARE(count, kBigSize);
}

void tst_LanTcpServer::stoppedConnectionClosesAtItsNextChunk()
{
    QTcpSocket socket;
    QVERIFY(LanTestPeer::connectTo(socket, m_port));
    socket.write(LanTestPeer::request(kBigSize - 10, m_bigSha1));
    qint64 count = -1;
    QByteArray content;
    QVERIFY(LanTestPeer::readReply(socket, count, content));
    // The stop reaches a connection that is idle between requests.
    FileCacher::instance()->stopLanTransfers();

    // The count still goes out, then the connection closes before the first chunk.
    socket.write(LanTestPeer::request(kBigSize - 10, m_bigSha1));
    QVERIFY(!LanTestPeer::readReply(socket, count, content, 3000));
    QCOMPARE(count, qint64(10));
    QVERIFY(content.isEmpty());
    QTRY_VERIFY(socket.state() != QAbstractSocket::ConnectedState);
}

void tst_LanTcpServer::stalledPeersDoNotWedgeTheServer()
{
    // A 300 ms wait lets the stalled peers time out during the case.
    LanTransferConnection::setWaitMsForTesting(300);
    DiagnosticCapture diagnostics;
    // One peer sends part of a length and stops; another asks for a large file and never reads.
    QTcpSocket halfLength;
    QVERIFY(LanTestPeer::connectTo(halfLength, m_port));
    halfLength.write("\0\0\0", 3);
    QVERIFY(LanTestPeer::closedWithoutReply(halfLength));

    QTcpSocket neverReads;
    QVERIFY(LanTestPeer::connectTo(neverReads, m_port));
    // A one-byte read buffer means this peer hardly reads what the server sends.
    neverReads.setReadBufferSize(1);
    neverReads.write(LanTestPeer::request(0, m_bigSha1));
    neverReads.waitForBytesWritten(1000);

    // A third peer is still answered while the other two stall.
    QTcpSocket served;
    QVERIFY(LanTestPeer::connectTo(served, m_port));
    served.write(LanTestPeer::request(kBigSize - 3, m_bigSha1));
    qint64 count = -1;
    QByteArray content;
    QVERIFY(LanTestPeer::readReply(served, count, content));
    QCOMPARE(count, qint64(3));
    QVERIFY(diagnostics.text().contains(QLatin1String("socket error:")));
}

void tst_LanTcpServer::peersDisconnectingTogetherAreAllRemoved()
{
    DiagnosticCapture diagnostics;
    QTcpSocket first;
    QTcpSocket second;
    for (QTcpSocket *socket : {&first, &second}) {
        QVERIFY(LanTestPeer::connectTo(*socket, m_port));
        socket->write(LanTestPeer::request(kBigSize - 1, m_bigSha1));
        qint64 count = -1;
        QByteArray content;
        QVERIFY(LanTestPeer::readReply(*socket, count, content));
    }
    // Both connections stay in the list after their replies, until the peers hang up.
    QCOMPARE(liveEntries(), 2);
    first.disconnectFromHost();
    second.disconnectFromHost();
    QTRY_COMPARE(liveEntries(), 0);
    // One removal message for each peer.
    QTRY_COMPARE(diagnostics.text().count(QLatin1String("Remove a client in the client list.")), 2);
}

void tst_LanTcpServer::crowdIsCappedAndSilentPeersAreClosed()
{
    // Long enough for the crowd to stand while it is looked at, short enough to see it closed.
    LanTransferConnection::setWaitMsForTesting(3000);
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < LanTcpServer::kMaxConnectionsPerAddress; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(LanTestPeer::connectTo(*silent.back(), m_port));
    }
    QTRY_COMPARE(liveEntries(), LanTcpServer::kMaxConnectionsPerAddress);
    // One more from the same address is closed at once.
    QTcpSocket refused;
    QVERIFY(LanTestPeer::connectTo(refused, m_port));
    QVERIFY(LanTestPeer::closedWithoutReply(refused, 2000));
    // A peer at another address still gets its answer.
    QTcpSocket other;
    QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.2"))));
    other.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(other.waitForConnected(LanTestPeer::kWaitMs));
    other.write(LanTestPeer::request(kBigSize - 3, m_bigSha1));
    qint64 count = -1;
    QByteArray content;
    QVERIFY(LanTestPeer::readReply(other, count, content));
    QCOMPARE(count, qint64(3));
    // Peers that send no request are closed once their time is over, and leave the list.
    for (const auto &peer : silent)
        QVERIFY(LanTestPeer::closedWithoutReply(*peer, 10000));
    QTRY_COMPARE_WITH_TIMEOUT(liveEntries(), 0, 10000);
}

QTEST_GUILESS_MAIN(tst_LanTcpServer)
#include "tst_LanTcpServer.moc"
