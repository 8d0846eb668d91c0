/*
 * Tests the in-memory server tree kept by ServerFileMonitor. applyItem merges items by revision
 * with paths compared case-insensitively, and getItem reads them back. onRemoteTreeReceived
 * applies a whole answer, emits the changed paths once and takes over the answer's revision.
 * start() loads the stored rows and the stored revision, answers that arrive after stop() are
 * dropped, and saveRevision() writes the revision to Preferences. Each test function gets a fresh
 * monitor from init(), while the root path and the database are set once for the whole run.
 */
#include "DataAccess.h"
#include "FilesAccess.h"
#include "Preferences.h"
#include "ServerFileMonitor.h"
#include "SyncPaths.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// The server tree: its merge rules, what a tree answer reports, and what
// the worker reads from it.
class tst_ServerFileMonitor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void merge_data();
    void merge();
    void itemComesBackAsGiven_data();
    void itemComesBackAsGiven();
    void deletedFolderMarksWhatLiesBelow();
    void treeAnswerReportsChangesInCaseInsensitiveOrder();
    void answerAfterStopIsDropped();
    void ownSuccessfulOperationIsNotReportedAgain();
    void startLoadsRowsAndStoredRevision();

private:
    // Builds a tree item; folders always get a null sha1, whatever is passed.
    static TreeItem item(const QString &path, qint64 revision, bool deleted = false, bool folder = false,
                         const QString &sha1 = QStringLiteral("aa"));

    QTemporaryDir m_root;
    std::unique_ptr<ServerFileMonitor> m_monitor;
};

TreeItem tst_ServerFileMonitor::item(const QString &path, qint64 revision, bool deleted, bool folder,
                                     const QString &sha1)
{
    TreeItem result;
    result.setPath(path);
    result.setRevision(revision);
    result.setIsDeleted(deleted);
    result.setIsFolder(folder);
    result.setSha1(folder ? QString() : sha1);
    return result;
}

void tst_ServerFileMonitor::initTestCase()
{
    SyncPaths::instance()->setRootPath(m_root.path());
    QVERIFY(DataAccess::instance()->database().isOpen());
}

void tst_ServerFileMonitor::init()
{
    // init() runs before each test function and each data row, so no monitor state carries over
    // between them.
    m_monitor = std::make_unique<ServerFileMonitor>();
}

void tst_ServerFileMonitor::merge_data()
{
    QTest::addColumn<bool>("known");       // the tree holds /a.txt at revision 5
    QTest::addColumn<qint64>("revision");  // the arriving item's revision
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<bool>("changed");     // applyItem's answer
    QTest::addColumn<bool>("live");        // getItem afterwards
    QTest::addColumn<qint64>("kept");      // the revision the tree holds afterwards (when live)

    QTest::newRow("new item") << false << qint64(3) << false << true << true << qint64(3);
    QTest::newRow("new tombstone ignored") << false << qint64(3) << true << false << false << qint64(0);
    QTest::newRow("same revision not reported") << true << qint64(5) << false << false << true << qint64(5);
    QTest::newRow("higher revision reported") << true << qint64(6) << false << true << true << qint64(6);
    QTest::newRow("lower revision ignored") << true << qint64(4) << false << false << true << qint64(5);
    QTest::newRow("lower tombstone ignored") << true << qint64(4) << true << false << true << qint64(5);
    QTest::newRow("newer tombstone removes") << true << qint64(6) << true << true << false << qint64(0);
}

void tst_ServerFileMonitor::merge()
{
    QFETCH(bool, known);
    QFETCH(qint64, revision);
    QFETCH(bool, deleted);
    QFETCH(bool, changed);
    QFETCH(bool, live);
    QFETCH(qint64, kept);
    if (known)
        QVERIFY(m_monitor->applyItem(item(QStringLiteral("/a.txt"), 5)));
    // The arriving path differs from /a.txt only in case, so every row also checks that paths
    // match case-insensitively. For example, with /a.txt known at 5 and a tombstone arriving at 4,
    // applyItem returns false and /a.txt stays at revision 5.
    QCOMPARE(m_monitor->applyItem(item(QStringLiteral("/A.TXT"), revision, deleted)), changed);
    TreeItem found;
    QCOMPARE(m_monitor->getItem(QStringLiteral("/a.txt"), found), live);
    if (live)
        QCOMPARE(found.revision(), kept);
}

void tst_ServerFileMonitor::itemComesBackAsGiven_data()
{
    QTest::addColumn<QString>("sha1");
    QTest::addColumn<bool>("folder");

    QTest::newRow("digest") << QStringLiteral("0123456789abcdef0123456789abcdef01234567") << false;
    QTest::newRow("digest in capitals") << QStringLiteral("0123456789ABCDEF0123456789ABCDEF01234567") << false;
    QTest::newRow("digest in mixed case") << QStringLiteral("0123456789abcdef0123456789ABCDEF01234567") << false;
    QTest::newRow("digest one digit short") << QStringLiteral("0123456789abcdef0123456789abcdef0123456") << false;
    QTest::newRow("forty letters, not hex") << QStringLiteral("0123456789abcdef0123456789abcdef0123456g") << false;
    QTest::newRow("short text") << QStringLiteral("aa") << false;
    QTest::newRow("folder, empty text") << QStringLiteral("") << true;
    QTest::newRow("folder, no text") << QString() << true;
}

void tst_ServerFileMonitor::itemComesBackAsGiven()
{
    QFETCH(QString, sha1);
    QFETCH(bool, folder);
    TreeItem given = item(QStringLiteral("/Some Folder/Name.TXT"), 31, false, folder, sha1);
    // Sets the text again because item() clears it for folders, so the folder rows still carry
    // their empty or null text.
    given.setSha1(sha1);
    // A size beyond 32 bits checks that large values survive the round trip.
    given.setSize(123456789012);
    given.setMtime(1700000000);
    QVERIFY(m_monitor->applyItem(given));
    TreeItem found;
    // Looked up in lower case, yet the path comes back with its original capitals.
    QVERIFY(m_monitor->getItem(QStringLiteral("/some folder/name.txt"), found));
    QCOMPARE(found.path(), given.path());
    // The text itself, letter case included: a cached content is named after it.
    QCOMPARE(found.sha1(), sha1);
    QCOMPARE(found.sha1().isNull(), sha1.isNull());
    QCOMPARE(found.size(), given.size());
    QCOMPARE(found.mtime(), given.mtime());
    QCOMPARE(found.revision(), given.revision());
    QCOMPARE(found.isFolder(), folder);
    QCOMPARE(found.isDeleted(), false);
    // The live contents hold the lower-cased digest text of file items, so the three digest rows
    // in different cases give the same entry; folders add none.
    QCOMPARE(m_monitor->liveContents(), folder ? QSet<QString>() : QSet<QString>{sha1.toLower()});
}

void tst_ServerFileMonitor::deletedFolderMarksWhatLiesBelow()
{
    m_monitor->applyItem(item(QStringLiteral("/a"), 1, false, true));
    m_monitor->applyItem(item(QStringLiteral("/a/x"), 2));
    m_monitor->applyItem(item(QStringLiteral("/A/y"), 3));
    m_monitor->applyItem(item(QStringLiteral("/ab"), 4));
    // Deleting folder /a at revision 9 leaves getItem unable to find /a/x or /A/y, which are
    // matched without regard to case. It still finds /ab, which only shares the leading letters.
    QVERIFY(m_monitor->applyItem(item(QStringLiteral("/a"), 9, true, true)));
    TreeItem found;
    QVERIFY(!m_monitor->getItem(QStringLiteral("/a"), found));
    QVERIFY(!m_monitor->getItem(QStringLiteral("/a/x"), found));
    QVERIFY(!m_monitor->getItem(QStringLiteral("/a/y"), found));
    QVERIFY(m_monitor->getItem(QStringLiteral("/ab"), found));
    // An item without a path never lands on the root's key.
    QVERIFY(!m_monitor->applyItem(item(QString(), 10)));
    QVERIFY(!m_monitor->getItem(QStringLiteral("/"), found));
}

void tst_ServerFileMonitor::treeAnswerReportsChangesInCaseInsensitiveOrder()
{
    // Started first: answerAfterStopIsDropped shows that answers reaching a stopped monitor are
    // dropped.
    m_monitor->start();
    QSignalSpy changed(m_monitor.get(), &ServerFileMonitor::serverFileAction);
    QSignalSpy fetched(m_monitor.get(), &ServerFileMonitor::serverFilesFetched);
    m_monitor->onRemoteTreeReceived(42, QStringLiteral("/"),
                                    {item(QStringLiteral("/b.txt"), 7), item(QStringLiteral("/C"), 8, false, true),
                                     item(QStringLiteral("/a.txt"), 9), item(QStringLiteral("/gone.txt"), 10, true)});
    // One serverFileAction per answer, with its list sorted without regard to case: /a.txt,
    // /b.txt, /C. The tombstone for /gone.txt, which was never known, adds nothing.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().value<QList<QString>>(),
             (QList<QString>{QStringLiteral("/a.txt"), QStringLiteral("/b.txt"), QStringLiteral("/C")}));
    QCOMPARE(fetched.count(), 1);
    QCOMPARE(m_monitor->revision(), qint64(42));
    QCOMPARE(m_monitor->fetchCount(), quint64(1));
    // Taken over in memory only; stored when the manager says the queue is empty.
    Preferences preferences;
    QVERIFY(preferences.getLastUpdateRevision() != 42);
    m_monitor->saveRevision();
    QCOMPARE(preferences.getLastUpdateRevision(), qint64(42));
    // An answer that changes nothing is still announced, with an empty list.
    m_monitor->onRemoteTreeReceived(43, QStringLiteral("/"), {item(QStringLiteral("/a.txt"), 9)});
    QCOMPARE(changed.count(), 2);
    QVERIFY(changed.last().first().value<QList<QString>>().isEmpty());
}

void tst_ServerFileMonitor::answerAfterStopIsDropped()
{
    m_monitor->start();
    const qint64 before = m_monitor->revision();
    // After stop() a later answer changes nothing: no signal is sent, the revision stays and the
    // item is not added.
    m_monitor->stop();
    QSignalSpy changed(m_monitor.get(), &ServerFileMonitor::serverFileAction);
    m_monitor->onRemoteTreeReceived(before + 100, QStringLiteral("/"), {item(QStringLiteral("/late.txt"), 99)});
    QCOMPARE(changed.count(), 0);
    QCOMPARE(m_monitor->revision(), before);
    TreeItem found;
    QVERIFY(!m_monitor->getItem(QStringLiteral("/late.txt"), found));
}

void tst_ServerFileMonitor::ownSuccessfulOperationIsNotReportedAgain()
{
    m_monitor->start();
    // A successful operation on /mine.txt at revision 20 keeps the later tree item with that
    // revision from being reported. The failed one on /refused.txt does not, so its item is
    // reported.
    m_monitor->onFileOperationReceived(1, item(QStringLiteral("/mine.txt"), 20), FileOperationResult::SUCCESS);
    m_monitor->onFileOperationReceived(2, item(QStringLiteral("/refused.txt"), 21), FileOperationResult::FAILED);
    QSignalSpy changed(m_monitor.get(), &ServerFileMonitor::serverFileAction);
    m_monitor->onRemoteTreeReceived(21, QStringLiteral("/"),
                                    {item(QStringLiteral("/mine.txt"), 20), item(QStringLiteral("/refused.txt"), 21)});
    QCOMPARE(changed.first().first().value<QList<QString>>(), QList<QString>{QStringLiteral("/refused.txt")});
}

void tst_ServerFileMonitor::startLoadsRowsAndStoredRevision()
{
    FilesAccess files;
    // A row stored before start(), together with revision 77 stored in Preferences, is what
    // start() then loads.
    files.insertTreeItem(item(QStringLiteral("/Row.txt"), 11));
    Preferences().setLastUpdateRevision(77);
    m_monitor->start();
    QCOMPARE(m_monitor->revision(), qint64(77));
    TreeItem found;
    QVERIFY(m_monitor->getItem(QStringLiteral("/row.txt"), found));
    QCOMPARE(found.revision(), qint64(11));
    // The same answer as the row reports nothing.
    QSignalSpy changed(m_monitor.get(), &ServerFileMonitor::serverFileAction);
    // Revision 11 equals the loaded row's, so the list is empty even though the answer's revision
    // is new.
    m_monitor->onRemoteTreeReceived(78, QStringLiteral("/"), {item(QStringLiteral("/Row.txt"), 11)});
    QVERIFY(changed.first().first().value<QList<QString>>().isEmpty());
}

QTEST_GUILESS_MAIN(tst_ServerFileMonitor)
#include "tst_ServerFileMonitor.moc"
