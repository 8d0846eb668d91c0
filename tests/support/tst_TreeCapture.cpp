/*
 * Tests TreeCapture, which maps slash-rooted paths to a folder flag, a size and a digest, taken
 * from a folder, from a files table or built by hand. Its differences() text lists the paths on
 * which the named sides disagree. Each data row changes one property of a two-item base tree. A
 * third side that copies disk must never add lines.
 */
#include "TestFiles.h"
#include "TreeCapture.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

// Every sync test ends with this comparison, so it must see each kind of
// disagreement and nothing else.
class tst_TreeCapture : public QObject
{
    Q_OBJECT

private slots:
    void folderCaptureLeavesOnlyTheCacheOut();
    void differences_data();
    void differences();
    void filesTableOfAnotherDatabase();
    void missingSidesAreReported();
};

namespace {

// Equal content gives equal size and digest, so items made from the same bytes compare equal.
TreeCapture::Item file(const QByteArray &content)
{
    TreeCapture::Item item;
    item.size = content.size();
    item.sha1 = TestFiles::sha1Hex(content);
    return item;
}

TreeCapture::Item folder()
{
    TreeCapture::Item item;
    item.folder = true;
    return item;
}

TreeCapture tree(const QList<QPair<QString, TreeCapture::Item>> &items)
{
    TreeCapture capture;
    for (const auto &entry : items)
        capture.insert(entry.first, entry.second);
    return capture;
}

} // namespace

// Lets the QTest data columns carry TreeCapture values.
Q_DECLARE_METATYPE(TreeCapture)

void tst_TreeCapture::folderCaptureLeavesOnlyTheCacheOut()
{
    QTemporaryDir root;
    QVERIFY(TestFiles::write(root.filePath("a/b.txt"), "bee"));
    QVERIFY(TestFiles::write(root.filePath(".hidden"), "h"));
    QVERIFY(TestFiles::write(root.filePath(".kelvo.cache/partial"), "p"));
    QVERIFY(QDir(root.path()).mkpath("empty"));
    QVERIFY(TestFiles::write(root.filePath("sub/.kelvo.cache"), "a file of that name below the top is synchronised"));

    const TreeCapture capture = TreeCapture::ofFolder(root.path());
    QVERIFY(capture.isValid());
    // The keys come back sorted. The top-level cache folder is left out, while /sub/.kelvo.cache,
    // /.hidden and the empty folder /empty are kept.
    QCOMPARE(capture.items().keys(), (QStringList{"/.hidden", "/a", "/a/b.txt", "/empty", "/sub", "/sub/.kelvo.cache"}));
    QVERIFY(capture.items().value("/a").folder);
    QCOMPARE(capture.items().value("/a/b.txt"), file("bee"));
}

void tst_TreeCapture::differences_data()
{
    QTest::addColumn<TreeCapture>("disk");
    QTest::addColumn<TreeCapture>("server");
    QTest::addColumn<QStringList>("disagreeing");

    const TreeCapture base = tree({{"/d", folder()}, {"/d/x", file("x")}});
    QTest::newRow("same items") << base << base << QStringList();
    // Digests match regardless of letter case.
    QTest::newRow("digest in other letter case")
        << base << tree({{"/d", folder()}, {"/d/x", {false, 1, TestFiles::sha1Hex("x").toUpper()}}}) << QStringList();
    QTest::newRow("missing on one side") << base << tree({{"/d", folder()}}) << QStringList{"/d/x"};
    QTest::newRow("other content") << base << tree({{"/d", folder()}, {"/d/x", file("y")}}) << QStringList{"/d/x"};
    // Size is compared on its own, so an equal digest with size 2 instead of 1 still disagrees.
    QTest::newRow("same digest, other size")
        << base << tree({{"/d", folder()}, {"/d/x", {false, 2, TestFiles::sha1Hex("x")}}}) << QStringList{"/d/x"};
    // A folder against a file disagrees only at /d, and the child still matches.
    QTest::newRow("folder on one side, file on the other")
        << base << tree({{"/d", file("")}, {"/d/x", file("x")}}) << QStringList{"/d"};
    // Paths are case-sensitive, so all four are listed, in code-point order.
    QTest::newRow("paths differ in letter case")
        << base << tree({{"/D", folder()}, {"/D/x", file("x")}}) << QStringList{"/D", "/D/x", "/d", "/d/x"};
}

void tst_TreeCapture::differences()
{
    QFETCH(TreeCapture, disk);
    QFETCH(TreeCapture, server);
    QFETCH(QStringList, disagreeing);

    // The same two sides with a third that agrees with the first.
    const QString text = TreeCapture::differences({{"disk", disk}, {"server", server}, {"files", disk}});
    QStringList named;
    // Drops the first non-empty line and keeps what precedes "  [" on each later line, so "/d/x
    // [..." yields /d/x.
    for (const QString &line : text.split('\n', Qt::SkipEmptyParts).mid(1))
        named << line.section("  [", 0, 0);
    QCOMPARE(named, disagreeing);
    QCOMPARE(text.isEmpty(), disagreeing.isEmpty());
    if (!disagreeing.isEmpty())
        QVERIFY2(text.contains("disk: ") && text.contains("server: ") && text.contains("files: "), qPrintable(text));
}

void tst_TreeCapture::filesTableOfAnotherDatabase()
{
    QTemporaryDir dir;
    const QString databaseFile = dir.filePath("kelvo.db");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "writer");
        db.setDatabaseName(databaseFile);
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec("CREATE TABLE files (filePath varchar(1024) COLLATE NOCASE,size integer, mtime integer, "
                           "revision integer, sha1 char(60), is_folder boolean, primary key (filePath))"));
        // The digest is stored upper-case, yet the result must equal a hand tree with a lower-case
        // digest.
        QVERIFY(query.exec(QString("INSERT INTO files VALUES ('/d', 0, 0, 1, '', 1), ('/d/x', 1, 5, 2, '%1', 0)")
                               .arg(TestFiles::sha1Hex("x").toUpper())));
        db.close();
    }
    QSqlDatabase::removeDatabase("writer");

    const TreeCapture rows = TreeCapture::ofFilesTable(databaseFile);
    QVERIFY2(rows.isValid(), qPrintable(rows.error()));
    KELVO_COMPARE_TREES({"files", rows}, {"expected", tree({{"/d", folder()}, {"/d/x", file("x")}})});
}

void tst_TreeCapture::missingSidesAreReported()
{
    QTemporaryDir dir;
    const TreeCapture noFolder = TreeCapture::ofFolder(dir.filePath("gone"));
    const TreeCapture noDatabase = TreeCapture::ofFilesTable(dir.filePath("gone.db"));
    QVERIFY(!noFolder.isValid());
    QVERIFY(!noDatabase.isValid());
    // Two empty sides that could not be read never pass for agreement.
    const QString text = TreeCapture::differences({{"disk", noFolder}, {"files", noDatabase}});
    // Each unreadable side is named with what failed to be read.
    QVERIFY(text.contains("disk: folder") && text.contains("files: database"));
}

QTEST_GUILESS_MAIN(tst_TreeCapture)
#include "tst_TreeCapture.moc"
