/*
 * Tests a Windows folder watcher through its start and stop calls and the changes that a
 * ChangeRecorder collects from it. Before each test, init creates a fresh temporary base holding a
 * watched "root" folder and an "outside" folder, and cleanup stops the watcher before destroying
 * the recorder, the watcher and the folders, in that order. Most tests create files before start,
 * change them after, and then either poll for one expected line or wait until the recorder is
 * quiet and compare the whole list. Gate holds the emitting thread inside its report of the "gate"
 * file, so that changes pile up between two reads and batch splitting and overflow can be forced.
 */
#include "ChangeRecorder.h"
#include "FileSystemMonitor_win.h"
#include "TestFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

// Upper bound in milliseconds for every wait on the recorder or the gate;
// stopReturnsAtOnceWhileIdle uses half of it as the limit for a prompt stop.
constexpr int kWaitMs = 10000;

// Holds the watcher thread inside its report of the file named "gate", so
// the test can pile up changes that the thread has not yet asked for.
class Gate
{
public:
    // The direct connection runs the lambda on the thread that emits fileAdded instead of queueing
    // it, which is what lets it block that thread.
    explicit Gate(FileSystemMonitor_win *watcher)
    {
        m_connection = QObject::connect(
            watcher, &FileSystemMonitor_win::fileAdded, watcher,
            [this](const QString &path) {
                // Only additions whose path ends in "/gate" are held; every other addition passes
                // straight through.
                if (path.endsWith(QLatin1String("/gate"))) {
                    // Tells the test the thread is now held, then blocks on m_open, which starts
                    // at zero, until open() releases it.
                    m_held.release();
                    m_open.acquire();
                }
            },
            Qt::DirectConnection);
    }
    // Disconnecting here keeps a later emission from reaching a destroyed Gate through the
    // captured this.
    ~Gate() { QObject::disconnect(m_connection); }
    // Returns false if no thread reached the gate within kWaitMs.
    bool waitUntilHeld() { return m_held.tryAcquire(1, kWaitMs); }
    // Each release lets one held report go on; if it comes before the thread arrives, the next
    // acquire passes at once.
    void open() { m_open.release(); }

private:
    QSemaphore m_held;
    QSemaphore m_open;
    QMetaObject::Connection m_connection;
};

} // namespace

class TestFileSystemMonitorWin : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void reportsEachKindOfChange_data();
    void reportsEachKindOfChange();
    void renameGivesOneNameChange_data();
    void renameGivesOneNameChange();
    void renamedFolderIsFollowed();
    void renameSplitAcrossBatchesStillPairs_data();
    void renameSplitAcrossBatchesStillPairs();
    void movesInAndOutAreAddedAndRemoved();
    void folderMovedInIsReportedWithContent();
    void folderMovedOutIsNoLongerWatched();
    void startIsRefusedWhileRunningOrWithoutFolder();
    void stopReturnsAtOnceWhileIdle();
    void watchingEndsWithTheFolderUntilRestarted();
    void overflowDropsTheBatchAndWatchingGoesOn();

private:
    QString root(const QString &relative = QString()) const;
    QString outside(const QString &relative) const;
    bool startWatching();

    std::unique_ptr<QTemporaryDir> m_base;
    std::unique_ptr<FileSystemMonitor_win> m_watcher;
    std::unique_ptr<ChangeRecorder> m_recorder;
};

void TestFileSystemMonitorWin::init()
{
    // A fresh temporary base for every test, so no files or folders carry over between tests.
    m_base = std::make_unique<QTemporaryDir>();
    QVERIFY(m_base->isValid());
    QVERIFY(QDir(m_base->path()).mkpath(QStringLiteral("root")));
    QVERIFY(QDir(m_base->path()).mkpath(QStringLiteral("outside")));
    m_watcher = std::make_unique<FileSystemMonitor_win>();
    // The recorder is given root(), and the expected strings are relative to it, for example
    // "added b.txt".
    m_recorder = std::make_unique<ChangeRecorder>(m_watcher.get(), root());
}

void TestFileSystemMonitorWin::cleanup()
{
    // Stopping first ends watching before the recorder it reports to is destroyed; the folders go
    // last because the watcher refers to them.
    m_watcher->stop();
    m_recorder.reset();
    m_watcher.reset();
    m_base.reset();
}

QString TestFileSystemMonitorWin::root(const QString &relative) const
{
    const QString folder = m_base->path() + QStringLiteral("/root");
    // root() gives the folder itself; root("d/sub") gives base/root/d/sub.
    return relative.isEmpty() ? folder : folder + QLatin1Char('/') + relative;
}

QString TestFileSystemMonitorWin::outside(const QString &relative) const
{
    // Unlike root, there is no empty case: "/outside/" and the relative part are always appended.
    return m_base->path() + QStringLiteral("/outside/") + relative;
}

bool TestFileSystemMonitorWin::startWatching()
{
    // Every test watches the same root; start returns false when it refuses, as
    // startIsRefusedWhileRunningOrWithoutFolder checks.
    return m_watcher->start(root());
}

enum class Change { CreateFile, WriteFile, TouchFile, RemoveFile, CreateFolder, RemoveFolder, TouchFolder,
                    FileInNewFolder, FileOnLongPath };

void TestFileSystemMonitorWin::reportsEachKindOfChange_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("expected");

    // "long-folder-name-" has 17 characters; four of them plus '/' give 69, and six such levels
    // give 414, so the whole path exceeds 260 UTF-16 units.
    const QString deep = QString(QStringLiteral("long-folder-name-").repeated(4) + QLatin1Char('/')).repeated(6);
    QTest::newRow("file created") << Change::CreateFile << "added b.txt";
    QTest::newRow("file written") << Change::WriteFile << "modified a.txt";
    QTest::newRow("file time changed") << Change::TouchFile << "modified a.txt";
    QTest::newRow("file removed") << Change::RemoveFile << "removed a.txt";
    QTest::newRow("folder created") << Change::CreateFolder << "added e";
    QTest::newRow("folder removed") << Change::RemoveFolder << "removed d";
    QTest::newRow("folder time changed") << Change::TouchFolder << "modified d";
    QTest::newRow("file in a folder made just before") << Change::FileInNewFolder << "added n/x.txt";
    QTest::newRow("path beyond 260 units") << Change::FileOnLongPath << QString("added " + deep + "x.txt");
}

void TestFileSystemMonitorWin::reportsEachKindOfChange()
{
    QFETCH(Change, change);
    QFETCH(QString, expected);
    // Rebuilt the same way as in the data function, because the row carries only the Change value.
    const QString deep = QString(QStringLiteral("long-folder-name-").repeated(4) + QLatin1Char('/')).repeated(6);

    // a.txt, d and the deep folders exist before start, so the step below is the only change made
    // while watching.
    QVERIFY(TestFiles::write(root("a.txt"), "one"));
    QVERIFY(QDir().mkpath(root("d")));
    QVERIFY(QDir().mkpath(root(deep)));
    QVERIFY(startWatching());

    switch (change) {
    case Change::CreateFile:
        QVERIFY(TestFiles::write(root("b.txt")));
        break;
    case Change::WriteFile:
        QVERIFY(TestFiles::append(root("a.txt"), "two"));
        break;
    case Change::TouchFile:
        // Only the timestamp changes and the content stays the same, yet a modification is still
        // expected.
        QVERIFY(TestFiles::setModificationTime(root("a.txt"), 1000000000));
        break;
    case Change::RemoveFile:
        QVERIFY(QFile::remove(root("a.txt")));
        break;
    case Change::CreateFolder:
        QVERIFY(QDir().mkdir(root("e")));
        break;
    case Change::RemoveFolder:
        QVERIFY(QDir().rmdir(root("d")));
        break;
    case Change::TouchFolder:
        QVERIFY(TestFiles::setModificationTime(root("d"), 1000000000));
        break;
    case Change::FileInNewFolder:
        // The file is written right after its folder is made, and it must still be reported under
        // n/.
        QVERIFY(QDir().mkdir(root("n")));
        QVERIFY(TestFiles::write(root("n/x.txt")));
        break;
    case Change::FileOnLongPath:
        QVERIFY(TestFiles::write(root(deep + "x.txt")));
        break;
    }
    // Polling for one line lets any other reports, such as a change of the parent folder, pass
    // without failing the row.
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->has(expected), kWaitMs);
}

void TestFileSystemMonitorWin::renameGivesOneNameChange_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");

    QTest::newRow("in one folder") << "a.txt" << "b.txt";
    QTest::newRow("into another folder") << "d1/a.txt" << "d2/sub/a.txt";
    QTest::newRow("out of a folder to the top") << "d1/a.txt" << "a.txt";
}

void TestFileSystemMonitorWin::renameGivesOneNameChange()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QVERIFY(QDir().mkpath(root("d1")));
    QVERIFY(QDir().mkpath(root("d2/sub")));
    QVERIFY(TestFiles::write(root(from), "content"));
    QVERIFY(startWatching());

    // After quiet the list is compared exactly, so the rename must arrive as one "renamed" line
    // and not as a removal plus an addition.
    QVERIFY(QFile::rename(root(from), root(to)));
    QVERIFY(m_recorder->waitUntilQuiet());
    QCOMPARE(m_recorder->changes(), QStringList{"renamed " + from + " -> " + to});
}

void TestFileSystemMonitorWin::renamedFolderIsFollowed()
{
    QVERIFY(QDir().mkpath(root("d/sub")));
    QVERIFY(startWatching());

    QVERIFY(QDir().rename(root("d"), root("e")));
    // The file written under the new name must be reported as e/sub, so paths follow the renamed
    // folder.
    QVERIFY(TestFiles::write(root("e/sub/x.txt")));
    QVERIFY(m_recorder->waitUntilQuiet());
    QCOMPARE(m_recorder->changes(), (QStringList{"renamed d -> e", "added e/sub/x.txt"}));
}

void TestFileSystemMonitorWin::renameSplitAcrossBatchesStillPairs_data()
{
    QTest::addColumn<QString>("newName");
    QTest::addColumn<QStringList>("expected");

    // Both rows begin with these lines, because the gate and the first record are reported before
    // the rename.
    const QStringList firstBatch{"added gate", "added first-record-of-the-batch.txt"};
    QTest::newRow("new name in the next batch") << "n.txt" << (firstBatch + QStringList{"renamed o.txt -> n.txt"});
    // 108 bytes do not fit into the 92 left behind the kept old name: that
    // read overflows, and the old name must not pair with a later record.
    QTest::newRow("next batch overflows")
        << "a-new-name-too-long-for-the-rest-of-buffer.txt" << firstBatch;
}

void TestFileSystemMonitorWin::renameSplitAcrossBatchesStillPairs()
{
    QFETCH(QString, newName);
    QFETCH(QStringList, expected);
    // Record sizes are 12 bytes plus the UTF-16 name, rounded up to 4:
    // "first-record-of-the-batch.txt" takes 72, "o.txt" and "n.txt" 24 each.
    // In 116 bytes the first two fit and the new name must wait for the next
    // batch, which starts behind the kept 24-byte old name.
    m_watcher->setChangeBufferSizeForTest(116);
    // o.txt exists before start, so only the rename itself produces records about it.
    QVERIFY(TestFiles::write(root("o.txt")));
    // The gate is connected before start so that it is in place for the first fileAdded.
    Gate gate(m_watcher.get());
    QVERIFY(startWatching());

    QVERIFY(TestFiles::write(root("gate")));
    QVERIFY(gate.waitUntilHeld());
    // While the thread is held, this addition and the rename's two records wait for the next read.
    QVERIFY(TestFiles::write(root("first-record-of-the-batch.txt")));
    QVERIFY(QFile::rename(root("o.txt"), root(newName)));
    // The layer collects the changes asynchronously; give it time to have
    // them all before the next read is asked for.
    QThread::msleep(300);
    gate.open();
    // An overflow loses whatever arrives with it, so the settle marker must
    // come only after the watcher has taken these batches.
    QThread::msleep(300);

    QVERIFY(m_recorder->waitUntilQuiet());
    QCOMPARE(m_recorder->changes(), expected);
}

void TestFileSystemMonitorWin::movesInAndOutAreAddedAndRemoved()
{
    QVERIFY(TestFiles::write(outside("in.txt")));
    QVERIFY(TestFiles::write(root("out.txt")));
    QVERIFY(startWatching());

    // Only one side of each move lies under root, so a move in counts as an addition and a move
    // out as a removal.
    QVERIFY(QFile::rename(outside("in.txt"), root("in.txt")));
    QVERIFY(QFile::rename(root("out.txt"), outside("out.txt")));
    // A new file under the old name right away must not overtake the removal.
    QVERIFY(TestFiles::write(root("out.txt")));
    QVERIFY(m_recorder->waitUntilQuiet());
    // Compared exactly, so the order must be kept: the removal comes before the re-added out.txt.
    QCOMPARE(m_recorder->changes(), (QStringList{"added in.txt", "removed out.txt", "added out.txt"}));
}

void TestFileSystemMonitorWin::folderMovedInIsReportedWithContent()
{
    QVERIFY(QDir().mkpath(outside("f/sub")));
    QVERIFY(TestFiles::write(outside("f/a.txt")));
    QVERIFY(TestFiles::write(outside("f/sub/b.txt")));
    QVERIFY(startWatching());

    QVERIFY(QDir().rename(outside("f"), root("f")));
    QVERIFY(m_recorder->waitUntilQuiet());
    // Checked with has, so the order of the moved-in content is not fixed and other lines may
    // appear.
    for (const char *path : {"f", "f/a.txt", "f/sub", "f/sub/b.txt"})
        QVERIFY2(m_recorder->has(QStringLiteral("added ") + path), path);

    // A new file in the moved-in subfolder must be reported, so the moved-in tree is watched as
    // well.
    QVERIFY(TestFiles::write(root("f/sub/c.txt")));
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->has("added f/sub/c.txt"), kWaitMs);
}

void TestFileSystemMonitorWin::folderMovedOutIsNoLongerWatched()
{
    QVERIFY(QDir().mkpath(root("g")));
    QVERIFY(startWatching());

    QVERIFY(QDir().rename(root("g"), outside("g")));
    QVERIFY(m_recorder->waitUntilQuiet());
    // Written after the first quiet wait, so any report of it would be a change outside root; the
    // list must stay the single removal.
    QVERIFY(TestFiles::write(outside("g/x.txt")));
    QVERIFY(m_recorder->waitUntilQuiet());
    QCOMPARE(m_recorder->changes(), QStringList{"removed g"});
}

void TestFileSystemMonitorWin::startIsRefusedWhileRunningOrWithoutFolder()
{
    // A missing folder is refused, and stop on a watcher that never started does not change that.
    QVERIFY(!m_watcher->start(root("missing")));
    m_watcher->stop();
    QVERIFY(!m_watcher->start(root("missing")));
    QVERIFY(TestFiles::write(root("file.txt")));
    // A file cannot serve as the watched folder.
    QVERIFY(!m_watcher->start(root("file.txt")));

    QVERIFY(startWatching());
    // A second start while running is refused; after stop, a start succeeds and the restarted
    // watcher reports new files.
    QVERIFY(!startWatching());
    m_watcher->stop();
    QVERIFY(startWatching());
    QVERIFY(TestFiles::write(root("after-restart.txt")));
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->has("added after-restart.txt"), kWaitMs);
}

void TestFileSystemMonitorWin::stopReturnsAtOnceWhileIdle()
{
    QVERIFY(startWatching());
    // Waiting for quiet leaves the thread idle, so the timing measures only how stop wakes it.
    QVERIFY(m_recorder->waitUntilQuiet());

    QElapsedTimer elapsed;
    elapsed.start();
    m_watcher->stop();
    // Without the wake-up the thread would wait for a change that never comes.
    QVERIFY2(elapsed.elapsed() < kWaitMs / 2, qPrintable(QString::number(elapsed.elapsed())));

    QVERIFY(TestFiles::write(root("while-stopped.txt")));
    QVERIFY(startWatching());
    QVERIFY(m_recorder->waitUntilQuiet());
    // A file written while stopped must not be reported after the restart.
    QVERIFY(!m_recorder->has("added while-stopped.txt"));
}

void TestFileSystemMonitorWin::watchingEndsWithTheFolderUntilRestarted()
{
    QVERIFY(startWatching());
    QVERIFY(QDir(root()).removeRecursively());
    QVERIFY(QDir().mkpath(root()));
    // The thread has ended on its own, but the object still counts as started.
    QVERIFY(!startWatching());
    // stop clears the started state; only then can start take the recreated folder.
    m_watcher->stop();
    QVERIFY(startWatching());
    QVERIFY(TestFiles::write(root("in-the-new-folder.txt")));
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->has("added in-the-new-folder.txt"), kWaitMs);
}

void TestFileSystemMonitorWin::overflowDropsTheBatchAndWatchingGoesOn()
{
    Gate gate(m_watcher.get());
    QVERIFY(startWatching());
    QVERIFY(TestFiles::write(root("gate")));
    QVERIFY(gate.waitUntilHeld());

    // Far more than the changes kept between two reads.
    const int count = 1500;
    // Long names make each record larger, so fewer of them fit into the room kept between reads.
    const QString name = QStringLiteral("a-file-name-long-enough-to-fill-the-queue-%1.txt");
    for (int i = 0; i < count; ++i)
        QVERIFY(TestFiles::write(root(name.arg(i))));
    // The pause gives the system time to collect the additions before the held thread asks for its
    // next read.
    QThread::msleep(300);
    gate.open();

    QVERIFY(m_recorder->waitUntilQuiet());
    int reported = 0;
    for (int i = 0; i < count; ++i)
        reported += m_recorder->has(QStringLiteral("added ") + name.arg(i));
    // Any count below 1500 passes, showing that part of the additions was dropped rather than all
    // of them delivered.
    QVERIFY2(reported < count, qPrintable(QString::number(reported)));

    QVERIFY(TestFiles::write(root("after-overflow.txt")));
    // A file written after the overflow must still be reported, so watching goes on.
    QTRY_VERIFY_WITH_TIMEOUT(m_recorder->has("added after-overflow.txt"), kWaitMs);
}

// Runs the tests without a GUI application; the QTRY macros process events while they poll.
QTEST_GUILESS_MAIN(TestFileSystemMonitorWin)
#include "tst_FileSystemMonitorWin.moc"
