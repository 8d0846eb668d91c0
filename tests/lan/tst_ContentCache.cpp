/*
 * Runs FileCacher against a temporary sync root. Each test writes real files, registers them as
 * tree rows through FilesAccess, calls copyFromLocalByHash, moveToCache or clearCache, and then
 * inspects the disk. initTestCase must run first: it points the transfer settings at a free LAN
 * port, sets the root, creates the cache path and creates the FileCacher singleton, after which
 * the temporary cacher folder must exist. All tests share that one root and singleton, so each
 * test uses its own paths.
 */
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "FileCacher.h"
#include "FilesAccess.h"
#include "SyncPaths.h"
#include "TestFiles.h"
#include "TransferSettings.h"

// Contents found without a transfer: an identical synchronised file in the
// folder, or a file the worker removed and the cache kept.
class tst_ContentCache : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void copyFromIdenticalFile_data();
    void copyFromIdenticalFile();
    void removedFileIsTakenBack();
    void oneKeptFilePerContent();
    void foldersAreNotKept();
    void clearCacheRemovesFilesAndKeepsFolders();

private:
    QString absolute(const QString &path) const { return SyncPaths::instance()->toAbsolutePath(path); }
    // Writes the file, forces its modification time and inserts a matching row with the content's
    // hex SHA-1, size and mtime, so the cacher sees the file as synchronised and unchanged.
    TreeItem record(const QString &path, const QByteArray &content, qint64 mtime);

    QTemporaryDir m_dir;
    FilesAccess m_files;
};

namespace {
// Base modification time in seconds since the epoch; tests add small offsets to it to tell files
// apart.
constexpr qint64 kMtime = 1700000000;
}

TreeItem tst_ContentCache::record(const QString &path, const QByteArray &content, qint64 mtime)
{
    TestFiles::write(absolute(path), content);
    TestFiles::setModificationTime(absolute(path), mtime);
    TreeItem item;
    item.setPath(path);
    item.setSha1(TestFiles::sha1Hex(content));
    item.setSize(content.size());
    item.setMtime(mtime);
    m_files.insertTreeItem(item);
    return item;
}

void tst_ContentCache::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(TransferSettings::pointAt(1, TransferSettings::freeLanPort()));
    const QString root = m_dir.filePath(QStringLiteral("root"));
    SyncPaths::instance()->setRootPath(root);
    QVERIFY(QDir().mkpath(SyncPaths::instance()->cachePath()));
    FileCacher::instance();
    QVERIFY(QFileInfo(SyncPaths::instance()->tempCacherPath()).isDir());
}

void tst_ContentCache::copyFromIdenticalFile_data()
{
    QTest::addColumn<bool>("firstEdited");
    QTest::addColumn<bool>("secondPresent");
    QTest::addColumn<bool>("destinationTaken");
    QTest::addColumn<bool>("copied");

    QTest::newRow("first edited, second unchanged") << true << true << false << true;
    QTest::newRow("both unchanged") << false << true << false << true;
    QTest::newRow("first edited, second gone") << true << false << false << false;
    QTest::newRow("destination taken") << false << true << true << false;
}

void tst_ContentCache::copyFromIdenticalFile()
{
    QFETCH(bool, firstEdited);
    QFETCH(bool, secondPresent);
    QFETCH(bool, destinationTaken);
    QFETCH(bool, copied);

    // Counts rows so that each row gets its own folder and content, because rows share one root
    // and row table; the first row uses /copy1 and "same content 1".
    static int round = 0;
    const QString folder = QStringLiteral("/copy%1").arg(++round);
    const QByteArray content = "same content " + QByteArray::number(round);
    // Rows come path descending, so "/b" is tried before "/a".
    record(folder + QStringLiteral("/b.txt"), content, kMtime);
    record(folder + QStringLiteral("/a.txt"), content, kMtime + 1);
    // Moving b's time away from its recorded mtime makes it differ from its row, and such a source
    // must not be used, so the copy falls back to a.txt.
    if (firstEdited)
        TestFiles::setModificationTime(absolute(folder + QStringLiteral("/b.txt")), kMtime + 100);
    if (!secondPresent)
        QFile::remove(absolute(folder + QStringLiteral("/a.txt")));
    const QString destination = folder + QStringLiteral("/new.txt");
    // A file already at the destination must stay untouched and make the call return false.
    if (destinationTaken)
        TestFiles::write(absolute(destination), "mine");

    QCOMPARE(FileCacher::instance()->copyFromLocalByHash(destination, TestFiles::sha1Hex(content)), copied);
    if (destinationTaken) {
        QCOMPARE(TestFiles::read(absolute(destination)), QByteArray("mine"));
    } else if (copied) {
        QCOMPARE(TestFiles::read(absolute(destination)), content);
        // The copy carries its source's mtime: with b edited the source is a at kMtime + 1,
        // otherwise it is b at kMtime.
        const qint64 expected = firstEdited ? kMtime + 1 : kMtime;
        QCOMPARE(QFileInfo(absolute(destination)).lastModified().toSecsSinceEpoch(), expected);
    } else {
        // With b edited and a removed, no source matches, so nothing may be created.
        QVERIFY(!QFileInfo::exists(absolute(destination)));
    }
}

void tst_ContentCache::removedFileIsTakenBack()
{
    const QByteArray content = "removed then wanted again";
    const TreeItem item = record(QStringLiteral("/kept.txt"), content, kMtime);
    QVERIFY(FileCacher::instance()->moveToCache(item.path(), item.sha1()));
    QVERIFY(!QFileInfo::exists(absolute(item.path())));

    // Passing the hash in upper case checks that lookup does not depend on the case of the hex
    // letters.
    const QString upper = item.sha1().toUpper();
    QVERIFY(FileCacher::instance()->copyFromLocalByHash(QStringLiteral("/back.txt"), upper));
    QCOMPARE(TestFiles::read(absolute(QStringLiteral("/back.txt"))), content);
    // Taken back once: the cache no longer holds it, and its row's file is gone.
    QVERIFY(!FileCacher::instance()->copyFromLocalByHash(QStringLiteral("/again.txt"), item.sha1()));
}

void tst_ContentCache::oneKeptFilePerContent()
{
    const QByteArray content = "two copies removed";
    const TreeItem first = record(QStringLiteral("/twin1.txt"), content, kMtime);
    const TreeItem second = record(QStringLiteral("/twin2.txt"), content, kMtime);
    QVERIFY(FileCacher::instance()->moveToCache(first.path(), first.sha1()));
    // A second file with the same content is refused and stays in the folder, so the cache holds
    // one file per hash.
    QVERIFY(!FileCacher::instance()->moveToCache(second.path(), second.sha1()));
    QVERIFY(QFileInfo::exists(absolute(second.path())));
}

void tst_ContentCache::foldersAreNotKept()
{
    QVERIFY(QDir().mkpath(absolute(QStringLiteral("/folder"))));
    // A folder is refused even with a valid hash, and it stays on disk.
    QVERIFY(!FileCacher::instance()->moveToCache(QStringLiteral("/folder"), TestFiles::sha1Hex("x")));
    QVERIFY(QFileInfo(absolute(QStringLiteral("/folder"))).isDir());
}

void tst_ContentCache::clearCacheRemovesFilesAndKeepsFolders()
{
    const QString cache = SyncPaths::instance()->tempCacherPath();
    const TreeItem item = record(QStringLiteral("/cleared.txt"), "cleared", kMtime);
    QVERIFY(FileCacher::instance()->moveToCache(item.path(), item.sha1()));
    // Stray files, including nested, hidden and dot-ending names, must also be removed by
    // clearCache.
    QVERIFY(TestFiles::write(cache + QStringLiteral("/sub/deeper/file.bin"), "x"));
    QVERIFY(TestFiles::write(cache + QStringLiteral("/sub/.hidden"), "x"));
    QVERIFY(TestFiles::write(cache + QStringLiteral("/sub/name."), "x"));

    FileCacher::instance()->clearCache();
    // Lists files only, hidden and system ones included, through all subfolders; on failure the
    // message names the first file left behind.
    QDirIterator files(cache, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    QVERIFY2(!files.hasNext(), qPrintable(files.hasNext() ? files.next() : QString()));
    // Folders inside the cache are left in place; only files are removed.
    QVERIFY(QFileInfo(cache + QStringLiteral("/sub/deeper")).isDir());
    // Once cleared, the content moved in above can no longer be taken back.
    QVERIFY(!FileCacher::instance()->copyFromLocalByHash(QStringLiteral("/cleared.txt"), item.sha1()));

    // Once the root is known the engine's start makes the folder the cache keeps files in.
    QVERIFY(QDir(cache).removeRecursively());
    FileCacher::instance()->clearCache();
    // clearCache must recreate the folder even after it was deleted outright.
    QVERIFY(QFileInfo(cache).isDir());
}

QTEST_GUILESS_MAIN(tst_ContentCache)
#include "tst_ContentCache.moc"
