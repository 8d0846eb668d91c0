/*
 * Checks FilesAccess against the shared database that DataAccess opens. Each test starts from an
 * emptied files table, fills it through insertTreeItem or raw SQL, and compares the results of the
 * lookup, listing, removal and revision calls with rows read straight from the table. Path keys
 * match whatever the ASCII letter case, while hash lookups must match exactly. A fixture of
 * near-miss paths shows that folder matching treats underscore, percent and backslash as plain
 * characters.
 */
#include "DataAccess.h"
#include "FilesAccess.h"

#include <QSqlQuery>
#include <QTest>

namespace {

// A file gets a size of 5,000,000,000, which needs more than 32 bits, so the round-trip
// comparisons would catch any narrowing. An empty sha1 argument falls back to a fixed hash, so
// callers pass one only when the hash matters.
TreeItem makeItem(const QString &path, bool folder = false, const QString &sha1 = QString(), qint64 revision = 1)
{
    TreeItem item;
    item.setPath(path);
    item.setIsFolder(folder);
    item.setSha1(sha1.isEmpty() ? QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709") : sha1);
    item.setSize(folder ? 0 : 5'000'000'000LL);
    item.setMtime(1'700'000'000LL);
    item.setRevision(revision);
    return item;
}

// COLLATE BINARY gives byte order whatever collation the column has. A failed query returns one
// marker entry, so a comparison fails instead of looking like an empty table.
QStringList storedPaths()
{
    QSqlQuery query(DataAccess::instance()->database());
    QStringList paths;
    if (!query.exec(QStringLiteral("SELECT filePath FROM files ORDER BY filePath COLLATE BINARY")))
        return {QStringLiteral("<query failed>")};
    while (query.next())
        paths << query.value(0).toString();
    return paths;
}

QStringList pathsOf(const QList<TreeItem> &items)
{
    QStringList paths;
    for (const TreeItem &item : items)
        paths << item.path();
    return paths;
}

// Rows beside /a that a careless pattern would catch: a longer name, an
// underscore and a percent sign taken as wildcards, a backslash in a name.
const QStringList kFixture = {"/a",     "/a/x",     "/a/x/y",  "/ab",      "/ab/x",       "/a_b/x", "/aXb/x",
                              "/100%/x", "/100x/x", "/100%x", "/b\\c/d", "/b\\\\c/e", "/b/c/f"};

} // namespace

class tst_FilesAccess : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void insertReplacesIgnoringCase();
    void fieldsRoundTrip();
    void folderFlagIsText();
    void folderFlagReading_data();
    void folderFlagReading();
    void removeTreeItem_data();
    void removeTreeItem();
    void folderListing_data();
    void folderListing();
    void hashLookupsCompareExactly();
    void firstFileByHash();
    void lastRevisionAndNewerItems();
};

// QTest runs this before every test function and every data row, so each row starts from an empty
// files table.
void tst_FilesAccess::init()
{
    QSqlQuery query(DataAccess::instance()->database());
    QVERIFY(query.exec(QStringLiteral("DELETE FROM files")));
}

// Two inserts that differ only in ASCII case leave one row. The second insert replaces the first
// and brings its own path spelling, hash and revision. After that, a lookup in any ASCII case
// finds the row.
void tst_FilesAccess::insertReplacesIgnoringCase()
{
    FilesAccess files;
    TreeItem first = makeItem(QStringLiteral("/docs/a.txt"));
    files.insertTreeItem(first);
    TreeItem second = makeItem(QStringLiteral("/Docs/a.txt"), false, QStringLiteral("aaaa"), 7);
    files.insertTreeItem(second);
    QCOMPARE(storedPaths(), QStringList{"/Docs/a.txt"});

    TreeItem found;
    QVERIFY(files.getTreeItem(QStringLiteral("/DOCS/A.TXT"), found));
    QCOMPARE(found.path(), QStringLiteral("/Docs/a.txt"));
    QCOMPARE(found.sha1(), QStringLiteral("aaaa"));
    QCOMPARE(found.revision(), 7);
    // Letters beyond A-Z keep their case in comparisons.
    files.insertTreeItem(makeItem(QStringLiteral("/Ä")));
    QVERIFY(!files.getTreeItem(QStringLiteral("/ä"), found));
}

// getTreeItem writes only the stored fields, so an isDeleted flag set on the output beforehand
// survives the read. Listing builds fresh items whose flag is false. A failed lookup leaves its
// output item as it was.
void tst_FilesAccess::fieldsRoundTrip()
{
    FilesAccess files;
    TreeItem written = makeItem(QStringLiteral("/big.bin"), false, QStringLiteral("ABCDEF"), 9'000'000'000LL);
    files.insertTreeItem(written);

    TreeItem read;
    read.setIsDeleted(true);
    QVERIFY(files.getTreeItem(QStringLiteral("/big.bin"), read));
    QCOMPARE(read.path(), written.path());
    QCOMPARE(read.sha1(), written.sha1());
    QCOMPARE(read.size(), written.size());
    QCOMPARE(read.mtime(), written.mtime());
    QCOMPARE(read.revision(), written.revision());
    QCOMPARE(read.isFolder(), false);
    QVERIFY(read.isDeleted());

    TreeItem untouched = makeItem(QStringLiteral("/keep"));
    QVERIFY(!files.getTreeItem(QStringLiteral("/missing"), untouched));
    QCOMPARE(untouched.path(), QStringLiteral("/keep"));

    const QList<TreeItem> listed = files.getFolderTreeItems(QStringLiteral("/"));
    QCOMPARE(listed.size(), 1);
    QVERIFY(!listed.first().isDeleted());
    QCOMPARE(listed.first().size(), written.size());
}

// SQLite's typeof shows that the folder flag is stored as the text 'true' or 'false'. isFolder
// reads false for a path that has no row.
void tst_FilesAccess::folderFlagIsText()
{
    FilesAccess files;
    files.insertTreeItem(makeItem(QStringLiteral("/folder"), true));
    files.insertTreeItem(makeItem(QStringLiteral("/file")));
    QSqlQuery query(DataAccess::instance()->database());
    QVERIFY(query.exec(QStringLiteral("SELECT filePath, is_folder, typeof(is_folder) FROM files ORDER BY filePath")));
    QVERIFY(query.next());
    QCOMPARE(query.value(1).toString(), QStringLiteral("false"));
    QCOMPARE(query.value(2).toString(), QStringLiteral("text"));
    QVERIFY(query.next());
    QCOMPARE(query.value(1).toString(), QStringLiteral("true"));
    QVERIFY(files.isFolder(QStringLiteral("/folder")));
    QVERIFY(!files.isFolder(QStringLiteral("/file")));
    QVERIFY(!files.isFolder(QStringLiteral("/none")));
}

// These rows are written straight into the table. 'true' and '1' read as folders. 'false' in any
// case, the empty string and '0' read as files.
void tst_FilesAccess::folderFlagReading_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("folder");
    QTest::newRow("true") << "true" << true;
    QTest::newRow("false") << "false" << false;
    QTest::newRow("FALSE") << "FALSE" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("zero") << "0" << false;
    QTest::newRow("one") << "1" << true;
}

void tst_FilesAccess::folderFlagReading()
{
    QFETCH(QString, stored);
    QFETCH(bool, folder);
    QSqlQuery query(DataAccess::instance()->database());
    // The insert is positional, so it depends on the column order of the files table, with the
    // flag as the last of six columns.
    QVERIFY(query.prepare(QStringLiteral("INSERT INTO files VALUES ('/f', 1, 1, 1, 'x', :flag)")));
    query.bindValue(QStringLiteral(":flag"), stored);
    QVERIFY(query.exec());
    QCOMPARE(FilesAccess().isFolder(QStringLiteral("/f")), folder);
}

// Removing a folder deletes its own row and every row below it, matched without regard to case.
// '/a' takes '/a/x/y' but not '/ab' or '/ab/x'. Removing a file deletes only its own row. A
// missing path deletes nothing.
void tst_FilesAccess::removeTreeItem_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QStringList>("removed");
    QTest::newRow("folder") << "/a" << true << QStringList{"/a", "/a/x", "/a/x/y"};
    QTest::newRow("folder in other case") << "/A" << true << QStringList{"/a", "/a/x", "/a/x/y"};
    QTest::newRow("file") << "/a" << false << QStringList{"/a"};
    QTest::newRow("underscore is no wildcard") << "/a_b" << true << QStringList{"/a_b/x"};
    QTest::newRow("percent is no wildcard") << "/100%" << true << QStringList{"/100%/x"};
    QTest::newRow("backslash is no escape") << "/b\\c" << true << QStringList{"/b\\c/d"};
    QTest::newRow("missing") << "/none" << true << QStringList();
}

void tst_FilesAccess::removeTreeItem()
{
    QFETCH(QString, path);
    QFETCH(bool, folder);
    QFETCH(QStringList, removed);
    FilesAccess files;
    for (const QString &stored : kFixture)
        files.insertTreeItem(makeItem(stored));
    files.RemoveTreeItem(path, folder);
    // Default std::sort compares UTF-16 code units, which for these ASCII paths gives the same
    // order as storedPaths' binary collation.
    QStringList expected = kFixture;
    for (const QString &gone : std::as_const(removed))
        expected.removeOne(gone);
    std::sort(expected.begin(), expected.end());
    QCOMPARE(storedPaths(), expected);
}

// A listing returns only the rows below the folder, never the folder itself, in descending order
// that ignores case. A trailing slash makes no difference. The C-string '/b\\\\c' holds two
// backslashes, so '/b\c/d' must stay out.
void tst_FilesAccess::folderListing_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("listed");
    QTest::newRow("folder, descending") << "/a" << QStringList{"/a/x/y", "/a/x"};
    QTest::newRow("trailing slash") << "/a/" << QStringList{"/a/x/y", "/a/x"};
    QTest::newRow("underscore") << "/a_b" << QStringList{"/a_b/x"};
    QTest::newRow("percent") << "/100%" << QStringList{"/100%/x"};
    QTest::newRow("backslash") << "/b\\\\c" << QStringList{"/b\\\\c/e"};
    QTest::newRow("letter case ignored") << "/AB" << QStringList{"/ab/x"};
    QStringList all = kFixture;
    // Both '/' and the empty string list every fixture row, in this descending, case-insensitive
    // order.
    std::sort(all.begin(), all.end(), [](const QString &l, const QString &r) {
        return QString::compare(l, r, Qt::CaseInsensitive) > 0;
    });
    QTest::newRow("root") << "/" << all;
    QTest::newRow("empty is root") << "" << all;
}

void tst_FilesAccess::folderListing()
{
    QFETCH(QString, folder);
    QFETCH(QStringList, listed);
    FilesAccess files;
    for (const QString &stored : kFixture)
        files.insertTreeItem(makeItem(stored));
    // All three folder calls must agree: full items, bare paths and the count, over the same rows
    // in the same order.
    QCOMPARE(pathsOf(files.getFolderTreeItems(folder)), listed);
    QCOMPARE(files.getFolderFiles(folder), listed);
    QCOMPARE(files.countFolderTreeItems(folder), qint64(listed.size()));
}

// Hashes compare with letter case. The upper-case copy is a key of its own, and a hash that
// differs only in its last character is not found.
void tst_FilesAccess::hashLookupsCompareExactly()
{
    FilesAccess files;
    const QString lower = QStringLiteral("a9993e364706816aba3e25717850c26c9cd0d89d");
    files.insertTreeItem(makeItem(QStringLiteral("/one"), false, lower));
    files.insertTreeItem(makeItem(QStringLiteral("/two"), false, lower));
    files.insertTreeItem(makeItem(QStringLiteral("/three"), false, lower.toUpper()));

    QVERIFY(files.IsTreeItemExists(lower));
    QVERIFY(files.IsTreeItemExists(lower.toUpper()));
    QVERIFY(!files.IsTreeItemExists(lower.left(39) + QLatin1Char('E')));
    QCOMPARE(pathsOf(files.getTreeItemByHash(lower)), (QStringList{"/two", "/one"}));
    QCOMPARE(pathsOf(files.getTreeItemByHash(lower.toUpper())), QStringList{"/three"});
}

// This overload looks up by hash and writes out the path of a matching file. A hash held only by a
// folder counts as not found, and on failure the output string stays untouched.
void tst_FilesAccess::firstFileByHash()
{
    FilesAccess files;
    files.insertTreeItem(makeItem(QStringLiteral("/folder"), true, QStringLiteral("f0")));
    files.insertTreeItem(makeItem(QStringLiteral("/file"), false, QStringLiteral("f1")));
    QString path = QStringLiteral("unchanged");
    QVERIFY(!files.getTreeItem(QStringLiteral("f0"), path));
    QVERIFY(!files.getTreeItem(QStringLiteral("none"), path));
    QCOMPARE(path, QStringLiteral("unchanged"));
    QVERIFY(files.getTreeItem(QStringLiteral("f1"), path));
    QCOMPARE(path, QStringLiteral("/file"));
}

// getLastRevision returns 0 on an empty table and otherwise the highest revision, here
// 8,000,000,000. getTreeItemByRevision(3) returns only revisions above 3, folders included, so
// '/a' at exactly 3 is left out.
void tst_FilesAccess::lastRevisionAndNewerItems()
{
    FilesAccess files;
    QCOMPARE(files.getLastRevision(), 0);
    QVERIFY(files.getTreeItemByRevision(0).isEmpty());
    files.insertTreeItem(makeItem(QStringLiteral("/a"), false, QString(), 3));
    files.insertTreeItem(makeItem(QStringLiteral("/b"), false, QString(), 8'000'000'000LL));
    files.insertTreeItem(makeItem(QStringLiteral("/c"), true, QString(), 5));
    QCOMPARE(files.getLastRevision(), 8'000'000'000LL);
    QCOMPARE(pathsOf(files.getTreeItemByRevision(3)), (QStringList{"/c", "/b"}));
}

QTEST_GUILESS_MAIN(tst_FilesAccess)
#include "tst_FilesAccess.moc"
