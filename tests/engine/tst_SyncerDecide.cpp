/*
 * Checks the worker's decision for one path against hand-made inputs: a files-table row written
 * through FilesAccess, a real entry under a temporary root, and items applied to a
 * ServerFileMonitor that is never started. One monitor and one syncer, owned by the test object,
 * serve every case, so rows and items build up across cases. prepare turns a short word per side
 * into those three inputs, and table compares the chosen action and the item decide fills in
 * against the view it should come from. No service connection is made, which the last case relies
 * on to keep the worker waiting for a login.
 */
#include "DataAccess.h"
#include "FilesAccess.h"
#include "ServerFileMonitor.h"
#include "SyncPaths.h"
#include "Syncer.h"
#include "TestFiles.h"
#include "TestThread.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// The worker's decision over prepared files-table rows, files in a real
// folder and server-tree items. Each case has a path of its own.
class tst_SyncerDecide : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void table_data();
    void table();
    void heldRemovalIsFetchedAgain();
    void replacedRootTurnsRemovalIntoDownload();
    void letterCaseRename_data();
    void letterCaseRename();
    void secondNameDifferingInCaseIsLeftAlone();
    void refusedNamesAreNeverActedOn_data();
    void refusedNamesAreNeverActedOn();
    void stopWhileLoggedOutEndsAsAborted();

private:
    // Builds a file item whose SHA-1 and size follow from the content, e.g. "A" gives size 1.
    TreeItem fileItem(const QString &path, const QByteArray &content, qint64 revision) const;
    void prepare(const QString &path, const QString &row, const QString &local, const QString &server);

    QTemporaryDir m_root;
    // Holds a.txt; the link "linked" in the root points here.
    QTemporaryDir m_outside;
    // Parented to the test object and never started, so it knows only items applied to it.
    ServerFileMonitor *m_monitor = nullptr;
    // Called directly on the test thread for decide and onProcess, not run on a TestThread.
    Syncer *m_syncer = nullptr;
    FilesAccess m_files;
    // Counter behind the /caseN.txt names in table.
    int m_case = 0;
};

namespace {
// Two different revisions, so the expected revision shows which view the item was copied from.
constexpr qint64 kRowRevision = 5;
constexpr qint64 kServerRevision = 9;
} // namespace

void tst_SyncerDecide::initTestCase()
{
    QVERIFY(m_root.isValid());
    SyncPaths::instance()->setRootPath(m_root.path());
    // A folder of the folder's that a link to elsewhere took the place of.
    QVERIFY(TestFiles::write(m_outside.filePath(QStringLiteral("a.txt")), "outside"));
    // "/linked/a.txt" thus names a real file outside the root.
    QVERIFY(QFile::link(m_outside.path(), m_root.filePath(QStringLiteral("linked"))));
    // The cases write rows into this database through m_files.
    QVERIFY(DataAccess::instance()->database().isOpen());
    m_monitor = new ServerFileMonitor(this);
    m_syncer = new Syncer(m_monitor, this);
}

TreeItem tst_SyncerDecide::fileItem(const QString &path, const QByteArray &content, qint64 revision) const
{
    TreeItem item;
    item.setPath(path);
    item.setSha1(TestFiles::sha1Hex(content));
    item.setSize(content.size());
    item.setRevision(revision);
    return item;
}

// Each side is "-" (absent), "dir" (a folder), "dangling" (a link to
// nothing), "fifo" or "link to A" (a link to a file holding "A"; these
// three local only), "tomb" (deleted, server only) or a file's content.
void tst_SyncerDecide::prepare(const QString &path, const QString &row, const QString &local, const QString &server)
{
    // The absolute location under the root where the local entry is made.
    const QString absolute = SyncPaths::instance()->toAbsolutePath(path);
    if (row == QLatin1String("dir")) {
        TreeItem item;
        item.setPath(path);
        item.setIsFolder(true);
        item.setRevision(kRowRevision);
        m_files.insertTreeItem(item);
    } else if (row != QLatin1String("-")) {
        m_files.insertTreeItem(fileItem(path, row.toUtf8(), kRowRevision));
    }
    if (local == QLatin1String("dir"))
        QVERIFY(QDir().mkpath(absolute));
    else if (local == QLatin1String("dangling"))
        QVERIFY(QFile::link(absolute + QStringLiteral(".nowhere"), absolute));
    else if (local == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(absolute).constData(), 0600), 0);
    else if (local == QLatin1String("link to A"))
        QVERIFY(TestFiles::write(absolute + QStringLiteral(".target"), "A") && QFile::link(absolute + QStringLiteral(".target"), absolute));
    else if (local != QLatin1String("-"))
        QVERIFY(TestFiles::write(absolute, local.toUtf8()));
    if (server == QLatin1String("dir")) {
        TreeItem item;
        item.setPath(path);
        item.setIsFolder(true);
        item.setRevision(kServerRevision);
        m_monitor->applyItem(item);
    } else if (server == QLatin1String("tomb")) {
        TreeItem item = fileItem(path, "gone", kRowRevision);
        m_monitor->applyItem(item);
        item.setRevision(kServerRevision);
        item.setIsDeleted(true);
        m_monitor->applyItem(item);
    } else if (server != QLatin1String("-")) {
        // Same content as the row means the server item is the row's revision.
        m_monitor->applyItem(fileItem(path, server.toUtf8(), server == row ? kRowRevision : kServerRevision));
    }
}

void tst_SyncerDecide::table_data()
{
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("from"); // which view the item is copied from
    // Whether the item decide fills in is marked deleted.
    QTest::addColumn<bool>("deleted");
    // The revision the filled item must carry; 0 for items copied from the local view.
    QTest::addColumn<qint64>("revision");

    // "none" rows expect decide to leave the item empty.
    QTest::newRow("nothing anywhere") << "-" << "-" << "-" << int(kRealDoNothing) << "none" << false << qint64(0);
    QTest::newRow("new local file") << "-" << "A" << "-" << int(kRealLocalAdd) << "local" << false << qint64(0);
    QTest::newRow("new server file") << "-" << "-" << "A" << int(kRealServerAdd) << "server" << false << kServerRevision;
    QTest::newRow("same new content both sides") << "-" << "A" << "A" << int(kRealUpdateDB) << "server" << false << kServerRevision;
    QTest::newRow("different new content both sides") << "-" << "A" << "B" << int(kRealConflict) << "server" << false << kServerRevision;
    QTest::newRow("gone on both sides") << "A" << "-" << "-" << int(kRealLocalDelete) << "row" << true << kRowRevision;
    QTest::newRow("server removed unchanged file") << "A" << "A" << "-" << int(kRealServerDelete) << "row" << false << kRowRevision;
    // The local change wins over the server's removal: it goes up as a new add at revision 0.
    QTest::newRow("server removed changed file") << "A" << "B" << "-" << int(kRealLocalAdd) << "local" << false << qint64(0);
    QTest::newRow("server tombstone, changed file") << "A" << "B" << "tomb" << int(kRealLocalAdd) << "local" << false << qint64(0);
    // Same content as the row, so the server item is at the row's revision 5, and the item is
    // marked deleted.
    QTest::newRow("local removed unchanged file") << "A" << "-" << "A" << int(kRealLocalDelete) << "server" << true << kRowRevision;
    QTest::newRow("local removed, server changed") << "A" << "-" << "B" << int(kRealServerModify) << "server" << false << kServerRevision;
    QTest::newRow("both changed alike") << "A" << "B" << "B" << int(kRealUpdateDB) << "server" << false << kServerRevision;
    QTest::newRow("server changed") << "A" << "A" << "B" << int(kRealServerModify) << "server" << false << kServerRevision;
    // Copied from the local content but carrying the row's revision, the one the upload replaces.
    QTest::newRow("local changed") << "A" << "B" << "A" << int(kRealLocalModify) << "local" << false << kRowRevision;
    QTest::newRow("both changed differently") << "A" << "B" << "C" << int(kRealConflict) << "server" << false << kServerRevision;
    QTest::newRow("new folder") << "-" << "dir" << "-" << int(kRealLocalAdd) << "local" << false << qint64(0);
    QTest::newRow("folder on both sides") << "-" << "dir" << "dir" << int(kRealUpdateDB) << "server" << false << kServerRevision;
    QTest::newRow("synchronised folder kept") << "dir" << "dir" << "dir" << int(kRealUpdateDB) << "server" << false << kServerRevision;
    QTest::newRow("server folder arrives") << "-" << "-" << "dir" << int(kRealServerAdd) << "server" << false << kServerRevision;
    // A synchronised file that cannot be read must not look removed.
    QTest::newRow("unreadable synchronised file") << "A" << "dangling" << "A" << int(kRealDoNothing) << "none" << false << qint64(0);
    QTest::newRow("unreadable new file") << "-" << "dangling" << "-" << int(kRealDoNothing) << "none" << false << qint64(0);
    // A FIFO is never opened (the open would block for good) and never taken for a removal.
    QTest::newRow("FIFO where a synchronised file was") << "A" << "fifo" << "A" << int(kRealDoNothing) << "none" << false << qint64(0);
    QTest::newRow("new FIFO") << "-" << "fifo" << "-" << int(kRealDoNothing) << "none" << false << qint64(0);
    // A link is never read through, even to a file of the right content.
    QTest::newRow("link to a file") << "A" << "link to A" << "A" << int(kRealDoNothing) << "none" << false << qint64(0);
}

void tst_SyncerDecide::table()
{
    QFETCH(QString, row);
    QFETCH(QString, local);
    QFETCH(QString, server);
    QFETCH(int, action);
    QFETCH(QString, from);
    QFETCH(bool, deleted);
    QFETCH(qint64, revision);

    // Every row gets a fresh path, /case1.txt, /case2.txt and so on, since rows and items from
    // earlier rows are never removed.
    const QString path = QStringLiteral("/case%1.txt").arg(++m_case);
    prepare(path, row, local, server);
    TreeItem item;
    const RealSyncAction decided = m_syncer->decide(path, item);
    // Action names are compared, so a failure prints readable names rather than numbers.
    QCOMPARE(realSyncActionName(decided), realSyncActionName(RealSyncAction(action)));
    if (from == QLatin1String("none")) {
        QVERIFY(item.path().isEmpty());
        return;
    }
    QCOMPARE(item.path(), path);
    QCOMPARE(item.isDeleted(), deleted);
    QCOMPARE(item.revision(), revision);
    // E.g. "local changed" copies from local, so the SHA-1 must be that of "B"; a folder has no
    // SHA-1 and is checked by its flag.
    const QString expectedContent = from == QLatin1String("local") ? local : from == QLatin1String("row") ? row : server;
    if (expectedContent != QLatin1String("dir"))
        QCOMPARE(item.sha1(), TestFiles::sha1Hex(expectedContent.toUtf8()));
    else
        QVERIFY(item.isFolder());
    // Size is checked only for files copied from local, e.g. "B" gives 1.
    if (from == QLatin1String("local") && !item.isFolder())
        QCOMPARE(item.size(), qint64(local.toUtf8().size()));
}

void tst_SyncerDecide::heldRemovalIsFetchedAgain()
{
    const QString path = QStringLiteral("/Held.txt");
    prepare(path, QStringLiteral("A"), QStringLiteral("-"), QStringLiteral("A"));
    // holdRemovals takes path keys as toPathKey builds them, not plain paths.
    m_syncer->holdRemovals({SyncPaths::instance()->toPathKey(path)});
    QSignalSpy held(m_syncer, &Syncer::removalHeld);
    TreeItem item;
    // Without the hold this is the table's "local removed unchanged file", a kRealLocalDelete;
    // held, the item is fetched again instead.
    QCOMPARE(realSyncActionName(m_syncer->decide(path, item)), "kRealServerModify");
    QVERIFY(!item.isDeleted());
    // Held until the item is back: a decision again (a retry) still fetches it.
    TreeItem again;
    QCOMPARE(realSyncActionName(m_syncer->decide(path, again)), "kRealServerModify");
    // Each such decision says so, for the engine's line and the tray's warning.
    QCOMPARE(held.count(), 2);
    QCOMPARE(held.at(0).at(0).toString(), path);
}

void tst_SyncerDecide::replacedRootTurnsRemovalIntoDownload()
{
    const QString path = QStringLiteral("/replaced.txt");
    prepare(path, QStringLiteral("A"), QStringLiteral("-"), QStringLiteral("A"));
    // Another folder's identity than the one the engine started with.
    m_syncer->setRootIdentity(0, 1);
    QSignalSpy held(m_syncer, &Syncer::removalHeld);
    TreeItem item;
    // As with a hold, the removal becomes a download of the row's content.
    QCOMPARE(realSyncActionName(m_syncer->decide(path, item)), "kRealServerModify");
    QCOMPARE(held.count(), 1);
    QCOMPARE(item.sha1(), TestFiles::sha1Hex("A"));
    QVERIFY(m_syncer->rootUnavailable());
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(m_root.path()).constData(), &info), 0);
    // The root's real device and inode make it available again.
    m_syncer->setRootIdentity(quint64(info.st_dev), quint64(info.st_ino));
    QVERIFY(!m_syncer->rootUnavailable());
}

void tst_SyncerDecide::letterCaseRename_data()
{
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("synced");     // the row's spelling, at kRowRevision
    QTest::addColumn<QString>("serverPath");
    QTest::addColumn<qint64>("serverRevision");
    QTest::addColumn<QString>("localPath");  // what the folder holds
    QTest::addColumn<QString>("queued");     // the path as first reported
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("itemPath");
    QTest::addColumn<qint64>("itemRevision");

    // Renamed here: the new spelling goes to the service, naming the row's revision.
    QTest::newRow("file renamed locally") << false << "/renamed.txt" << "/renamed.txt" << kRowRevision
                                          << "/Renamed.txt" << "/renamed.txt" << "kRealLocalModify"
                                          << "/Renamed.txt" << kRowRevision;
    QTest::newRow("folder renamed locally") << true << "/box" << "/box" << kRowRevision << "/Box" << "/box"
                                            << "kRealLocalModify" << "/Box" << kRowRevision;
    // Renamed on the service: the folder follows its spelling.
    QTest::newRow("file renamed on the service") << false << "/other.txt" << "/OTHER.txt" << kServerRevision
                                                 << "/other.txt" << "/other.txt" << "kRealUpdateDB" << "/OTHER.txt"
                                                 << kServerRevision;
    // Queued under the service's spelling while the folder still holds the old one.
    QTest::newRow("folder renamed on the service") << true << "/crate" << "/CRATE" << kServerRevision << "/crate"
                                                   << "/CRATE" << "kRealUpdateDB" << "/CRATE" << kServerRevision;
    // Its folder not yet renamed here, the file is still found, not taken for removed.
    QTest::newRow("file below a folder renamed on the service")
        << false << "/bin/a.txt" << "/BIN/a.txt" << kServerRevision << "/bin/a.txt" << "/BIN/a.txt"
        << "kRealUpdateDB" << "/BIN/a.txt" << kServerRevision;
}

void tst_SyncerDecide::letterCaseRename()
{
    QFETCH(bool, folder);
    QFETCH(QString, synced);
    QFETCH(QString, serverPath);
    QFETCH(qint64, serverRevision);
    QFETCH(QString, localPath);
    QFETCH(QString, queued);
    QFETCH(QString, action);
    QFETCH(QString, itemPath);
    QFETCH(qint64, itemRevision);

    // Both sides hold the content "same", so only the spelling of the path differs.
    TreeItem row = fileItem(synced, "same", kRowRevision);
    TreeItem server = fileItem(serverPath, "same", serverRevision);
    if (folder) {
        // Folder items carry no SHA-1 and a size of 0.
        for (TreeItem *item : {&row, &server}) {
            item->setIsFolder(true);
            item->setSha1(QString());
            item->setSize(0);
        }
        QVERIFY(QDir().mkpath(m_root.path() + localPath));
    } else {
        QVERIFY(TestFiles::write(m_root.path() + localPath, "same"));
    }
    m_files.insertTreeItem(row);
    m_monitor->applyItem(server);

    TreeItem item;
    QCOMPARE(realSyncActionName(m_syncer->decide(queued, item)), qPrintable(action));
    QCOMPARE(item.path(), itemPath);
    QCOMPARE(item.revision(), itemRevision);
}

void tst_SyncerDecide::secondNameDifferingInCaseIsLeftAlone()
{
    // dup.txt is synced: row, server item and file all hold "first".
    m_files.insertTreeItem(fileItem(QStringLiteral("/dup.txt"), "first", kRowRevision));
    m_monitor->applyItem(fileItem(QStringLiteral("/dup.txt"), "first", kRowRevision));
    QVERIFY(TestFiles::write(m_root.filePath(QStringLiteral("dup.txt")), "first"));
    // A second file whose name differs from dup.txt only in letter case.
    QVERIFY(TestFiles::write(m_root.filePath(QStringLiteral("DUP.txt")), "second"));
    QSignalSpy refused(m_syncer, &Syncer::pathRefused);
    // Decided twice, to show the refusal is reported only the first time.
    for (int i = 0; i < 2; ++i) {
        TreeItem item;
        QCOMPARE(realSyncActionName(m_syncer->decide(QStringLiteral("/DUP.txt"), item)), "kRealDoNothing");
    }
    QCOMPARE(refused.count(), 1); // told once, however often it comes up
    QCOMPARE(refused.first().at(0).toString(), QStringLiteral("/DUP.txt"));
    TreeItem item;
    // The first spelling is still handled; with row, server and file all "first" it is only
    // recorded.
    QCOMPARE(realSyncActionName(m_syncer->decide(QStringLiteral("/dup.txt"), item)), "kRealUpdateDB");
}

void tst_SyncerDecide::refusedNamesAreNeverActedOn_data()
{
    QTest::addColumn<QString>("path");
    // The file written in the test body has exactly this name, backslash included.
    QTest::newRow("backslash") << QStringLiteral("/..\\escape.txt");
    QTest::newRow("parent folder") << QStringLiteral("/../escape.txt");
    QTest::newRow("inner parent folder") << QStringLiteral("/a/../../escape.txt");
    QTest::newRow("control character") << QStringLiteral("/bell\x07.txt");
    // 128 copies of é take 256 bytes in UTF-8, one over the 255 limit.
    QTest::newRow("name over 255 bytes") << QStringLiteral("/") + QString(128, QChar(0x00e9));
    // 0xd800 is a high surrogate with no low surrogate after it.
    QTest::newRow("lone surrogate") << QStringLiteral("/x") + QChar(0xd800) + QStringLiteral(".txt");
    // Through the link made in initTestCase, to a file that exists outside the root.
    QTest::newRow("below a link") << QStringLiteral("/linked/a.txt");
}

void tst_SyncerDecide::refusedNamesAreNeverActedOn()
{
    QFETCH(QString, path);
    // A real file in the folder, which the worker would upload if it looked at the name at all.
    QVERIFY(TestFiles::write(m_root.filePath(QStringLiteral("..\\escape.txt")), "inside"));
    QSignalSpy refused(m_syncer, &Syncer::pathRefused);
    QSignalSpy completed(m_syncer, &Syncer::processCompleted);
    QSignalSpy syncing(m_syncer, &Syncer::fileSyncing);
    // Logged in or not, a refused path ends before the login wait matters.
    m_syncer->cancel();
    // Called directly rather than through process, so every signal has been emitted by the time it
    // returns.
    m_syncer->onProcess(path);
    QCOMPARE(refused.count(), 1);
    QCOMPARE(syncing.count(), 0);
    QCOMPARE(completed.count(), 1);
    // The single completion says nothing was done.
    QCOMPARE(completed.first().at(1).value<RealSyncAction>(), kRealDoNothing);
}

void tst_SyncerDecide::stopWhileLoggedOutEndsAsAborted()
{
    // Never connected here, so the worker waits for a login that does not come.
    QVERIFY(TestFiles::write(m_root.filePath(QStringLiteral("waiting.txt")), "waits"));
    // A syncer of its own that shares the test's monitor.
    Syncer syncer(m_monitor);
    // Declared after syncer, so it is destroyed first, while the syncer it cancels still exists.
    const TestThread worker(&syncer, [&syncer] { syncer.cancel(); });
    QSignalSpy completed(&syncer, &Syncer::processCompleted);
    QSignalSpy syncing(&syncer, &Syncer::fileSyncing);
    // Queued to the worker thread, unlike the direct onProcess calls above.
    syncer.process(QStringLiteral("/waiting.txt"));
    // No completion within 300 ms, since the worker is still waiting for a login.
    QVERIFY(!completed.wait(300));
    syncer.cancel();
    QVERIFY(completed.wait(5000));
    // Ends as aborted, not failed, and no file was reported as syncing.
    QCOMPARE(completed.first().at(2).value<SyncProcessState>(), kProcessAborted);
    QCOMPARE(syncing.count(), 0);
    QVERIFY(!syncer.isBusy());
}

QTEST_GUILESS_MAIN(tst_SyncerDecide)
#include "tst_SyncerDecide.moc"
