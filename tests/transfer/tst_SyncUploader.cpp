/*
 * Exercises SyncUploader::upload against a FaultDataServer whose first answer, final answer, cut
 * point, stall or silence each case picks, and once against the real service. taskFor writes a
 * file, stamps it with kMtime and fills an UploadTask whose item records that time, size and
 * SHA-1, so a later change to the file shows up as a mismatch. The per-SHA-1 task id kept by
 * TaskCacher is the state shared between attempts: the cases plant ids, read what upload left, and
 * clear them so no id reaches another case. init repoints TransferSettings and zeroes the answer
 * and flush waits. Cases that need a stop run the upload in a thread through uploadInThread, and
 * main can instead run this binary as the child that kills itself mid-upload.
 */
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "ApiTestClient.h"
#include "ChildScenario.h"
#include "DataPortClient.h"
#include "DiagnosticCapture.h"
#include "FaultDataServer.h"
#include "ServerProcess.h"
#include "SyncUploader.h"
#include "TaskCacher.h"
#include "TestFiles.h"
#include "TransferSettings.h"

// The uploader against a stand-in data server whose faults the test picks,
// and against the real service for the main road.
class tst_SyncUploader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void uploadsToTheServiceOnceOnly();
    void firstAndFinalAnswers_data();
    void firstAndFinalAnswers();
    void cutUploadResumesWithStoredTaskId();
    void lostFinalAnswerCostsNothing();
    void killedUploadResumesInTheNextProcess();
    void fileChangedSinceDecisionFails();
    void emptyFileSendsNoContent();
    void stopDuringFirstAnswerWait();
    void silentServerGivesUpAfterItsWaits();
    void limitSpacesTheSlices_data();
    void limitSpacesTheSlices();
    void limitZeroIsOneBytePerSecondAndStopEndsItsSleep();
    void readChunk_data();
    void readChunk();
    void serverThatStopsReadingFailsTheSend();
    void stopWhileTheServerStopsReading();

private:
    UploadTask taskFor(const QByteArray &content, const QString &name);

    QTemporaryDir m_dir;
    FaultDataServer m_server;
    // Reads and writes the same per-SHA-1 task ids the uploader keeps, so a case can plant an id
    // or see what an upload left.
    TaskCacher m_tasks;
};

namespace {
const QByteArray kToken = "0123456789abcdef0123456789abcdef";
const QByteArray kSecret = "fedcba9876543210fedcba9876543210";
// Seconds since 1970 given to every test file and its item; a file whose time moves away from this
// value no longer matches its item.
constexpr qint64 kMtime = 1700000000;

QByteArray contentOf(qint64 size, char seed)
{
    QByteArray content(int(size), Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 131 + seed * 7) ^ (i >> 11));
    return content;
}

// Runs an upload in a thread of its own, as the worker does, so the test can stop it.
int uploadInThread(SyncUploader &uploader, const UploadTask &task, int stopAfterMs, qint64 *stopToReturnMs)
{
    // Blocks for stopAfterMs before asking for the stop, then reports through stopToReturnMs how
    // long the upload took to return after that.
    int result = -1;
    std::thread worker([&] { result = uploader.upload(task); });
    QThread::msleep(ulong(stopAfterMs));
    QElapsedTimer clock;
    clock.start();
    uploader.setStopRequested(true);
    worker.join();
    *stopToReturnMs = clock.elapsed();
    return result;
}
} // namespace

void tst_SyncUploader::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_server.setCredentials(kToken, kSecret);
    QVERIFY(m_server.start());
}

// Zeroing both waits undoes what silentServerGivesUpAfterItsWaits and
// serverThatStopsReadingFailsTheSend set for themselves.
void tst_SyncUploader::init()
{
    m_server.clearHooks();
    m_server.clearRequests();
    QVERIFY(TransferSettings::pointAt(m_server.port()));
    SyncUploader::setAnswerWaitMsForTesting(0);
    SyncUploader::setFlushWaitMsForTesting(0);
}

// Writes content to a file in m_dir and stamps it with kMtime. The item records the same path,
// SHA-1, size and time, so the file matches the item until a case changes it.
UploadTask tst_SyncUploader::taskFor(const QByteArray &content, const QString &name)
{
    UploadTask task;
    task.token = QString::fromLatin1(kToken);
    task.secret = QString::fromLatin1(kSecret);
    task.absolutePath = m_dir.filePath(name);
    TestFiles::write(task.absolutePath, content);
    TestFiles::setModificationTime(task.absolutePath, kMtime);
    task.item.setPath(QLatin1Char('/') + name);
    task.item.setSha1(TestFiles::sha1Hex(content));
    task.item.setSize(content.size());
    task.item.setMtime(kMtime);
    return task;
}

// After the upload to a real service, the stored task id is 0 and the object is recorded. A
// download from offset 0 then returns the same 12,000,000 bytes.
void tst_SyncUploader::uploadsToTheServiceOnceOnly()
{
    ServerProcess service;
    QVERIFY(service.start());
    ApiTestClient api;
    QVERIFY(api.connectTo(service.apiPort(), service.caPem()));
    const std::optional<Token> token = api.signUp("uploader");
    QVERIFY(token);
    QVERIFY(TransferSettings::pointAt(service.dataPort()));

    DiagnosticCapture diagnostics;
    const QByteArray content = contentOf(12000000, 'u');
    UploadTask task = taskFor(content, QStringLiteral("service.bin"));
    task.token = QString::fromStdString(token->token());
    task.secret = QString::fromStdString(token->secret());
    SyncUploader uploader;
    QCOMPARE(uploader.upload(task), int(SyncUploader::kUploadDone));
    QCOMPARE(uploader.bytesSent(), qint64(content.size()));
    QCOMPARE(m_tasks.getCacheTaskId(task.item.sha1()), qint64(0));

    const QByteArray sha1 = task.item.sha1().toLatin1();
    QCOMPARE(api.operate(ApiTestClient::object("/service.bin", false, sha1, content.size())).error(),
             FileOperationResult::SUCCESS);
    const DataPortClient::Download back = DataPortClient::download(
        service.dataPort(), QByteArray::fromStdString(token->token()), QByteArray::fromStdString(token->secret()), 0,
        sha1);
    QVERIFY(back.content == content);

    // The service holds the content now, so a second upload sends none of it.
    QCOMPARE(uploader.upload(task), int(SyncUploader::kUploadDone));
    // bytesSent adds up over the uploader's life, so it still reads 12,000,000 after a second
    // upload that sent none.
    QCOMPARE(uploader.bytesSent(), qint64(content.size()));
    QVERIFY(!diagnostics.text().contains(task.token));
    QVERIFY(!diagnostics.text().contains(task.secret));
}

void tst_SyncUploader::firstAndFinalAnswers_data()
{
    QTest::addColumn<int>("firstStatus");
    QTest::addColumn<int>("finalStatus");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("contentSent");
    QTest::addColumn<bool>("storedIdKept");

    QTest::newRow("already held") << 1 << -1 << int(SyncUploader::kUploadDone) << false << true;
    QTest::newRow("quota exhausted") << 2 << -1 << int(SyncUploader::kUploadOutOfQuota) << false << true;
    QTest::newRow("refused") << 3 << -1 << int(SyncUploader::kUploadFailed) << false << true;
    // Status 7 is read like 0: the content goes out.
    QTest::newRow("any other first status sends") << 7 << -1 << int(SyncUploader::kUploadDone) << true << false;
    QTest::newRow("final failure") << 0 << 4 << int(SyncUploader::kUploadFailed) << true << false;
    QTest::newRow("final zero is failure too") << 0 << 0 << int(SyncUploader::kUploadFailed) << true << false;
}

void tst_SyncUploader::firstAndFinalAnswers()
{
    QFETCH(int, firstStatus);
    QFETCH(int, finalStatus);
    QFETCH(int, result);
    QFETCH(bool, contentSent);
    QFETCH(bool, storedIdKept);

    FaultDataServer::Hooks hooks;
    hooks.firstStatus = firstStatus;
    hooks.finalStatus = finalStatus;
    m_server.setHooks(hooks);
    const QByteArray content = contentOf(20000, char(firstStatus * 10 + finalStatus));
    const UploadTask task = taskFor(content, QStringLiteral("answers.bin"));
    // Plants id 77 so the first request must carry it.
    m_tasks.setCacheTaskId(task.item.sha1(), 77);

    SyncUploader uploader;
    QCOMPARE(uploader.upload(task), result);
    QCOMPARE(uploader.bytesSent(), contentSent ? qint64(content.size()) : qint64(0));
    QTRY_COMPARE(m_server.requests().size(), 1);
    QCOMPARE(m_server.requests().first().taskId, qint64(77));
    QCOMPARE(m_server.requests().first().credentials, kToken + kSecret);
    // A refusal is no reason to touch anything local.
    QVERIFY(TestFiles::read(task.absolutePath) == content);
    // Early answers leave 77, a done upload clears the id to 0, and a final failure leaves a new
    // id that is neither.
    const qint64 stored = m_tasks.getCacheTaskId(task.item.sha1());
    if (storedIdKept)
        QCOMPARE(stored, qint64(77));
    else if (result == SyncUploader::kUploadDone)
        QCOMPARE(stored, qint64(0));
    else
        QVERIFY2(stored != 77 && stored != 0, qPrintable(QString::number(stored)));
    // Removes the id so it does not outlive this row.
    m_tasks.removeCache(task.item.sha1());
}

void tst_SyncUploader::cutUploadResumesWithStoredTaskId()
{
    const QByteArray content = contentOf(12000000, 'c');
    const UploadTask task = taskFor(content, QStringLiteral("cut.bin"));
    FaultDataServer::Hooks hooks;
    hooks.cutAfter = 7000000;
    m_server.setHooks(hooks);

    SyncUploader uploader;
    QCOMPARE(uploader.upload(task), int(SyncUploader::kUploadFailed));
    QTRY_COMPARE(m_server.requests().size(), 1);
    const qint64 taskId = m_tasks.getCacheTaskId(task.item.sha1());
    QVERIFY(taskId > 0);
    QCOMPARE(m_server.partialSize(taskId), qint64(7000000));

    m_server.clearHooks();
    m_server.clearRequests();
    const qint64 before = uploader.bytesSent();
    QCOMPARE(uploader.upload(task), int(SyncUploader::kUploadDone));
    QTRY_COMPARE(m_server.requests().size(), 1);
    const FaultDataServer::Request resumed = m_server.requests().first();
    QCOMPARE(resumed.taskId, taskId);
    QCOMPARE(resumed.contentReceived, qint64(5000000));
    QCOMPARE(uploader.bytesSent() - before, qint64(5000000));
    QVERIFY(m_server.content(task.item.sha1().toLatin1()) == content);
    // A done upload clears the stored id.
    QCOMPARE(m_tasks.getCacheTaskId(task.item.sha1()), qint64(0));
}

// The content arrives but the final answer is dropped, so the first upload fails with its id
// stored; the retry sends nothing and is done.
void tst_SyncUploader::lostFinalAnswerCostsNothing()
{
    const QByteArray content = contentOf(30000, 'l');
    const UploadTask task = taskFor(content, QStringLiteral("lost.bin"));
    FaultDataServer::Hooks hooks;
    hooks.dropFinalAnswer = true;
    m_server.setHooks(hooks);

    SyncUploader uploader;
    QCOMPARE(uploader.upload(task), int(SyncUploader::kUploadFailed));
    QVERIFY(m_tasks.getCacheTaskId(task.item.sha1()) > 0);

    m_server.clearHooks();
    const qint64 before = uploader.bytesSent();
    QCOMPARE(uploader.upload(task), int(SyncUploader::kUploadDone));
    QCOMPARE(uploader.bytesSent(), before);
    m_tasks.removeCache(task.item.sha1());
}

// The child uploads and kills itself mid-content, as a crash or a kill -9 would end the program.
int uploadThenDie()
{
    // Runs in the child started by killedUploadResumesInTheNextProcess, with the port, file and
    // SHA-1 in the environment; returns 3 if the settings cannot be set.
    const auto port = quint16(qEnvironmentVariableIntValue("KELVO_TEST_DATA_PORT"));
    if (!TransferSettings::pointAt(port))
        return 3;
    UploadTask task;
    task.token = QString::fromLatin1(kToken);
    task.secret = QString::fromLatin1(kSecret);
    task.absolutePath = qEnvironmentVariable("KELVO_TEST_FILE");
    task.item.setSha1(qEnvironmentVariable("KELVO_TEST_SHA1"));
    task.item.setMtime(kMtime);
    SyncUploader uploader;
    // At 4,000,000 bytes per second, the 3,000,000 bytes below take about 0.75 s, enough for the 5
    // ms polls to catch the count.
    uploader.setLimit(4000000);
    std::thread worker([&] { uploader.upload(task); });
    while (uploader.bytesSent() < 3000000)
        QThread::msleep(5);
    // SIGKILL cannot be caught, so nothing in the uploader cleans up; the parent expects exit code
    // -1.
    std::raise(SIGKILL);
    worker.join();
    return 4;
}

void tst_SyncUploader::killedUploadResumesInTheNextProcess()
{
    const QByteArray content = contentOf(12000000, 'K');
    const UploadTask task = taskFor(content, QStringLiteral("killed.bin"));
    const ChildScenario::Result child = ChildScenario::run(
        QStringLiteral("upload-then-die"),
        {{QStringLiteral("KELVO_TEST_DATA_PORT"), QString::number(m_server.port())},
         {QStringLiteral("KELVO_TEST_FILE"), task.absolutePath},
         {QStringLiteral("KELVO_TEST_SHA1"), task.item.sha1()}});
    QVERIFY(child.finished);
    QCOMPARE(child.exitCode, -1);
    QTRY_COMPARE(m_server.requests().size(), 1);

    // The task id was stored before the first chunk, so this process finds the partial.
    const qint64 taskId = m_tasks.getCacheTaskId(task.item.sha1());
    QVERIFY(taskId > 0);
    const qint64 held = m_server.partialSize(taskId);
    // The child waited until 3,000,000 bytes had gone out before it died, and 12,000,000 is the
    // whole file.
    QVERIFY2(held >= 3000000 && held < content.size(), qPrintable(QString::number(held)));
    m_server.clearRequests();
    SyncUploader uploader;
    QCOMPARE(uploader.upload(task), int(SyncUploader::kUploadDone));
    QTRY_COMPARE(m_server.requests().size(), 1);
    QCOMPARE(m_server.requests().first().contentReceived, content.size() - held);
    QVERIFY(m_server.content(task.item.sha1().toLatin1()) == content);
}

void tst_SyncUploader::fileChangedSinceDecisionFails()
{
    const QByteArray content = contentOf(30000, 'm');
    UploadTask task = taskFor(content, QStringLiteral("modified.bin"));
    // The file's time now differs from the item's by 5 s, so the upload fails after its first
    // request without sending content.
    TestFiles::setModificationTime(task.absolutePath, kMtime + 5);

    SyncUploader uploader;
    QCOMPARE(uploader.upload(task), int(SyncUploader::kUploadFailed));
    QCOMPARE(uploader.bytesSent(), qint64(0));
    QTRY_COMPARE(m_server.requests().size(), 1);
    QCOMPARE(m_server.requests().first().contentReceived, qint64(0));
    // Removes any id the failed upload stored.
    m_tasks.removeCache(task.item.sha1());
}

void tst_SyncUploader::emptyFileSendsNoContent()
{
    const UploadTask task = taskFor(QByteArray(), QStringLiteral("empty.bin"));
    SyncUploader uploader;
    QCOMPARE(uploader.upload(task), int(SyncUploader::kUploadDone));
    QCOMPARE(uploader.bytesSent(), qint64(0));
    QTRY_COMPARE(m_server.requests().size(), 1);
    QCOMPARE(m_server.requests().first().size, qint64(0));
    QVERIFY(m_server.holds(task.item.sha1().toLatin1()));
}

void tst_SyncUploader::stopDuringFirstAnswerWait()
{
    FaultDataServer::Hooks hooks;
    hooks.neverAnswer = true;
    m_server.setHooks(hooks);
    const UploadTask task = taskFor(contentOf(1000, 's'), QStringLiteral("stop.bin"));

    SyncUploader uploader;
    qint64 stopToReturn = 0;
    QCOMPARE(uploadInThread(uploader, task, 1500, &stopToReturn), int(SyncUploader::kUploadStopped));
    QVERIFY2(stopToReturn < 1500, qPrintable(QString::number(stopToReturn)));
    QVERIFY(!uploader.stopRequested());
}

void tst_SyncUploader::silentServerGivesUpAfterItsWaits()
{
    FaultDataServer::Hooks hooks;
    hooks.neverAnswer = true;
    m_server.setHooks(hooks);
    // 20 ms per wait, so the silence fails after at least kAnswerWaits of them, less 50 ms of
    // slack, and the log names SyncUploader::upload.
    SyncUploader::setAnswerWaitMsForTesting(20);
    const UploadTask task = taskFor(contentOf(1000, 'n'), QStringLiteral("silent.bin"));

    DiagnosticCapture diagnostics;
    SyncUploader uploader;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(uploader.upload(task), int(SyncUploader::kUploadFailed));
    QVERIFY(clock.elapsed() >= SyncUploader::kAnswerWaits * 20 - 50);
    QVERIFY(diagnostics.text().contains(QLatin1String("SyncUploader::upload")));
}

void tst_SyncUploader::limitSpacesTheSlices_data()
{
    // Rows give the pace, the bytes to send and bounds in ms; -1 means no upper bound. 200,000
    // bytes at 1,000,000 per second take 200 ms, so 195 leaves 5 ms of clock slack.
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("atLeastMs");
    QTest::addColumn<qint64>("atMostMs");

    // 5000 bytes at 10240 bytes per second take 488 ms each.
    QTest::newRow("10240 B/s") << qint64(10240) << 3 * SyncUploader::kSliceBytes << qint64(3 * 488) << qint64(-1);
    // 5 ms per slice: sleeping whole 50 ms steps would take ten times as long.
    QTest::newRow("1 MB/s") << qint64(1000000) << qint64(200000) << qint64(195) << qint64(1500);
}

void tst_SyncUploader::limitSpacesTheSlices()
{
    QFETCH(qint64, limit);
    QFETCH(qint64, bytes);
    QFETCH(qint64, atLeastMs);
    QFETCH(qint64, atMostMs);

    const QByteArray content = contentOf(bytes, char(limit % 100));
    const UploadTask task = taskFor(content, QStringLiteral("limited.bin"));
    SyncUploader uploader;
    uploader.setLimit(limit);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(uploader.upload(task), int(SyncUploader::kUploadDone));
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed >= atLeastMs && (atMostMs < 0 || elapsed <= atMostMs), qPrintable(QString::number(elapsed)));
}

// A limit of 0 reads back as 1 byte per second, and -1 stays -1. At 1 byte per second one slice
// goes out and the sleep after it would be very long; the stop 500 ms in must cut it short within
// 1000 ms.
void tst_SyncUploader::limitZeroIsOneBytePerSecondAndStopEndsItsSleep()
{
    SyncUploader uploader;
    uploader.setLimit(0);
    QCOMPARE(uploader.limit(), qint64(1));
    uploader.setLimit(-1);
    QCOMPARE(uploader.limit(), qint64(-1));
    uploader.setLimit(0);

    const UploadTask task = taskFor(contentOf(SyncUploader::kSliceBytes, 'z'), QStringLiteral("zero.bin"));
    qint64 stopToReturn = 0;
    QCOMPARE(uploadInThread(uploader, task, 500, &stopToReturn), int(SyncUploader::kUploadStopped));
    QVERIFY2(stopToReturn < 1000, qPrintable(QString::number(stopToReturn)));
    // The one slice sent before the sleep is all that counts.
    QCOMPARE(uploader.bytesSent(), SyncUploader::kSliceBytes);
    m_tasks.removeCache(task.item.sha1());
}

// Rows give the file size, the offset, the file's time in seconds and nanoseconds, the time
// recorded at the decision, and the expected result and length. Offset 10,000,000 of 12,000,000
// leaves 2,000,000. Offsets at or past the end give an empty buffer and true, while a negative
// offset or a time 1 s off fails.
void tst_SyncUploader::readChunk_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("fileTime");    // seconds since 1970
    QTest::addColumn<long>("nanoseconds");
    QTest::addColumn<qint64>("recorded");    // the time the decision saw
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("length");

    QTest::newRow("first chunk of a large file") << qint64(12000000) << qint64(0) << kMtime << 0L << kMtime << true << qint64(5000000);
    QTest::newRow("last chunk") << qint64(12000000) << qint64(10000000) << kMtime << 0L << kMtime << true << qint64(2000000);
    QTest::newRow("at the end") << qint64(1000) << qint64(1000) << kMtime << 0L << kMtime << true << qint64(0);
    QTest::newRow("beyond the end") << qint64(1000) << qint64(5000) << kMtime << 0L << kMtime << true << qint64(0);
    QTest::newRow("negative offset") << qint64(1000) << qint64(-1) << kMtime << 0L << kMtime << false << qint64(0);
    QTest::newRow("changed file") << qint64(1000) << qint64(0) << kMtime + 1 << 0L << kMtime << false << qint64(0);
    // The worker records whole seconds as the file system counts them, rounded down.
    QTest::newRow("before 1970, with a fraction") << qint64(1000) << qint64(0) << qint64(-2) << 500000000L
                                                   << qint64(-2) << true << qint64(1000);
}

void tst_SyncUploader::readChunk()
{
    QFETCH(qint64, size);
    QFETCH(qint64, offset);
    QFETCH(qint64, fileTime);
    QFETCH(long, nanoseconds);
    QFETCH(qint64, recorded);
    QFETCH(bool, ok);
    QFETCH(qint64, length);

    const QByteArray content = contentOf(size, 'r');
    const QString path = m_dir.filePath(QStringLiteral("chunk.bin"));
    QVERIFY(TestFiles::write(path, content));
    // Sets both the access and modification times to fileTime plus nanoseconds; the last row's -2
    // s plus 0.5 s is -1.5 s, whose floor of -2 matches recorded.
    const timespec times[2] = {{time_t(fileTime), nanoseconds}, {time_t(fileTime), nanoseconds}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    // Starts with other bytes, so a true result must replace the buffer whole.
    QByteArray buffer("left over");
    QCOMPARE(SyncUploader::readChunk(path, offset, buffer, recorded), ok);
    if (ok) {
        QCOMPARE(qint64(buffer.size()), length);
        QVERIFY(buffer == content.mid(offset, length));
    }
    // A missing file fails the read.
    QVERIFY(!SyncUploader::readChunk(m_dir.filePath(QStringLiteral("missing.bin")), 0, buffer, 0));
}

// Last, because the stand-in holds its connection for the stall before it takes the next one.
void tst_SyncUploader::serverThatStopsReadingFailsTheSend()
{
    FaultDataServer::Hooks hooks;
    hooks.stallMs = 3000;
    m_server.setHooks(hooks);
    SyncUploader::setFlushWaitMsForTesting(300);
    const UploadTask task = taskFor(contentOf(40000000, 'w'), QStringLiteral("stalled.bin"));
    DiagnosticCapture diagnostics;
    SyncUploader uploader;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(uploader.upload(task), int(SyncUploader::kUploadFailed));
    QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(uploader.bytesSent() < 40000000);
    QVERIFY(diagnostics.text().contains(QLatin1String("SyncUploader::upload")));
    // The id stays for the next attempt.
    QVERIFY(m_tasks.getCacheTaskId(task.item.sha1()) > 0);
}

// The same kind of stall, 4000 ms, with the flush wait left at init's 0; a stop 1000 ms in must
// end the upload within 1500 ms.
void tst_SyncUploader::stopWhileTheServerStopsReading()
{
    FaultDataServer::Hooks hooks;
    hooks.stallMs = 4000;
    m_server.setHooks(hooks);
    const UploadTask task = taskFor(contentOf(40000000, 'v'), QStringLiteral("stalled-stop.bin"));
    SyncUploader uploader;
    qint64 stopToReturn = 0;
    QCOMPARE(uploadInThread(uploader, task, 1000, &stopToReturn), int(SyncUploader::kUploadStopped));
    QVERIFY2(stopToReturn < 1500, qPrintable(QString::number(stopToReturn)));
    QVERIFY(uploader.bytesSent() < 40000000);
}

// A child started as upload-then-die runs that scenario and exits with its code instead of running
// the tests.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (ChildScenario::requested(app.arguments()) == QLatin1String("upload-then-die"))
        return uploadThenDie();
    tst_SyncUploader test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_SyncUploader.moc"
