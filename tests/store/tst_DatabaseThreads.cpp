/*
 * Runs four threads against the database at the same time, each writing and reading files, tasks,
 * preferences and file marks for 150 rounds. The threads share an array of published rounds, so
 * each can read a row its neighbour has just inserted. Failures are counted atomically, and up to
 * ten notes are kept under a mutex. A DiagnosticCapture collects log output only while the threads
 * run. Afterwards the test checks row counts that follow from the constants and that only the
 * default connection is left.
 */
#include "DataAccess.h"
#include "DiagnosticCapture.h"
#include "FileStateCacher.h"
#include "FilesAccess.h"
#include "Preferences.h"
#include "TaskCacher.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QSqlQuery>
#include <QTest>
#include <QThread>

#include <atomic>
#include <optional>

namespace {

// With these values: 4 × 150 = 600 file and task rows, marks every 10 rounds in batches of 5, and
// a 30 s deadline for the whole run.
constexpr int kThreads = 4;
constexpr int kRounds = 150;
constexpr int kMarkEvery = 10;
constexpr int kMarksPerBatch = 5;
constexpr int kDeadlineMs = 30000;

int countRows(const QString &table)
{
    QSqlQuery query(DataAccess::instance()->database());
    if (!query.exec(QStringLiteral("SELECT count(*) FROM %1").arg(table)) || !query.next())
        return -1;
    return query.value(0).toInt();
}

QString filePath(int thread, int round)
{
    return QStringLiteral("/t%1/f%2").arg(thread).arg(round);
}

} // namespace

class tst_DatabaseThreads : public QObject
{
    Q_OBJECT

private slots:
    void fourThreadsHammerTheTables();
};

// Every thread writes and reads all four tables, checks its own results and
// reads what its neighbour has just committed; nothing may fail, wait out
// or warn, and every thread's connection must be gone once it ends.
void tst_DatabaseThreads::fourThreadsHammerTheTables()
{
    DataAccess::instance();
    // Thread 0 uses this object, made in the main thread, so an object used from a thread other
    // than the one that made it is covered too.
    FilesAccess createdInMainThread;
    // -1 means the thread has not inserted anything yet; otherwise the value is the last round
    // whose row has been inserted.
    std::atomic<int> published[kThreads];
    for (auto &value : published)
        value = -1;
    std::atomic<int> failures{0};
    QStringList failureNotes;
    QMutex notesLock;
    const QDeadlineTimer deadline(kDeadlineMs);

    auto fail = [&](const QString &note) {
        ++failures;
        QMutexLocker locker(&notesLock);
        if (failureNotes.size() < 10)
            failureNotes << note;
    };

    // Kept in an optional so the capture can be ended right after the threads, before the checks
    // below run.
    std::optional<DiagnosticCapture> diagnostics;
    diagnostics.emplace();
    QList<QThread *> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads << QThread::create([&, t] {
            FilesAccess own;
            FilesAccess &files = t == 0 ? createdInMainThread : own;
            FileStateCacher marks;
            TaskCacher tasks;
            Preferences preferences;
            const QString preference = QStringLiteral("thread%1").arg(t);
            // A thread stops early once the shared deadline has passed, which the check after the
            // join then reports.
            for (int r = 0; r < kRounds && !deadline.hasExpired(); ++r) {
                TreeItem item;
                item.setPath(filePath(t, r));
                item.setSha1(QStringLiteral("s%1-%2").arg(t).arg(r));
                item.setRevision(r);
                files.insertTreeItem(item);
                // Published only after the insert has returned, so a neighbour never looks for a
                // row that has not been written yet.
                published[t] = r;

                TreeItem read;
                if (!files.getTreeItem(filePath(t, r), read) || read.sha1() != item.sha1())
                    fail(QStringLiteral("own row %1").arg(filePath(t, r)));
                const int neighbour = (t + 1) % kThreads;
                const int seen = published[neighbour];
                if (seen >= 0 && !files.getTreeItem(filePath(neighbour, seen), read))
                    fail(QStringLiteral("neighbour row %1").arg(filePath(neighbour, seen)));
                // Each round adds one row under /t<t>, so after round r the listing holds r + 1
                // items; round 0 gives 1.
                if (files.getFolderTreeItems(QStringLiteral("/t%1").arg(t)).size() != r + 1)
                    fail(QStringLiteral("folder listing of thread %1").arg(t));

                // Unique for every thread and round, for example thread 2 in round 7 gives
                // 2000007.
                const qint64 taskId = qint64(t) * 1'000'000 + r;
                tasks.setCacheTaskId(item.sha1(), taskId);
                if (tasks.getCacheTaskId(item.sha1()) != taskId)
                    fail(QStringLiteral("task id %1").arg(taskId));

                // Each thread overwrites one key every round, so the table ends with one row per
                // thread.
                if (!preferences.setPreference(preference, QString::number(r))
                    || preferences.getPreference(preference, -1).toInt() != r)
                    fail(QStringLiteral("preference %1").arg(preference));

                // Rounds 0, 10, …, 140 give 15 batches per thread. Each adds 5 marks and removes
                // 1, leaving 4 × 15 × 4 = 240 rows in all.
                if (r % kMarkEvery == 0) {
                    QStringList batch;
                    for (int k = 0; k < kMarksPerBatch; ++k)
                        batch << QStringLiteral("/t%1/m%2-%3").arg(t).arg(r).arg(k);
                    marks.insert(batch);
                    marks.remove(batch.first());
                }
            }
        });
    }
    for (QThread *thread : std::as_const(threads))
        thread->start();
    bool joined = true;
    for (QThread *thread : std::as_const(threads)) {
        // Each wait may run 5 s past the shared deadline. joined is placed second in the && so
        // that every thread is waited for, even after one has timed out.
        joined = thread->wait(QDeadlineTimer(deadline.remainingTime() + 5000)) && joined;
        if (thread->isFinished())
            delete thread;
    }
    const QStringList lines = diagnostics->lines();
    diagnostics.reset();
    // The threads use this frame's locals: returning while they run is not an option.
    if (!joined)
        qFatal("database threads still running after the deadline");
    QVERIFY(!deadline.hasExpired());
    QVERIFY2(failures == 0, qPrintable(failureNotes.join(QStringLiteral("; "))));
    QVERIFY2(lines.isEmpty(), qPrintable(lines.join(QLatin1Char('\n'))));
    // 4 × 150 = 600 rows in files and in tasks, and 4 in preferences.
    QCOMPARE(countRows(QStringLiteral("files")), kThreads * kRounds);
    QCOMPARE(countRows(QStringLiteral("tasks")), kThreads * kRounds);
    QCOMPARE(countRows(QStringLiteral("preferences")), kThreads);
    QCOMPARE(countRows(QStringLiteral("filestate")), kThreads * (kRounds / kMarkEvery) * (kMarksPerBatch - 1));
    // Every per-thread connection must have been removed when its thread ended, leaving only the
    // default one.
    QCOMPARE(QSqlDatabase::connectionNames(), QStringList{QString::fromLatin1(QSqlDatabase::defaultConnection)});
}

QTEST_GUILESS_MAIN(tst_DatabaseThreads)
#include "tst_DatabaseThreads.moc"
