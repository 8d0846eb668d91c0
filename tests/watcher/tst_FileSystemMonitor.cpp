/*
 * Tests FileSystemMonitor end to end: its quiet time and batching, which paths it filters out, how
 * it merges letter case, announces removals and expands folder renames and moves, how its start-up
 * scan compares the disk with the FilesAccess table, and whether a file written during start-up is
 * seen. Each test gets a fresh temporary base holding the root folder and its cache folder, an
 * emptied table and a new monitor watched by two spies: m_batches for fileSystemAction, whose
 * first argument is the list of paths in a batch, and m_removed for fileRemoved. Tests either feed
 * events by calling the monitor's on... slots or change the disk. One case, run only as root,
 * starts this same program again as the user nobody in child mode, which main() dispatches to
 * runClosedFolderChild().
 */
#include "ChildScenario.h"
#include "FileSystemMonitor.h"
#include "FilesAccess.h"
#include "OtherUserProgram.h"
#include "SyncPaths.h"
#include "TestFiles.h"
#include "TreeItem.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 10000;
constexpr int kShortDelayMs = 100;
// A fixed modification time in seconds, set both on disk and in rows so that the scan sees those
// items as in step.
constexpr qint64 kKnownTime = 1600000000;

// Every row gets the same checksum and revision 1, so rows differ only in path, time and folder
// flag.
TreeItem row(const QString &path, qint64 mtime, bool isFolder = false)
{
    TreeItem item;
    item.setPath(path);
    item.setMtime(mtime);
    item.setIsFolder(isFolder);
    item.setSha1(QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    item.setRevision(1);
    return item;
}

// The paths of the batch emitted index-th, from the signal's first argument.
QStringList batchAt(const QSignalSpy &spy, int index)
{
    return spy.at(index).at(0).value<QList<QString>>();
}

// One path per fileRemoved emission, in the order they came.
QStringList removals(const QSignalSpy &spy)
{
    QStringList paths;
    for (const QList<QVariant> &arguments : spy)
        paths << arguments.at(0).toString();
    return paths;
}

// The child's own time limit; the parent waits this plus kWaitMs for it to finish.
constexpr int kClosedFolderChildMs = 20000;
const QString kClosedFolderScenario = QStringLiteral("closedFolder");

// The monitor as another user runs it: every batch told as it comes, until
// both files of the folder "d" are among the paths or the time is up.
int runClosedFolderChild()
{
    // The root comes from the environment the parent sets up in closedFolderIsWatchedOnceOpened.
    SyncPaths::instance()->setRootPath(qEnvironmentVariable("KELVO_TEST_ROOT"));
    FileSystemMonitor monitor;
    monitor.setDelayForTest(kShortDelayMs);
    QSet<QString> seen;
    QObject::connect(&monitor, &FileSystemMonitor::fileSystemAction, [&seen](const QList<QString> &paths) {
        for (const QString &path : paths)
            seen.insert(path);
        // Each batch is reported as it arrives, so the parent can see that "/d" was met before the
        // folder opens.
        ChildScenario::report(QStringLiteral("batch"), QStringList(paths).join(QLatin1Char(',')));
        if (seen.contains(QStringLiteral("/d/inner.txt")) && seen.contains(QStringLiteral("/d/new.txt")))
            QCoreApplication::quit();
    });
    monitor.start();
    ChildScenario::report(QStringLiteral("watching"), true);
    QTimer::singleShot(kClosedFolderChildMs, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    // Sorted so the final "seen" line is the same for the same set of paths; the parent splits it
    // on commas.
    QStringList sorted(seen.cbegin(), seen.cend());
    sorted.sort();
    ChildScenario::report(QStringLiteral("seen"), sorted.join(QLatin1Char(',')));
    // Exits with 0 even when the files were never seen; the parent judges by the "seen" line.
    return 0;
}

// Waits for a line of the child's that begins with the prefix and holds the text.
bool waitForChildLine(QProcess &child, QStringList &lines, const QString &prefix, const QString &text)
{
    QDeadlineTimer deadline(kWaitMs);
    for (;;) {
        // All lines read so far stay in lines and are searched again each round, so a line that
        // came while waiting for an earlier prefix still counts later.
        while (child.canReadLine())
            lines << QString::fromUtf8(child.readLine()).trimmed();
        for (const QString &line : std::as_const(lines)) {
            // An empty text matches any line with the prefix, as contains() of an empty string is
            // true.
            if (line.startsWith(prefix) && line.contains(text))
                return true;
        }
        // Lines are read before this check, so output left by a child that has just exited is
        // still searched once.
        if (deadline.hasExpired() || child.state() == QProcess::NotRunning)
            return false;
        child.waitForReadyRead(50);
    }
}

bool writeAsRoot(const QString &path, const QByteArray &content)
{
    // Runs in the parent, which is root in the only test that calls it, so it can write inside a
    // folder of mode 000.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    // False on a short write as well as on a failed close.
    return ::close(fd) == 0 && written;
}

} // namespace

class TestFileSystemMonitor : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void realDelayIsInPlace();
    void filteredPathsProduceNothing_data();
    void filteredPathsProduceNothing();
    void ignoredNamesAndFolderChangesOnDiskProduceNothing();
    void threeSavesWithinTheDelayGiveOnePath();
    void laterLetterCaseIsKept();
    void removalIsAnnouncedAtOnceAndBatched();
    void folderRenameExpandsToEveryPath();
    void folderNamedFromOutsideTheRootIsOnlyAdded();
    void folderMovedInIsReportedWithContent();
    void startWithEmptyTableReportsEverythingInKeyOrder();
    void startFindsTouchedNewAndVanishedItems();
    void startScanListsLinksWithoutEnteringThem();
    void missingRootWithRowsReportsNothing();
    void stopStillDeliversTheCollectedBatch();
    void fileWrittenDuringTheStartIsReported();
    void closedFolderIsWatchedOnceOpened_data();
    void closedFolderIsWatchedOnceOpened();

private:
    QString root(const QString &relative = QString()) const;
    // Starts a monitor with a short quiet time and waits out the batch of
    // the start-up scan, if there is one.
    void startMonitor(bool expectScanBatch);

    std::unique_ptr<QTemporaryDir> m_base;
    std::unique_ptr<FileSystemMonitor> m_monitor;
    std::unique_ptr<QSignalSpy> m_batches;
    std::unique_ptr<QSignalSpy> m_removed;
    FilesAccess *m_files = nullptr;
};

// The root path is set before the table and the monitor are made, as both work under it.
void TestFileSystemMonitor::init()
{
    m_base = std::make_unique<QTemporaryDir>();
    QVERIFY(m_base->isValid());
    QVERIFY(QDir().mkpath(root(".kelvo.cache")));
    SyncPaths::instance()->setRootPath(root());
    m_files = new FilesAccess(this);
    // Removes every row under "/" and checks none is left, so each test starts from an empty
    // table.
    m_files->RemoveTreeItem(QStringLiteral("/"), true);
    QVERIFY(m_files->getFolderTreeItems(QStringLiteral("/")).isEmpty());
    m_monitor = std::make_unique<FileSystemMonitor>();
    m_batches = std::make_unique<QSignalSpy>(m_monitor.get(), &FileSystemMonitor::fileSystemAction);
    m_removed = std::make_unique<QSignalSpy>(m_monitor.get(), &FileSystemMonitor::fileRemoved);
}

void TestFileSystemMonitor::cleanup()
{
    // The spies go before the monitor they are connected to; the temporary base goes last.
    m_batches.reset();
    m_removed.reset();
    m_monitor.reset();
    delete m_files;
    m_files = nullptr;
    m_base.reset();
}

QString TestFileSystemMonitor::root(const QString &relative) const
{
    const QString folder = m_base->path() + QStringLiteral("/Kelvo");
    // E.g. root("a/x") is the root folder followed by "/a/x"; an empty argument gives the root
    // itself.
    return relative.isEmpty() ? folder : folder + QLatin1Char('/') + relative;
}

void TestFileSystemMonitor::startMonitor(bool expectScanBatch)
{
    m_monitor->setDelayForTest(kShortDelayMs);
    QVERIFY(m_monitor->start());
    // Without a scan batch nothing is waited for; either way both spies then start from zero.
    if (expectScanBatch)
        QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 1, kWaitMs);
    m_batches->clear();
    m_removed->clear();
}

void TestFileSystemMonitor::realDelayIsInPlace()
{
    // Checked without setDelayForTest, so the constant and the running value are both the
    // product's 500 ms.
    QCOMPARE(FileSystemMonitor::kDelayMs, 500);
    QVERIFY(m_monitor->start());
    QCOMPARE(m_monitor->delayInterval(), 500);
}

void TestFileSystemMonitor::filteredPathsProduceNothing_data()
{
    // A path relative to the temporary base, so rows can name places outside the root as well as
    // inside it.
    QTest::addColumn<QString>("relativeToBase");
    QTest::addColumn<bool>("folderWithContent");

    QTest::newRow("outside the root") << "elsewhere/a.txt" << false;
    QTest::newRow("a folder outside the root") << "elsewhere/f" << true;
    // The root's name followed by "2" must not pass as being inside the root.
    QTest::newRow("a sibling that begins with the root's name") << "Kelvo2/a.txt" << false;
    QTest::newRow("a sibling folder that begins with the root's name") << "Kelvo2/f" << true;
    QTest::newRow("the root itself") << "Kelvo" << false;
    QTest::newRow("the cache folder") << "Kelvo/.kelvo.cache" << false;
    QTest::newRow("inside the cache folder") << "Kelvo/.kelvo.cache/download.tmp" << false;
    QTest::newRow("office lock file") << "Kelvo/docs/~$report.docx" << false;
    QTest::newRow("thumbnail cache") << "Kelvo/THUMBS.DB" << false;
    QTest::newRow("folder settings") << "Kelvo/desktop.ini" << false;
    QTest::newRow("finder settings") << "Kelvo/a/.DS_Store" << false;
    // A name ending in a carriage return.
    QTest::newRow("icon resource") << "Kelvo/Icon\r" << false;
}

void TestFileSystemMonitor::filteredPathsProduceNothing()
{
    QFETCH(QString, relativeToBase);
    QFETCH(bool, folderWithContent);
    const QString path = m_base->path() + QLatin1Char('/') + relativeToBase;
    // A folder with content, so any scan of it would have something to report.
    if (folderWithContent) {
        QVERIFY(QDir().mkpath(path));
        QVERIFY(TestFiles::write(path + QStringLiteral("/inner.txt")));
    }
    // A synchronised item that is in place: no scan of a folder elsewhere may
    // take it for removed.
    QVERIFY(TestFiles::write(root("known.txt")));
    QVERIFY(TestFiles::setModificationTime(root("known.txt"), kKnownTime));
    m_files->insertTreeItem(row("/known.txt", kKnownTime));
    startMonitor(false);

    // Every kind of event for the filtered path, then a plain file whose batch ends the wait; the
    // one batch must hold only that file.
    m_monitor->onFileAdded(path);
    m_monitor->onFileModified(path);
    m_monitor->onFileRemoved(path);
    m_monitor->onFileNameChanged(path, path + QStringLiteral("/Thumbs.db"));
    m_monitor->onFileAdded(root("marker.txt"));

    QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 1, kWaitMs);
    QCOMPARE(batchAt(*m_batches, 0), QStringList{"/marker.txt"});
    QCOMPARE(m_removed->count(), 0);
}

void TestFileSystemMonitor::ignoredNamesAndFolderChangesOnDiskProduceNothing()
{
    QVERIFY(QDir().mkpath(root("folder")));
    startMonitor(true);
    // A folder's own time is not synchronised.
    QVERIFY(TestFiles::setModificationTime(root("folder"), kKnownTime));
    QVERIFY(TestFiles::write(root("~$lock.docx")));
    QVERIFY(TestFiles::write(root("Thumbs.db")));
    QVERIFY(TestFiles::write(root(".kelvo.cache/partial.tmp")));
    // A rename wholly inside the cache folder produces nothing either.
    QVERIFY(QFile::rename(root(".kelvo.cache/partial.tmp"), root(".kelvo.cache/done.tmp")));
    QVERIFY(QFile::remove(root("~$lock.docx")));
    QVERIFY(TestFiles::write(root("marker.txt")));

    QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 1, kWaitMs);
    QCOMPARE(batchAt(*m_batches, 0), QStringList{"/marker.txt"});
    QCOMPARE(m_removed->count(), 0);
}

void TestFileSystemMonitor::threeSavesWithinTheDelayGiveOnePath()
{
    // No setDelayForTest: the three saves 100 ms apart all fall within the 500 ms quiet time.
    QVERIFY(m_monitor->start()); // the product's quiet time
    for (const QByteArray &content : {QByteArray("one"), QByteArray("two"), QByteArray("three")}) {
        QVERIFY(TestFiles::write(root("doc.txt"), content));
        QThread::msleep(100);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 1, kWaitMs);
    QCOMPARE(batchAt(*m_batches, 0), QStringList{"/doc.txt"});

    // Nothing of the saves is left over for a later batch.
    QVERIFY(TestFiles::write(root("marker.txt")));
    // A second batch holding only the marker shows no save was held back.
    QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 2, kWaitMs);
    QCOMPARE(batchAt(*m_batches, 1), QStringList{"/marker.txt"});
}

void TestFileSystemMonitor::laterLetterCaseIsKept()
{
    startMonitor(false);
    m_monitor->onFileModified(root("Docs/Report.TXT"));
    // The first two paths differ only in letter case and are expected as one entry, spelled as the
    // later call gave it.
    m_monitor->onFileAdded(root("docs/report.txt"));
    m_monitor->onFileModified(root("DOCS/b.txt"));
    QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 1, kWaitMs);
    // "/DOCS" is listed before "/docs", as 'D' precedes 'd'.
    QCOMPARE(batchAt(*m_batches, 0), (QStringList{"/DOCS/b.txt", "/docs/report.txt"}));
}

void TestFileSystemMonitor::removalIsAnnouncedAtOnceAndBatched()
{
    QVERIFY(TestFiles::write(root("gone.txt")));
    startMonitor(true);

    QVERIFY(QFile::remove(root("gone.txt")));
    QTRY_COMPARE_WITH_TIMEOUT(m_removed->count(), 1, kWaitMs);
    // The removal is announced while its batch is still waiting out the quiet time.
    QCOMPARE(m_batches->count(), 0);
    QCOMPARE(removals(*m_removed), QStringList{"/gone.txt"});
    QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 1, kWaitMs);
    QCOMPARE(batchAt(*m_batches, 0), QStringList{"/gone.txt"});
}

void TestFileSystemMonitor::folderRenameExpandsToEveryPath()
{
    QVERIFY(QDir().mkpath(root("a")));
    QVERIFY(TestFiles::write(root("a/x")));
    startMonitor(true);

    QVERIFY(QDir().rename(root("a"), root("b")));
    QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 1, kWaitMs);
    // The file under the folder is announced before the folder itself.
    QCOMPARE(removals(*m_removed), (QStringList{"/a/x", "/a"}));
    // The batch holds both the old and the new paths of the folder and its file.
    QCOMPARE(batchAt(*m_batches, 0), (QStringList{"/a", "/a/x", "/b", "/b/x"}));
}

void TestFileSystemMonitor::folderNamedFromOutsideTheRootIsOnlyAdded()
{
    QVERIFY(QDir().mkpath(root("f")));
    QVERIFY(TestFiles::write(root("f/x")));
    startMonitor(true);

    // Nothing below a name outside the root was ever synchronised, so no
    // path in the root may be announced as removed for it.
    m_monitor->onFileNameChanged(m_base->path() + QStringLiteral("/elsewhere/f"), root("f"));
    QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 1, kWaitMs);
    QCOMPARE(removals(*m_removed), QStringList());
    QCOMPARE(batchAt(*m_batches, 0), (QStringList{"/f", "/f/x"}));
}

void TestFileSystemMonitor::folderMovedInIsReportedWithContent()
{
    const QString outside = m_base->path() + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(outside + "/f/sub"));
    QVERIFY(TestFiles::write(outside + "/f/a.txt"));
    QVERIFY(TestFiles::write(outside + "/f/sub/b.txt"));
    startMonitor(false);

    QVERIFY(QDir().rename(outside + "/f", root("f")));
    QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 1, kWaitMs);
    // The batch lists the folder and everything below it, down to the file in its subfolder.
    QCOMPARE(batchAt(*m_batches, 0), (QStringList{"/f", "/f/a.txt", "/f/sub", "/f/sub/b.txt"}));
    // Nothing was synchronised below the old place, so no removal is announced.
    QCOMPARE(m_removed->count(), 0);
}

void TestFileSystemMonitor::startWithEmptyTableReportsEverythingInKeyOrder()
{
    QVERIFY(QDir().mkpath(root("a")));
    QVERIFY(TestFiles::write(root("a/c.txt")));
    QVERIFY(TestFiles::write(root("B.txt")));
    QVERIFY(TestFiles::write(root(".hidden")));
    // The cache folder's content is skipped by the scan.
    QVERIFY(TestFiles::write(root(".kelvo.cache/ignored.tmp")));

    m_monitor->setDelayForTest(kShortDelayMs);
    QVERIFY(m_monitor->start());
    QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 1, kWaitMs);
    // The order ignores letter case: "/a" precedes "/B.txt" though 'B' precedes 'a' as a
    // character.
    QCOMPARE(batchAt(*m_batches, 0), (QStringList{"/.hidden", "/a", "/a/c.txt", "/B.txt"}));
    QCOMPARE(m_removed->count(), 0);
}

void TestFileSystemMonitor::startScanListsLinksWithoutEnteringThem()
{
    const QString outside = m_base->path() + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(TestFiles::write(outside + QStringLiteral("/secret.txt")));
    QVERIFY(TestFiles::setModificationTime(outside, kKnownTime));
    QVERIFY(QFile::link(outside, root("link-to-folder")));
    QVERIFY(QFile::link(root("nowhere"), root("dangling")));
    QVERIFY(QDir().mkpath(root("deep/x/y")));
    QVERIFY(TestFiles::write(root("deep/x/y/z.txt")));
    // A folder whose name holds a backslash, with a file inside; neither is in the expected batch.
    QVERIFY(QDir().mkpath(root("back\\slash")));
    QVERIFY(TestFiles::write(root("back\\slash/inside.txt")));
    // A link is compared by its target's time, so this row is in step.
    m_files->insertTreeItem(row("/link-to-folder", kKnownTime, true));

    m_monitor->setDelayForTest(kShortDelayMs);
    QVERIFY(m_monitor->start());
    QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 1, kWaitMs);
    // The linked folder's content, such as secret.txt, never appears, and the dangling link is
    // listed as an item of its own.
    QCOMPARE(batchAt(*m_batches, 0), (QStringList{"/dangling", "/deep", "/deep/x", "/deep/x/y", "/deep/x/y/z.txt"}));
    QCOMPARE(m_removed->count(), 0);
}

void TestFileSystemMonitor::startFindsTouchedNewAndVanishedItems()
{
    QVERIFY(QDir().mkpath(root("folder")));
    QVERIFY(TestFiles::write(root("folder/new-inside.txt")));
    QVERIFY(TestFiles::write(root("kept.txt"), "same"));
    QVERIFY(TestFiles::write(root("touched.txt"), "same"));
    QVERIFY(TestFiles::write(root("new.txt")));
    // The folder, the kept file and the touched file all carry the known time on disk.
    for (const char *path : {"folder", "kept.txt", "touched.txt"})
        QVERIFY(TestFiles::setModificationTime(root(path), kKnownTime));

    // The folder and kept.txt match their rows and are not reported; gone.txt and vanished.txt
    // have rows but no file.
    m_files->insertTreeItem(row("/folder", kKnownTime, true));
    m_files->insertTreeItem(row("/folder/gone.txt", kKnownTime));
    m_files->insertTreeItem(row("/kept.txt", kKnownTime));
    // The content is unchanged, but the time says it was touched.
    m_files->insertTreeItem(row("/Touched.txt", kKnownTime - 60));
    m_files->insertTreeItem(row("/vanished.txt", kKnownTime));
    // Put back from a backup while the client was off: older than its row, still changed.
    QVERIFY(TestFiles::write(root("restored.txt"), "older"));
    QVERIFY(TestFiles::setModificationTime(root("restored.txt"), kKnownTime));
    m_files->insertTreeItem(row("/restored.txt", kKnownTime + 3600));

    m_monitor->setDelayForTest(kShortDelayMs);
    QVERIFY(m_monitor->start());
    QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 1, kWaitMs);
    // Only the two items with a row but no file are announced as removed.
    QCOMPARE(removals(*m_removed), (QStringList{"/vanished.txt", "/folder/gone.txt"}));
    QCOMPARE(batchAt(*m_batches, 0),
             (QStringList{"/folder/gone.txt", "/folder/new-inside.txt", "/new.txt", "/restored.txt", "/Touched.txt",
                          "/vanished.txt"}));
}

void TestFileSystemMonitor::missingRootWithRowsReportsNothing()
{
    m_files->insertTreeItem(row("/folder", kKnownTime, true));
    m_files->insertTreeItem(row("/folder/a.txt", kKnownTime));
    m_files->insertTreeItem(row("/b.txt", kKnownTime));
    // The disk that held the folder is not mounted: the root is not there at all.
    QVERIFY(QDir(root()).removeRecursively());
    QVERIFY(!QFileInfo::exists(root()));

    m_monitor->setDelayForTest(kShortDelayMs);
    // The result of start() is not checked here; only what it emits and keeps matters.
    m_monitor->start();
    // Nothing may come of it, so wait well past the batch delay before looking.
    QTest::qWait(kShortDelayMs * 5);
    QCOMPARE(m_removed->count(), 0);
    QCOMPARE(m_batches->count(), 0);
    // All three rows remain, so nothing was taken for removed while the root was missing.
    QCOMPARE(m_files->getFolderTreeItems(QStringLiteral("/")).size(), 3);
}

void TestFileSystemMonitor::stopStillDeliversTheCollectedBatch()
{
    startMonitor(false);
    m_monitor->onFileAdded(root("late.txt"));
    // Stopped within the quiet time of the event fed just before.
    m_monitor->stop();
    QTRY_COMPARE_WITH_TIMEOUT(m_batches->count(), 1, kWaitMs);
    QCOMPARE(batchAt(*m_batches, 0), QStringList{"/late.txt"});
}

// Between the start-up scan and the watch there must be no moment in which
// a new file goes unseen, or it waits for its next change.
void TestFileSystemMonitor::fileWrittenDuringTheStartIsReported()
{
    // A tree large enough that the scan takes a while.
    for (int folder = 0; folder < 20; ++folder) {
        for (int file = 0; file < 100; ++file)
            QVERIFY(TestFiles::write(root(QStringLiteral("f%1/n%2.txt").arg(folder).arg(file))));
    }
    std::atomic<bool> started{false};
    std::atomic<bool> writing{true};
    QStringList written;
    // Writes a new file every 200 µs from just before start() until 50 ms after it returns;
    // written is touched only by this thread until join().
    std::thread writer([&] {
        while (!started.load())
            std::this_thread::yield();
        for (int i = 0; writing.load() && i < 5000; ++i) {
            const QString name = QStringLiteral("/late-%1.txt").arg(i);
            if (TestFiles::write(root(name.mid(1))))
                written << name;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    m_monitor->setDelayForTest(kShortDelayMs);
    // Set before start() so the writes overlap the scan and the setting up of the watch.
    started.store(true);
    QVERIFY(m_monitor->start());
    QTest::qWait(50);
    writing.store(false);
    writer.join();
    QVERIFY(!written.isEmpty());

    QSet<QString> reported;
    QDeadlineTimer deadline(kWaitMs);
    // Polls the batches for up to 10 s, stopping once every written path has been reported.
    while (!deadline.hasExpired()) {
        QTest::qWait(kShortDelayMs);
        for (const QList<QVariant> &batch : std::as_const(*m_batches)) {
            for (const QString &path : batch.at(0).value<QList<QString>>())
                reported.insert(path);
        }
        if (std::all_of(written.cbegin(), written.cend(), [&](const QString &p) { return reported.contains(p); }))
            break;
    }
    QStringList missed;
    for (const QString &path : std::as_const(written)) {
        if (!reported.contains(path))
            missed << path;
    }
    // On failure the message gives how many were missed, out of how many, and the first missed
    // path.
    QVERIFY2(missed.isEmpty(), qPrintable(QStringLiteral("%1 of %2 unseen, first %3")
                                              .arg(missed.size())
                                              .arg(written.size())
                                              .arg(missed.value(0))));
}

void TestFileSystemMonitor::closedFolderIsWatchedOnceOpened_data()
{
    QTest::addColumn<bool>("closedAtStart");
    // The folder is made closed only after the child reports it is watching.
    QTest::newRow("made closed while watched") << false;
    QTest::newRow("closed when the watch starts") << true;
}

void TestFileSystemMonitor::closedFolderIsWatchedOnceOpened()
{
    QFETCH(bool, closedAtStart);
    const passwd *nobody = ::getpwnam("nobody");
    // Root enters a folder of mode 000 anyway, so only another user meets a closed one.
    if (::geteuid() != 0 || !nobody)
        QSKIP("needs root to run the monitor as the user nobody");
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    // Runs this same program as nobody; whyNot() is non-empty when that cannot be done, and the
    // test is then skipped.
    const OtherUserProgram program(QCoreApplication::applicationFilePath(), uid, gid);
    if (!program.whyNot().isEmpty())
        QSKIP(qPrintable(program.whyNot()));

    QTemporaryDir own;
    QVERIFY(own.isValid());
    // Mode 0755 lets nobody pass through the temporary folder to the ones below.
    QCOMPARE(::chmod(QFile::encodeName(own.path()).constData(), 0755), 0);
    const QString kelvo = own.filePath(QStringLiteral("Kelvo"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QList<QPair<QString, QString>> folders = {{QStringLiteral("HOME"), own.filePath(QStringLiteral("home"))},
                                                    {QStringLiteral("XDG_DATA_HOME"), own.filePath(QStringLiteral("data"))},
                                                    {QStringLiteral("XDG_CONFIG_HOME"), own.filePath(QStringLiteral("config"))},
                                                    {QStringLiteral("XDG_CACHE_HOME"), own.filePath(QStringLiteral("cache"))},
                                                    {QStringLiteral("KELVO_PLATFORM_ROOT"), own.filePath(QStringLiteral("platform"))},
                                                    {QStringLiteral("KELVO_TEST_ROOT"), kelvo}};
    // Each folder the child uses for its home, data, settings and cache is made and handed to
    // nobody, and its path is passed in the environment.
    for (const auto &[name, folder] : folders) {
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), uid, gid), 0);
        environment.insert(name, folder);
    }
    QVERIFY(QDir().mkpath(kelvo + QStringLiteral("/.kelvo.cache")));
    // The cache folder belongs to nobody as well, unlike the root and d, which stay root's.
    QCOMPARE(::chown(QFile::encodeName(kelvo + QStringLiteral("/.kelvo.cache")).constData(), uid, gid), 0);

    // Made by another process, closed to the monitor's user, with a file put inside.
    const QString d = kelvo + QStringLiteral("/d");
    const auto makeClosed = [&d] {
        // Mode 0 keeps nobody out, while root still writes inner.txt inside.
        return ::mkdir(QFile::encodeName(d).constData(), 0) == 0 && writeAsRoot(d + QStringLiteral("/inner.txt"), "inner");
    };
    if (closedAtStart)
        QVERIFY(makeClosed());
    QProcess child;
    child.setProcessEnvironment(environment);
    program.runAs(child);
    // The child arguments make main() run runClosedFolderChild() instead of the tests.
    child.start(program.path(), {QStringLiteral("--child"), kClosedFolderScenario});
    QVERIFY(child.waitForStarted(kWaitMs));
    // Kills a child still running when the test ends early, so no process outlives it.
    const auto end = qScopeGuard([&child] {
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(kWaitMs);
        }
    });
    QStringList lines;
    QVERIFY2(waitForChildLine(child, lines, QStringLiteral("watching="), QString()), qPrintable(child.readAllStandardError()));
    if (!closedAtStart)
        QVERIFY(makeClosed());
    // The monitor has met the folder (and failed to look inside) before it opens.
    QVERIFY2(waitForChildLine(child, lines, QStringLiteral("batch="), QStringLiteral("/d")), qPrintable(lines.join('\n')));
    // Opening the folder and then adding new.txt: the child must end up seeing both inner.txt and
    // new.txt.
    QCOMPARE(::chmod(QFile::encodeName(d).constData(), 0755), 0);
    QVERIFY(writeAsRoot(d + QStringLiteral("/new.txt"), "new"));

    QVERIFY(child.waitForFinished(kClosedFolderChildMs + kWaitMs));
    QCOMPARE(child.exitCode(), 0);
    while (child.canReadLine())
        lines << QString::fromUtf8(child.readLine()).trimmed();
    const QStringList seen = lines.filter(QRegularExpression(QStringLiteral("^seen=")));
    QCOMPARE(seen.size(), 1);
    // mid(5) drops the "seen=" prefix before the paths are split.
    const QStringList paths = seen.first().mid(5).split(QLatin1Char(','));
    for (const QString &wanted : {QStringLiteral("/d"), QStringLiteral("/d/inner.txt"), QStringLiteral("/d/new.txt")})
        QVERIFY2(paths.contains(wanted), qPrintable(wanted + QStringLiteral(" missing from ") + seen.first()));
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The same program serves as the child when its arguments ask for the scenario; otherwise the
    // tests run.
    if (ChildScenario::requested(app.arguments()) == kClosedFolderScenario)
        return runClosedFolderChild();
    TestFileSystemMonitor test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_FileSystemMonitor.moc"
