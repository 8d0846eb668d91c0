#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutexLocker>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ApiTestClient.h"
#include "ChildScenario.h"
#include "DataPortClient.h"
#include "DiagnosticCapture.h"
#include "EarlierPartial.h"
#include "FaultDataServer.h"
#include "LanSyncer.h"
#include "ServerProcess.h"
#include "SyncDownloader.h"
#include "TestFiles.h"
#include "TransferSettings.h"

// The downloader against a stand-in data server and a stand-in LAN peer
// whose faults each case picks, and against the real service.
class tst_SyncDownloader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void downloadsFromTheService();
    void resumesFromThePartialFile();
    void strangeEntryAtThePartialIsNeverFollowed_data();
    void strangeEntryAtThePartialIsNeverFollowed();
    void endedDownloadKeepsWholeChunksAndResumes_data();
    void endedDownloadKeepsWholeChunksAndResumes();
    void killedDownloadResumesInTheNextProcess();
    void answers_data();
    void answers();
    void answerBeyondTheItemDropsThePartial_data();
    void answerBeyondTheItemDropsThePartial();
    void fullDiskDropsThePartial();
    void stopDuringAnswerWait();
    void limitSpacesTheReads_data();
    void limitSpacesTheReads();
    void missingCacheFolderFails();
    void knownPeerServesTheContent();
    void brokenLanTransferCompletesFromDataServer_data();
    void brokenLanTransferCompletesFromDataServer();
    void stalePeerIsForgotten_data();
    void stalePeerIsForgotten();
    void stopDuringLanTransfer_data();
    void stopDuringLanTransfer();
    void stopWhileQuestionIsPending();
    void unansweredQuestionTurnsToDataServerAfterThreeSeconds();

private:
    DownloadTask taskFor(const QByteArray &sha1, qint64 size, const QString &name);
    static void setPeer(const QByteArray &sha1, const QString &address, qint64 ageSeconds);

    // Holds every temporary file of the run; taskFor names each partial after the content's SHA-1
    // inside it.
    QTemporaryDir m_dir;
    FaultDataServer m_data;
    FaultDataServer m_peer{FaultDataServer::Protocol::Lan};
};

namespace {
const QByteArray kToken = "0123456789abcdef0123456789abcdef";
const QByteArray kSecret = "fedcba9876543210fedcba9876543210";
// Passed as a count override, it lets the peer send the count it really holds.
constexpr qint64 kAsServed = FaultDataServer::kNoOverride;

// Builds size bytes from a mix of the index and the seed, so each seed gives different content and
// so a different SHA-1, partial path and server entry. For i = 0 and seed 'd' (100), the value is
// 700 ^ 0, whose low eight bits are 188; the i >> 11 term changes every 2048 bytes and breaks up
// the repeat of i * 131.
QByteArray contentOf(qint64 size, char seed)
{
    QByteArray content(int(size), Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 131 + seed * 7) ^ (i >> 11));
    return content;
}
} // namespace

void tst_SyncDownloader::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_data.setCredentials(kToken, kSecret);
    QVERIFY(m_data.start());
    QVERIFY(m_peer.start());
}

void tst_SyncDownloader::init()
{
    m_data.clearHooks();
    m_data.clearRequests();
    m_peer.clearHooks();
    m_peer.clearRequests();
    QVERIFY(TransferSettings::pointAt(m_data.port(), m_peer.port()));
    // Set to 0 before every case so all cases start from the same answer wait.
    SyncDownloader::setAnswerWaitMsForTesting(0);
    // The peer map is static and shared by every downloader, so it is cleared under its own lock.
    QMutexLocker locker(&LanSyncer::hashPeersLock);
    LanSyncer::hashPeers.clear();
}

// Names the partial after the SHA-1 in m_dir and removes any file left there, so a case starts
// with no partial unless it leaves one itself. The item's mtime of 1 lets downloadsFromTheService
// see the downloader replace it with the file's own time.
DownloadTask tst_SyncDownloader::taskFor(const QByteArray &sha1, qint64 size, const QString &name)
{
    DownloadTask task;
    task.token = QString::fromLatin1(kToken);
    task.secret = QString::fromLatin1(kSecret);
    task.tempPath = m_dir.filePath(QString::fromLatin1(sha1));
    QFile::remove(task.tempPath);
    task.item.setPath(QLatin1Char('/') + name);
    task.item.setSha1(QString::fromLatin1(sha1));
    task.item.setSize(size);
    task.item.setMtime(1);
    return task;
}

// An entry of the peer map as a question or an answer would have left it.
void tst_SyncDownloader::setPeer(const QByteArray &sha1, const QString &address, qint64 ageSeconds)
{
    QMutexLocker locker(&LanSyncer::hashPeersLock);
    LanSyncer::hashPeers.insert(QString::fromLatin1(sha1),
                                HashPeer{address, QDateTime::currentDateTime().addSecs(-ageSeconds)});
}

// Uploads 12,000,000 bytes to a real service with DataPortClient and records the object /big.bin.
// It then downloads the object back with the engine and checks the bytes, size, mtime, SHA-1 and
// count.
void tst_SyncDownloader::downloadsFromTheService()
{
    ServerProcess service;
    QVERIFY(service.start());
    ApiTestClient api;
    QVERIFY(api.connectTo(service.apiPort(), service.caPem()));
    const std::optional<Token> token = api.signUp("downloader");
    QVERIFY(token);
    const QByteArray content = contentOf(12000000, 'd');
    const QByteArray sha1 = DataPortClient::sha1Of(content);
    const DataPortClient::Upload stored =
        DataPortClient::upload(service.dataPort(), QByteArray::fromStdString(token->token()),
                               QByteArray::fromStdString(token->secret()), content, sha1, 0);
    QCOMPARE(stored.final, quint8(1));
    QCOMPARE(api.operate(ApiTestClient::object("/big.bin", false, sha1, content.size())).error(),
             FileOperationResult::SUCCESS);
    QVERIFY(TransferSettings::pointAt(service.dataPort(), m_peer.port()));

    DiagnosticCapture diagnostics;
    DownloadTask task = taskFor(sha1, content.size(), QStringLiteral("big.bin"));
    task.token = QString::fromStdString(token->token());
    task.secret = QString::fromStdString(token->secret());
    setPeer(sha1, QString(), 60);
    SyncDownloader downloader;
    QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadDone));
    QVERIFY(TestFiles::read(task.tempPath) == content);
    QCOMPARE(task.item.size(), qint64(content.size()));
    // The item ends with the mtime the written file carries, not the 1 that taskFor put there.
    QCOMPARE(task.item.mtime(), QFileInfo(task.tempPath).lastModified().toSecsSinceEpoch());
    QCOMPARE(task.receivedSha1, QString::fromLatin1(sha1));
    QCOMPARE(downloader.bytesReceived(), qint64(content.size()));
    QVERIFY(!diagnostics.text().contains(task.token));
    QVERIFY(!diagnostics.text().contains(task.secret));
}

// Leaves the first 1234 of 100,000 bytes as a partial, so the data server must be asked from
// offset 1234 and only 98,766 bytes count as received.
void tst_SyncDownloader::resumesFromThePartialFile()
{
    const QByteArray content = contentOf(100000, 'p');
    const QByteArray sha1 = m_data.addContent(content);
    DownloadTask task = taskFor(sha1, content.size(), QStringLiteral("partial.bin"));
    QVERIFY(EarlierPartial::leave(task.tempPath, content.left(1234)));
    setPeer(sha1, QString(), 60);

    SyncDownloader downloader;
    QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadDone));
    QTRY_COMPARE(m_data.requests().size(), 1);
    QCOMPARE(m_data.requests().last().offset, qint64(1234));
    QCOMPARE(m_data.requests().last().credentials, kToken + kSecret);
    QVERIFY(TestFiles::read(task.tempPath) == content);
    // The part already held is in the SHA-1 handed back, though only the rest came over the wire.
    QCOMPARE(task.receivedSha1, QString::fromLatin1(sha1));
    QCOMPARE(downloader.bytesReceived(), qint64(content.size() - 1234));
}

// Each row names what stands at the partial's path before the download: something that is no
// regular file, a file shared with another path, or a file the engine did not write.
void tst_SyncDownloader::strangeEntryAtThePartialIsNeverFollowed_data()
{
    QTest::addColumn<QString>("entry");
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a link to a file elsewhere") << "symbolic link";
    // Put in place of the partial the engine made, as anyone who can write in the folder can.
    QTest::newRow("a second name of a file elsewhere") << "hard link";
    QTest::newRow("a file elsewhere moved in") << "moved in";
    QTest::newRow("a folder holding a person's file") << "folder";
}

// Whatever stands at the path, the download must start from offset 0 and end with a regular file
// holding the content and one link. The outside file and any folder contents must stay as they
// were.
void tst_SyncDownloader::strangeEntryAtThePartialIsNeverFollowed()
{
    QFETCH(QString, entry);
    // The seed adds the entry name's length, 4, 13, 9, 8 or 6, so every row has its own content
    // and partial path.
    const QByteArray content = contentOf(30000, char('f' + entry.size()));
    const QByteArray sha1 = m_data.addContent(content);
    DownloadTask task = taskFor(sha1, content.size(), QStringLiteral("strange.bin"));
    const QString elsewhere = m_dir.filePath(QStringLiteral("elsewhere.txt"));
    // The 31,000 outside bytes differ in size and content from the 30,000 to be downloaded, so any
    // write through a link shows in the final comparison.
    const QByteArray outside = contentOf(31000, 'o');
    QVERIFY(TestFiles::write(elsewhere, outside));
    // Only the folder row uses this: a file inside a folder that takes the partial's name.
    const QString kept = task.tempPath + QStringLiteral("/a person's note.txt");
    const QByteArray tempName = QFile::encodeName(task.tempPath);
    if (entry == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(tempName.constData(), 0600), 0);
    } else if (entry == QLatin1String("symbolic link")) {
        QVERIFY(QFile::link(elsewhere, task.tempPath));
    } else if (entry == QLatin1String("folder")) {
        QVERIFY(TestFiles::write(kept, "mine"));
    } else {
        // These rows start from a partial the engine left and then remove its file, so a different
        // file stands at the same path.
        QVERIFY(EarlierPartial::leave(task.tempPath, content.left(1000)));
        QVERIFY(QFile::remove(task.tempPath));
        if (entry == QLatin1String("hard link")) {
            QCOMPARE(::link(QFile::encodeName(elsewhere).constData(), tempName.constData()), 0);
        } else {
            // The moved-in file even holds the right first 1000 bytes, yet the download must still
            // start from 0.
            QVERIFY(TestFiles::write(m_dir.filePath(QStringLiteral("moved.bin")), content.left(1000)));
            QVERIFY(QFile::rename(m_dir.filePath(QStringLiteral("moved.bin")), task.tempPath));
        }
    }
    setPeer(sha1, QString(), 60);

    SyncDownloader downloader;
    QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadDone));
    // One request from the start, and recorded before the next case clears the list.
    QTRY_COMPARE(m_data.requests().size(), 1);
    QCOMPARE(m_data.requests().last().offset, qint64(0));
    // After the download the path is a regular file of its own: not a link, holding the right
    // bytes, with the outside file untouched.
    QVERIFY(!QFileInfo(task.tempPath).isSymLink());
    QVERIFY(TestFiles::read(task.tempPath) == content);
    QCOMPARE(task.receivedSha1, QString::fromLatin1(sha1));
    QVERIFY(TestFiles::read(elsewhere) == outside);
    struct stat info;
    QCOMPARE(::stat(tempName.constData(), &info), 0);
    // One link: the hard-link row's path no longer shares its data with elsewhere.txt.
    QCOMPARE(info.st_nlink, nlink_t(1));
    if (entry == QLatin1String("folder")) {
        // What the folder held stays, beside the partial.
        QCOMPARE(TestFiles::read(task.tempPath + QStringLiteral(" moved aside/a person's note.txt")), QByteArray("mine"));
        // Removed here so the folder does not stay in m_dir for later cases.
        QVERIFY(QDir(task.tempPath + QStringLiteral(" moved aside")).removeRecursively());
    }
}

void tst_SyncDownloader::endedDownloadKeepsWholeChunksAndResumes_data()
{
    QTest::addColumn<qint64>("cutAfter");
    QTest::addColumn<bool>("stop");

    QTest::newRow("cut inside the second chunk") << qint64(7000000) << false;
    // The end comes while the first chunk is still being written and hashed.
    QTest::newRow("cut at the first chunk's end") << SyncDownloader::kChunkBytes << false;
    QTest::newRow("stop just after the first chunk") << qint64(-1) << true;
}

void tst_SyncDownloader::endedDownloadKeepsWholeChunksAndResumes()
{
    QFETCH(qint64, cutAfter);
    QFETCH(bool, stop);

    // The seed adds cutAfter % 5: 7,000,000 gives 0 and 'k', and -1 gives -1 and 'j'.
    const QByteArray content = contentOf(12000000, char('k' + cutAfter % 5));
    const QByteArray sha1 = m_data.addContent(content);
    DownloadTask task = taskFor(sha1, content.size(), QStringLiteral("cut.bin"));
    setPeer(sha1, QString(), 60);
    FaultDataServer::Hooks hooks;
    hooks.cutAfter = cutAfter;
    m_data.setHooks(hooks);

    SyncDownloader downloader;
    if (stop) {
        // Slow enough for the stop to come while the first chunk's last slice is paced, so it is seen right after.
        downloader.setLimit(20000000);
        int result = -1;
        // download blocks, so it runs in its own thread while this one watches the count and asks
        // for the stop.
        std::thread worker([&] { result = downloader.download(task); });
        // Yields instead of sleeping, so the stop follows soon after the count passes one whole
        // chunk.
        while (downloader.bytesReceived() < SyncDownloader::kChunkBytes)
            std::this_thread::yield();
        downloader.setStopRequested(true);
        worker.join();
        QCOMPARE(result, int(SyncDownloader::kDownloadStopped));
        // A limit of -1 lifts the pace again, so the resume below is not slowed.
        downloader.setLimit(-1);
    } else {
        QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadFailed));
    }
    // The first chunk is on disk whole; the partly filled second one is not kept.
    QCOMPARE(QFileInfo(task.tempPath).size(), SyncDownloader::kChunkBytes);

    m_data.clearHooks();
    // The same downloader resumes from the kept chunk; the log holds two requests because it is
    // cleared only before each case.
    QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadDone));
    QTRY_COMPARE(m_data.requests().size(), 2);
    QCOMPARE(m_data.requests().last().offset, SyncDownloader::kChunkBytes);
    QVERIFY(TestFiles::read(task.tempPath) == content);
    QCOMPARE(task.receivedSha1, QString::fromLatin1(sha1));
}

// The child downloads and kills itself mid-content, as a crash or a kill -9 would end the program.
int downloadThenDie()
{
    // Runs in the child started by killedDownloadResumesInTheNextProcess, which passes the port,
    // partial path, SHA-1 and size through the environment. Port 1 is given as the peer's port,
    // and the peer entry below has an empty address aged 60 seconds, as in the parent's
    // data-server cases.
    const auto dataPort = quint16(qEnvironmentVariableIntValue("KELVO_TEST_DATA_PORT"));
    if (!TransferSettings::pointAt(dataPort, 1))
        return 3;
    DownloadTask task;
    task.tempPath = qEnvironmentVariable("KELVO_TEST_FILE");
    task.token = QString::fromLatin1(kToken);
    task.secret = QString::fromLatin1(kSecret);
    task.item.setSha1(qEnvironmentVariable("KELVO_TEST_SHA1"));
    task.item.setSize(qEnvironmentVariableIntValue("KELVO_TEST_SIZE"));
    {
        QMutexLocker locker(&LanSyncer::hashPeersLock);
        LanSyncer::hashPeers.insert(task.item.sha1(), HashPeer{QString(), QDateTime::currentDateTime().addSecs(-60)});
    }
    SyncDownloader downloader;
    // At 4,000,000 bytes per second, the 7,000,000 bytes below take about 1.75 s, long enough for
    // the 5 ms polls to catch the count.
    downloader.setLimit(4000000);
    std::thread worker([&] { downloader.download(task); });
    while (downloader.bytesReceived() < 7000000)
        QThread::msleep(5);
    // SIGKILL cannot be caught, so no cleanup in the engine runs; the parent expects exit code -1
    // for this end.
    std::raise(SIGKILL);
    worker.join();
    return 4;
}

// The child's file must hold exactly one whole chunk. A fresh downloader in this process then
// resumes from there with a second request at kChunkBytes.
void tst_SyncDownloader::killedDownloadResumesInTheNextProcess()
{
    const QByteArray content = contentOf(12000000, 'K');
    const QByteArray sha1 = m_data.addContent(content);
    DownloadTask task = taskFor(sha1, content.size(), QStringLiteral("killed.bin"));
    const ChildScenario::Result child = ChildScenario::run(
        QStringLiteral("download-then-die"),
        {{QStringLiteral("KELVO_TEST_DATA_PORT"), QString::number(m_data.port())},
         {QStringLiteral("KELVO_TEST_FILE"), task.tempPath},
         {QStringLiteral("KELVO_TEST_SHA1"), QString::fromLatin1(sha1)},
         {QStringLiteral("KELVO_TEST_SIZE"), QString::number(content.size())}});
    QVERIFY(child.finished);
    QCOMPARE(child.exitCode, -1);
    // Only the whole first chunk reached the file before the kill.
    QCOMPARE(QFileInfo(task.tempPath).size(), SyncDownloader::kChunkBytes);

    setPeer(sha1, QString(), 60);
    QTRY_COMPARE(m_data.requests().size(), 1);
    SyncDownloader downloader;
    QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadDone));
    QTRY_COMPARE(m_data.requests().size(), 2);
    QCOMPARE(m_data.requests().last().offset, SyncDownloader::kChunkBytes);
    QVERIFY(TestFiles::read(task.tempPath) == content);
}

void tst_SyncDownloader::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<int>("result");

    QTest::newRow("refused") << 2 << qint64(-1) << int(SyncDownloader::kDownloadRefused);
    QTest::newRow("other failure") << 5 << qint64(-1) << int(SyncDownloader::kDownloadFailed);
    // A count of 1 holds only the status byte, so no content follows.
    QTest::newRow("nothing left to send") << 0 << qint64(1) << int(SyncDownloader::kDownloadDone);
    // A count of 0 leaves no room even for the status byte.
    QTest::newRow("length without its status byte") << 0 << qint64(0) << int(SyncDownloader::kDownloadFailed);
    QTest::newRow("negative length") << 0 << qint64(-5) << int(SyncDownloader::kDownloadFailed);
}

void tst_SyncDownloader::answers()
{
    QFETCH(int, status);
    QFETCH(qint64, length);
    QFETCH(int, result);

    const QByteArray content = contentOf(5000, char(status + length));
    const QByteArray sha1 = m_data.addContent(content);
    DownloadTask task = taskFor(sha1, content.size(), QStringLiteral("answer.bin"));
    QVERIFY(EarlierPartial::leave(task.tempPath, "held"));
    setPeer(sha1, QString(), 60);
    FaultDataServer::Hooks hooks;
    hooks.downloadStatus = status == 0 ? -1 : status;
    if (length != -1) {
        hooks.lengthOverride = length;
        hooks.cutAfter = 0;
    }
    m_data.setHooks(hooks);

    SyncDownloader downloader;
    QCOMPARE(downloader.download(task), result);
    // No answer changes what the temporary file already holds.
    QCOMPARE(TestFiles::read(task.tempPath), QByteArray("held"));
}

void tst_SyncDownloader::answerBeyondTheItemDropsThePartial_data()
{
    QTest::addColumn<qint64>("held");
    QTest::addColumn<qint64>("length");

    // 1 << 40 is 1,099,511,627,776 bytes against an item of 5000.
    QTest::newRow("a terabyte for a small item") << qint64(0) << qint64(1LL << 40);
    // The rest of the item plus its status byte is the most an answer may count.
    QTest::newRow("one byte beyond the rest") << qint64(1234) << qint64(5000 - 1234 + 2);
}

void tst_SyncDownloader::answerBeyondTheItemDropsThePartial()
{
    QFETCH(qint64, held);
    QFETCH(qint64, length);

    // held % 50 gives seeds 0 and 34, one content per row.
    const QByteArray content = contentOf(5000, char(held % 50));
    const QByteArray sha1 = m_data.addContent(content);
    DownloadTask task = taskFor(sha1, content.size(), QStringLiteral("overlong.bin"));
    QVERIFY(EarlierPartial::leave(task.tempPath, content.left(int(held))));
    setPeer(sha1, QString(), 60);
    FaultDataServer::Hooks hooks;
    hooks.lengthOverride = length;
    m_data.setHooks(hooks);

    SyncDownloader downloader;
    // Too long a count fails the download and deletes the partial, its good bytes with it, before
    // any byte counts.
    QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadFailed));
    QVERIFY(!QFileInfo::exists(task.tempPath));
    QCOMPARE(downloader.bytesReceived(), qint64(0));
}

// The child downloads into a small file system of its own, which runs full.
int downloadOntoFullDisk()
{
    // Runs in the child started by fullDiskDropsThePartial, so the mount below is seen only there.
    const QByteArray folder = qgetenv("KELVO_TEST_FOLDER");
    // Creates a new mount namespace and makes / recursively private so no mount leaks back to the
    // parent, then puts a 1 MB tmpfs over the folder; any failure exits 5.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tmpfs", folder.constData(), "tmpfs", 0, "size=1m") != 0)
        return 5;
    const auto dataPort = quint16(qEnvironmentVariableIntValue("KELVO_TEST_DATA_PORT"));
    if (!TransferSettings::pointAt(dataPort, 1))
        return 3;
    DownloadTask task;
    task.tempPath = QFile::decodeName(folder) + QStringLiteral("/partial");
    task.token = QString::fromLatin1(kToken);
    task.secret = QString::fromLatin1(kSecret);
    task.item.setSha1(qEnvironmentVariable("KELVO_TEST_SHA1"));
    task.item.setSize(qEnvironmentVariableIntValue("KELVO_TEST_SIZE"));
    // 100,000 bytes of the 1 MB file system go to the partial, and 12,000,000 bytes of content
    // cannot fit in what is left.
    if (!EarlierPartial::leave(task.tempPath, QByteArray(100000, 'x')))
        return 4;
    {
        QMutexLocker locker(&LanSyncer::hashPeersLock);
        LanSyncer::hashPeers.insert(task.item.sha1(), HashPeer{QString(), QDateTime::currentDateTime().addSecs(-60)});
    }
    SyncDownloader downloader;
    // The parent cannot see into this child's tmpfs, so the result and whether the partial is left
    // go back as reported values.
    ChildScenario::report(QStringLiteral("result"), QString::number(downloader.download(task)));
    ChildScenario::report(QStringLiteral("partial left"), QFileInfo::exists(task.tempPath));
    return 0;
}

void tst_SyncDownloader::fullDiskDropsThePartial()
{
    // unshare and mount need root, so other users skip the case.
    if (::geteuid() != 0)
        QSKIP("a file system of the test's own needs root");
    const QByteArray content = contentOf(12000000, 'n');
    const QByteArray sha1 = m_data.addContent(content);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const ChildScenario::Result child = ChildScenario::run(
        QStringLiteral("download-onto-full-disk"),
        {{QStringLiteral("KELVO_TEST_DATA_PORT"), QString::number(m_data.port())},
         {QStringLiteral("KELVO_TEST_FOLDER"), folder.path()},
         {QStringLiteral("KELVO_TEST_SHA1"), QString::fromLatin1(sha1)},
         {QStringLiteral("KELVO_TEST_SIZE"), QString::number(content.size())}});
    QVERIFY(child.finished);
    QCOMPARE(child.exitCode, 0);
    QCOMPARE(child.values.value(QStringLiteral("result")), QString::number(SyncDownloader::kDownloadFailed));
    // A full disk fails the download and removes the partial it could not finish.
    QCOMPARE(child.values.value(QStringLiteral("partial left")), QStringLiteral("false"));
}

void tst_SyncDownloader::stopDuringAnswerWait()
{
    const QByteArray sha1 = m_data.addContent(contentOf(5000, 's'));
    DownloadTask task = taskFor(sha1, 5000, QStringLiteral("stop.bin"));
    setPeer(sha1, QString(), 60);
    FaultDataServer::Hooks hooks;
    hooks.neverAnswer = true;
    m_data.setHooks(hooks);

    SyncDownloader downloader;
    int result = -1;
    std::thread worker([&] { result = downloader.download(task); });
    QThread::msleep(1500);
    QElapsedTimer clock;
    clock.start();
    downloader.setStopRequested(true);
    worker.join();
    QCOMPARE(result, int(SyncDownloader::kDownloadStopped));
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    // download clears the stop request on its way out, so the same downloader could run again.
    QVERIFY(!downloader.stopRequested());
}

// Rows give the pace, the bytes to fetch and the bounds in ms on the time taken; -1 means no upper
// bound. 200,000 bytes at 1,000,000 per second take 200 ms, and 195 leaves 5 ms for clock slack.
void tst_SyncDownloader::limitSpacesTheReads_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("atLeastMs");
    QTest::addColumn<qint64>("atMostMs");

    // Each read of up to 5000 bytes at 10240 bytes per second takes at least 488 ms.
    QTest::newRow("10240 B/s") << qint64(10240) << 3 * SyncDownloader::kSliceBytes << qint64(3 * 488) << qint64(-1);
    // 5 ms per read: sleeping whole 50 ms steps would take ten times as long.
    QTest::newRow("1 MB/s") << qint64(1000000) << qint64(200000) << qint64(195) << qint64(1500);
}

void tst_SyncDownloader::limitSpacesTheReads()
{
    QFETCH(qint64, limit);
    QFETCH(qint64, bytes);
    QFETCH(qint64, atLeastMs);
    QFETCH(qint64, atMostMs);

    const QByteArray content = contentOf(bytes, char(limit % 100));
    const QByteArray sha1 = m_data.addContent(content);
    DownloadTask task = taskFor(sha1, content.size(), QStringLiteral("limited.bin"));
    setPeer(sha1, QString(), 60);
    SyncDownloader downloader;
    // A limit of 0 reads back as 1 byte per second.
    downloader.setLimit(0);
    QCOMPARE(downloader.limit(), qint64(1));
    downloader.setLimit(limit);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadDone));
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed >= atLeastMs && (atMostMs < 0 || elapsed <= atMostMs), qPrintable(QString::number(elapsed)));
    QVERIFY(TestFiles::read(task.tempPath) == content);
}

// A partial path in a folder that does not exist fails before any connection to the data server.
void tst_SyncDownloader::missingCacheFolderFails()
{
    const QByteArray sha1 = m_data.addContent(contentOf(100, 'f'));
    DownloadTask task = taskFor(sha1, 100, QStringLiteral("nowhere.bin"));
    task.tempPath = m_dir.filePath(QStringLiteral("no-such-folder/") + QString::fromLatin1(sha1));
    setPeer(sha1, QString(), 60);
    SyncDownloader downloader;
    QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadFailed));
    QCOMPARE(m_data.connections(), 0);
}

void tst_SyncDownloader::knownPeerServesTheContent()
{
    const QByteArray content = contentOf(12000000, 'l');
    const QByteArray sha1 = m_peer.addContent(content);
    m_data.addContent(content);
    DownloadTask task = taskFor(sha1, content.size(), QStringLiteral("lan.bin"));
    setPeer(sha1, QStringLiteral("127.0.0.1"), 5);

    SyncDownloader downloader;
    QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadDone));
    QVERIFY(TestFiles::read(task.tempPath) == content);
    QCOMPARE(task.item.size(), qint64(content.size()));
    QCOMPARE(m_data.connections(), 0);
    QTRY_COMPARE(m_peer.requests().size(), 1);
    QCOMPARE(m_peer.requests().first().offset, qint64(0));
}

// cutAfter ends the peer's stream, -1 for no cut; count overrides the peer's stated count;
// dataOffset is where the data server must be asked to continue.
void tst_SyncDownloader::brokenLanTransferCompletesFromDataServer_data()
{
    QTest::addColumn<qint64>("cutAfter");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<qint64>("dataOffset");

    // The peer cuts at 6,000,000 bytes, and the downloader keeps kLanChunkBytes of them for the
    // data server to continue from.
    QTest::newRow("cut after one chunk") << qint64(6000000) << kAsServed << SyncDownloader::kLanChunkBytes;
    // The server item names the size, so a peer that claims more is not followed.
    QTest::newRow("count beyond the item") << qint64(-1) << qint64(1LL << 40) << qint64(0);
    QTest::newRow("negative count") << qint64(-1) << qint64(-7) << qint64(0);
    // A cut at 0 sends the count and no content, so nothing is kept.
    QTest::newRow("peer sends its count only") << qint64(0) << kAsServed << qint64(0);
}

void tst_SyncDownloader::brokenLanTransferCompletesFromDataServer()
{
    QFETCH(qint64, cutAfter);
    QFETCH(qint64, count);
    QFETCH(qint64, dataOffset);

    // The seed adds cutAfter % 7: 6,000,000 gives 6, -1 gives -1 and 0 gives 0.
    const QByteArray content = contentOf(12000000, char('a' + cutAfter % 7));
    const QByteArray sha1 = m_peer.addContent(content);
    m_data.addContent(content);
    FaultDataServer::Hooks hooks;
    hooks.cutAfter = cutAfter;
    hooks.countOverride = count;
    m_peer.setHooks(hooks);
    DownloadTask task = taskFor(sha1, content.size(), QStringLiteral("broken.bin"));
    setPeer(sha1, QStringLiteral("127.0.0.1"), 5);

    SyncDownloader downloader;
    // Each broken peer run still ends done, with the data server asked once for the rest.
    QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadDone));
    QTRY_COMPARE(m_data.requests().size(), 1);
    QCOMPARE(m_data.requests().first().offset, dataOffset);
    QVERIFY(TestFiles::read(task.tempPath) == content);
}

// peerHolds picks what the peer has under the SHA-1: nothing, the first half, or other bytes of
// the same size. held is a partial already fetched from the data server.
void tst_SyncDownloader::stalePeerIsForgotten_data()
{
    QTest::addColumn<QString>("peerHolds");
    QTest::addColumn<qint64>("held");
    QTest::addColumn<qint64>("dataOffset");

    QTest::newRow("file gone") << QStringLiteral("nothing") << qint64(0) << qint64(0);
    QTest::newRow("file shrank") << QStringLiteral("half") << qint64(0) << qint64(0);
    QTest::newRow("file changed, same size") << QStringLiteral("other") << qint64(0) << qint64(0);
    // What the data server sent before stays; only the peer's bytes go.
    QTest::newRow("file changed, after a partial") << QStringLiteral("other") << qint64(1234) << qint64(1234);
}

void tst_SyncDownloader::stalePeerIsForgotten()
{
    QFETCH(QString, peerHolds);
    QFETCH(qint64, held);
    QFETCH(qint64, dataOffset);

    const QByteArray content = contentOf(6000000, char('A' + held % 7 + peerHolds.size()));
    const QByteArray sha1 = m_data.addContent(content);
    if (peerHolds == QLatin1String("half"))
        m_peer.addContentAs(sha1, content.left(content.size() / 2));
    if (peerHolds == QLatin1String("other"))
        m_peer.addContentAs(sha1, contentOf(content.size(), 'z'));
    DownloadTask task = taskFor(sha1, content.size(), QStringLiteral("stale.bin"));
    // A held value of 0 leaves an empty partial.
    QVERIFY(EarlierPartial::leave(task.tempPath, content.left(int(held))));
    setPeer(sha1, QStringLiteral("127.0.0.1"), 5);

    SyncDownloader downloader;
    QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadDone));
    QTRY_COMPARE(m_data.requests().size(), 1);
    QCOMPARE(m_data.requests().first().offset, dataOffset);
    QVERIFY(TestFiles::read(task.tempPath) == content);
    QCOMPARE(task.receivedSha1, QString::fromLatin1(sha1));
    QTRY_COMPARE(m_peer.requests().size(), 1);

    // The next download of that content goes to the data server at once, without asking the peer again.
    QVERIFY(QFile::remove(task.tempPath));
    QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadDone));
    QTRY_COMPARE(m_data.requests().size(), 2);
    // Still one peer request after the second run: the stale entry did not send the downloader
    // back to the peer.
    QCOMPARE(m_peer.requests().size(), 1);
    QVERIFY(TestFiles::read(task.tempPath) == content);
}

// delayMs is how long the peer waits after each slice it trickles; 4500 ms lets the stop land
// inside one wait.
void tst_SyncDownloader::stopDuringLanTransfer_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::newRow("between reads") << 50;
    QTest::newRow("inside a five-second wait") << 4500;
}

void tst_SyncDownloader::stopDuringLanTransfer()
{
    QFETCH(int, delayMs);
    const QByteArray content = contentOf(2000000, char(delayMs % 100));
    const QByteArray sha1 = m_peer.addContent(content);
    FaultDataServer::Hooks hooks;
    // The peer sends 10,000 bytes, then waits delayMs before the next.
    hooks.trickleBytes = 10000;
    hooks.trickleDelayMs = delayMs;
    m_peer.setHooks(hooks);
    DownloadTask task = taskFor(sha1, content.size(), QStringLiteral("trickle.bin"));
    setPeer(sha1, QStringLiteral("127.0.0.1"), 5);

    SyncDownloader downloader;
    int result = -1;
    std::thread worker([&] { result = downloader.download(task); });
    // The stop comes 500 ms in, while the peer is still trickling the 2,000,000 bytes.
    QThread::msleep(500);
    QElapsedTimer clock;
    clock.start();
    downloader.setStopRequested(true);
    worker.join();
    QCOMPARE(result, int(SyncDownloader::kDownloadStopped));
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    // A stop does not turn to the data server.
    QCOMPARE(m_data.connections(), 0);
}

// With no peer entry, the downloader waits for an answer to its question, which the last case
// shows takes about three seconds. A stop 500 ms in must end that wait within 1000 ms without
// contacting the data server.
void tst_SyncDownloader::stopWhileQuestionIsPending()
{
    const QByteArray sha1 = m_data.addContent(contentOf(1000, 'w'));
    DownloadTask task = taskFor(sha1, 1000, QStringLiteral("pending.bin"));
    SyncDownloader downloader;
    int result = -1;
    std::thread worker([&] { result = downloader.download(task); });
    QThread::msleep(500);
    QElapsedTimer clock;
    clock.start();
    downloader.setStopRequested(true);
    worker.join();
    QCOMPARE(result, int(SyncDownloader::kDownloadStopped));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_data.connections(), 0);
    QVERIFY(!downloader.stopRequested());
}

// With no peer entry and no answer, the download waits about three seconds, here between 2900 and
// 6000 ms. It then fetches from the data server and logs that the peer lacks the file.
void tst_SyncDownloader::unansweredQuestionTurnsToDataServerAfterThreeSeconds()
{
    const QByteArray content = contentOf(1000, 'q');
    const QByteArray sha1 = m_data.addContent(content);
    DownloadTask task = taskFor(sha1, content.size(), QStringLiteral("question.bin"));

    DiagnosticCapture diagnostics;
    SyncDownloader downloader;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(downloader.download(task), int(SyncDownloader::kDownloadDone));
    QVERIFY2(clock.elapsed() >= 2900 && clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(TestFiles::read(task.tempPath) == content);
    QVERIFY(diagnostics.text().contains(QLatin1String("Lan not exists file :")));
}

// QCoreApplication comes first so the arguments can be read; a child started by ChildScenario runs
// its scenario and exits with that code instead of running the tests.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString scenario = ChildScenario::requested(app.arguments());
    if (scenario == QLatin1String("download-then-die"))
        return downloadThenDie();
    if (scenario == QLatin1String("download-onto-full-disk"))
        return downloadOntoFullDisk();
    tst_SyncDownloader test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_SyncDownloader.moc"
