// Start-up scan of a large tree, with an empty and with a full files table,
// against `find` listing the same tree with times and sizes, measured in the
// same run; then the memory of the scan and of the watcher over many rounds
// of changes. run-change-detection-bench.sh drives it.

#include "DataAccess.h"
#include "FileSystemMonitor.h"
#include "FilesAccess.h"
#include "SyncPaths.h"
#include "TreeItem.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Each timed measurement runs this many times and the median is reported.
constexpr int kRepetitions = 3;
constexpr int kFilesPerFolder = 100;
// The churn phase appends to kChurnFiles existing files in each of kChurnRounds rounds.
constexpr int kChurnRounds = 20;
constexpr int kChurnFiles = 2000;
// Serves as the timeout both for a find run and for the wait for a round's first batch.
constexpr int kBatchWaitMs = 30000;

// Returns the number on a named line of /proc/self/status: statusKiB("VmRSS") on "VmRSS:   20480
// kB" gives 20480, and -1 if the file or the line is missing; the appended colon keeps a field
// from matching a longer name with the same start.
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Sorts a copy and takes the middle element, so with three values it returns the second smallest.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// root/dNN/eNN/fNNNN.txt: folders of kFilesPerFolder small files.
bool makeTree(const QString &root, int files)
{
    // Rounds up, so 250 files need 3 folders, and the last folder holds 50.
    const int folders = (files + kFilesPerFolder - 1) / kFilesPerFolder;
    int made = 0;
    for (int folder = 0; folder < folders; ++folder) {
        // Folder 250 gives d02/e50: the folder number's hundreds and its remainder, each padded to
        // two digits.
        const QString path = QStringLiteral("%1/d%2/e%3").arg(root).arg(folder / 100, 2, 10, QLatin1Char('0'))
                                 .arg(folder % 100, 2, 10, QLatin1Char('0'));
        if (!QDir().mkpath(path))
            return false;
        // made counts across all folders, so the last folder stops at the requested total.
        for (int i = 0; i < kFilesPerFolder && made < files; ++i, ++made) {
            QFile file(QStringLiteral("%1/f%2.txt").arg(path).arg(i, 4, 10, QLatin1Char('0')));
            if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1)
                return false;
        }
    }
    return true;
}

double timeFind(const QString &root)
{
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    // find prints each path with its modification time and size; the output goes to the null
    // device, the time includes starting the process, and a timeout or a nonzero exit gives -1.
    find.start(QStringLiteral("find"), {root, QStringLiteral("-printf"), QStringLiteral("%p %T@ %s\\n")});
    if (!find.waitForFinished(kBatchWaitMs) || find.exitCode() != 0)
        return -1;
    return timer.nsecsElapsed() / 1e6;
}

// One start of a fresh monitor: the scan plus setting up the watches.
double timeStart(int *pending)
{
    // A fresh monitor per call carries no state from an earlier start; the lambda keeps the size
    // of the most recent batch.
    FileSystemMonitor monitor;
    int paths = 0;
    QObject::connect(&monitor, &FileSystemMonitor::fileSystemAction, [&](const QList<QString> &batch) {
        paths = int(batch.size());
    });
    QElapsedTimer timer;
    timer.start();
    monitor.start();
    // Only start() is timed; stopping and flushing the batch come after the clock is read.
    const double ms = timer.nsecsElapsed() / 1e6;
    monitor.stop();
    // Let the batch go out, so its size shows what the scan found.
    monitor.setDelayForTest(0);
    monitor.onDelayTimeOut();
    *pending = paths;
    return ms;
}

// Records every folder and file under the root with its real modification time, size and folder
// flag, so the full-table scan meets a table that matches the disk.
void fillTable(const QString &root)
{
    SyncPaths *paths = SyncPaths::instance();
    FilesAccess files;
    QSqlDatabase db = DataAccess::instance()->database();
    // All inserts share one transaction, committed after the walk.
    db.transaction();
    QDirIterator it(root, QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        TreeItem item;
        item.setPath(paths->toRelativePath(path));
        item.setMtime(info.lastModified().toSecsSinceEpoch());
        item.setSize(info.isDir() ? 0 : info.size());
        item.setIsFolder(info.isDir());
        item.setSha1(QStringLiteral("0000000000000000000000000000000000000000"));
        item.setRevision(1);
        files.insertTreeItem(item);
    }
    db.commit();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: %s WORK-FOLDER [FILES]\n", argv[0]);
        return 2;
    }
    const QString root = QDir(args.at(1)).absoluteFilePath(QStringLiteral("Kelvo"));
    const int files = args.size() > 2 ? args.at(2).toInt() : 100000;
    QTextStream out(stdout);
    QElapsedTimer phase;
    phase.start();

    if (!makeTree(root, files) || !QDir().mkpath(root + QStringLiteral("/.kelvo.cache"))) {
        std::fprintf(stderr, "could not make the tree\n");
        return 1;
    }
    SyncPaths::instance()->setRootPath(root);
    FilesAccess files0; // opens the database before anything is measured

    timeFind(root); // warm the caches for everyone
    std::vector<double> find, empty, full;
    int emptyPaths = 0;
    int fullPaths = 0;
    // The RSS before scans is the baseline; VmHWM read after the empty-table scans is the process
    // peak so far.
    const qint64 rssBefore = statusKiB("VmRSS");
    for (int i = 0; i < kRepetitions; ++i) {
        find.push_back(timeFind(root));
        empty.push_back(timeStart(&emptyPaths));
    }
    const qint64 peakAfterScan = statusKiB("VmHWM");
    // Covers everything since phase started, including building the tree.
    const qint64 scansMs = phase.restart();
    fillTable(root);
    const qint64 fillMs = phase.restart();
    // The find times from both halves go into one median of six runs.
    for (int i = 0; i < kRepetitions; ++i) {
        find.push_back(timeFind(root));
        full.push_back(timeStart(&fullPaths));
    }
    const double findMs = median(find);
    const double emptyMs = median(empty);
    const double fullMs = median(full);

    // The folder count uses the same rounding up as makeTree.
    out << "items " << files << " files in " << (files + kFilesPerFolder - 1) / kFilesPerFolder << " folders\n";
    out << QStringLiteral("find -printf      %1 ms\n").arg(findMs, 0, 'f', 1);
    out << QStringLiteral("scan, empty table %1 ms  ratio %2  (%3 paths in the batch)\n")
               .arg(emptyMs, 0, 'f', 1).arg(emptyMs / findMs, 0, 'f', 2).arg(emptyPaths);
    out << QStringLiteral("scan, full table  %1 ms  ratio %2  (%3 paths in the batch)\n")
               .arg(fullMs, 0, 'f', 1).arg(fullMs / findMs, 0, 'f', 2).arg(fullPaths);
    out << QStringLiteral("rss before scans %1 MiB, peak during empty-table scans %2 MiB\n")
               .arg(rssBefore / 1024.0, 0, 'f', 1).arg(peakAfterScan / 1024.0, 0, 'f', 1);
    out << QStringLiteral("(scans with find %1 ms, filling the table %2 ms)\n").arg(scansMs).arg(fillMs);
    out.flush();

    // The watcher over many rounds of changes: memory must level off.
    FileSystemMonitor monitor;
    // A 50 ms delay lets each batch go out soon after the writes stop.
    monitor.setDelayForTest(50);
    int batches = 0;
    QObject::connect(&monitor, &FileSystemMonitor::fileSystemAction, [&](const QList<QString> &) { ++batches; });
    // The table is full, so the start-up scan finds nothing to report.
    monitor.start();
    QElapsedTimer wait;
    QList<qint64> rss;
    for (int round = 0; round < kChurnRounds; ++round) {
        // batches is counted before writing, so the wait below ends at the first new batch or
        // after kBatchWaitMs.
        const int seen = batches;
        for (int i = 0; i < kChurnFiles; ++i) {
            // Rounds walk the folders in order, 20 per round with 2000 files, wrapping by the
            // folder count: round 0 writes folders 0..19 and round 1 writes folders 20..39.
            const int folder = (round * kChurnFiles + i) / kFilesPerFolder % ((files + kFilesPerFolder - 1) / kFilesPerFolder);
            QFile file(QStringLiteral("%1/d%2/e%3/f%4.txt").arg(root).arg(folder / 100, 2, 10, QLatin1Char('0'))
                           .arg(folder % 100, 2, 10, QLatin1Char('0')).arg(i % kFilesPerFolder, 4, 10, QLatin1Char('0')));
            // Appending changes the size and the modification time of a file that already exists;
            // a file that cannot be opened is skipped.
            if (file.open(QIODevice::Append))
                file.write("y");
        }
        wait.restart();
        while (batches == seen && wait.elapsed() < kBatchWaitMs)
            app.processEvents(QEventLoop::WaitForMoreEvents, 50);
        // Whatever is still arriving belongs to this round.
        wait.restart();
        while (wait.elapsed() < 200)
            app.processEvents(QEventLoop::WaitForMoreEvents, 50);
        // RSS is sampled once per round; the first and the last samples are compared at the end.
        rss << statusKiB("VmRSS");
    }
    monitor.stop();
    out << QStringLiteral("watcher: %1 rounds of %2 changed files, %3 batches; rss after round 1 %4 MiB, after round %1 %5 MiB\n")
               .arg(kChurnRounds).arg(kChurnFiles).arg(batches)
               .arg(rss.first() / 1024.0, 0, 'f', 1).arg(rss.last() / 1024.0, 0, 'f', 1);
    return 0;
}
