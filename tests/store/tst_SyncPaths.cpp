/*
 * Qt Test cases for the SyncPaths singleton. It maps absolute paths under a sync root to
 * root-relative paths and lower-cased keys, and back again. It also decides which names are
 * ignored, builds conflict, deleted, free and temporary names, and lists, copies and removes
 * folder trees. Every test shares the one instance, so each test sets the root it needs before it
 * calls anything, and cleanup() clears the test clock so one test's fixed time cannot reach the
 * next. Filesystem tests work inside a QTemporaryDir and make links with QFile::link, to check
 * that copying, removing and reachability checks never follow a link out of the tree.
 */
#include "SyncPaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>

namespace {

// Creates the parent folders first, because QFile::open does not create them, then writes exactly
// one byte; copyFolder relies on that when it expects size 1. A failing QVERIFY here returns only
// from touch, but it still marks the calling test as failed.
void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}

} // namespace

class tst_SyncPaths : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs cleanup() after every test function; passing an empty function removes any
    // clock fixed by stampedNames.
    void cleanup() { SyncPaths::instance()->setClockForTesting({}); }

    void rootFields();
    void pathKey_data();
    void pathKey();
    void relativePath_data();
    void relativePath();
    void absolutePath_data();
    void absolutePath();
    void ignored_data();
    void ignored();
    void inRoot_data();
    void inRoot();
    void stampedNames_data();
    void stampedNames();
    void freeName_data();
    void freeName();
    void tempPath();
    void listEntries();
    void copyFolder();
    void copyFolderTakesHiddenEntries();
    void copyFolderStaysInsideTheSource_data();
    void copyFolderStaysInsideTheSource();
    void removePathKeepsLinkTargets();
    void reachableWithoutLinks_data();
    void reachableWithoutLinks();
    void rootMovesWhileAnotherThreadReads();
};

void tst_SyncPaths::rootFields()
{
    SyncPaths *paths = SyncPaths::instance();
    paths->setRootPath(QStringLiteral("C:\\Users\\u\\K"));
    QCOMPARE(paths->rootPath(), QStringLiteral("C:/Users/u/K"));
    QCOMPARE(paths->cachePath(), QStringLiteral("C:/Users/u/K/.kelvo.cache"));
    QCOMPARE(paths->tempCacherPath(), QStringLiteral("C:/Users/u/K/.kelvo.cache/tempCacher"));
    QCOMPARE(paths->cacheFilePath(QStringLiteral("abc")), QStringLiteral("C:/Users/u/K/.kelvo.cache/abc"));
}

// Keys are lower-cased and always begin with exactly one slash: "A/B.TXT" becomes "/a/b.txt", and
// both "" and "/" become "/". Lower-casing also covers letters beyond ASCII.
void tst_SyncPaths::pathKey_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("key");
    QTest::newRow("empty") << "" << "/";
    QTest::newRow("no leading slash") << "A/B.TXT" << "/a/b.txt";
    QTest::newRow("leading slash") << "/A/b" << "/a/b";
    QTest::newRow("root") << "/" << "/";
    QTest::newRow("beyond ASCII") << QStringLiteral("/ÄÖ/Éte") << QStringLiteral("/äö/éte");
}

void tst_SyncPaths::pathKey()
{
    QFETCH(QString, path);
    QFETCH(QString, key);
    QCOMPARE(SyncPaths::instance()->toPathKey(path), key);
}

// The root must match as a whole name with exact case; "C:/Kx/a" under root "C:/K" gives "" and
// not "x/a". Anything outside the root gives "". The root itself, with or without a closing slash,
// gives "/". Extra slashes at the end of the root are dropped, so root "/home/u/K//" still maps
// "/home/u/K/a" to "/a". Names below the root keep their case.
void tst_SyncPaths::relativePath_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("absolute");
    QTest::addColumn<QString>("relative");
    QTest::newRow("drive root itself") << "C:/K" << "C:/K" << "/";
    QTest::newRow("drive root with slash") << "C:/K" << "C:/K/" << "/";
    QTest::newRow("backslashes") << "C:/K" << "C:\\K\\Sub\\a.txt" << "/Sub/a.txt";
    // Names are told apart by case here: the root spelled otherwise is another folder.
    QTest::newRow("root in other case") << "C:/K" << "c:/k/x" << "";
    QTest::newRow("root's last name in other case") << "/home/u/Kelvo" << "/home/u/KELVO/a.txt" << "";
    QTest::newRow("root's parent in other case") << "/home/u/Kelvo" << "/HOME/u/Kelvo/a.txt" << "";
    QTest::newRow("names below keep their case") << "/home/u/Kelvo" << "/home/u/Kelvo/DOCS/A.txt" << "/DOCS/A.txt";
    QTest::newRow("sibling with longer name") << "C:/K" << "C:/Kx/a" << "";
    QTest::newRow("outside") << "C:/K" << "D:/K/a" << "";
    QTest::newRow("home root") << "/home/u/K" << "/home/u/K/Docs/Report.TXT" << "/Docs/Report.TXT";
    QTest::newRow("home root itself") << "/home/u/K" << "/home/u/K" << "/";
    QTest::newRow("home sibling") << "/home/u/Kelvo/a" << "/home/u/Kelvo2/a" << "";
    QTest::newRow("parent of home root") << "/home/u/K" << "/home/u" << "";
    QTest::newRow("root set with a trailing slash") << "/home/u/K/" << "/home/u/K/Docs/a.txt" << "/Docs/a.txt";
    QTest::newRow("root set with two trailing slashes") << "/home/u/K//" << "/home/u/K/a" << "/a";
    QTest::newRow("file system root itself") << "/" << "/" << "/";
    // A root ending in "/" gives nothing below it a relative form, like a drive root.
    QTest::newRow("below file system root") << "/" << "/etc/x" << "";
}

// Each row also checks that the key form is the relative form lower-cased; for rows outside the
// root both forms are the empty string.
void tst_SyncPaths::relativePath()
{
    QFETCH(QString, root);
    QFETCH(QString, absolute);
    QFETCH(QString, relative);
    SyncPaths *paths = SyncPaths::instance();
    paths->setRootPath(root);
    QCOMPARE(paths->toRelativePath(absolute), relative);
    QCOMPARE(paths->toRelativeKey(absolute), relative.toLower());
}

// The relative part is joined to the root with exactly one slash, whether or not it starts with
// one. An empty relative path gives the root itself, and letter case is kept.
void tst_SyncPaths::absolutePath_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("absolute");
    QTest::newRow("empty") << "" << "/home/u/K";
    QTest::newRow("no leading slash") << "a" << "/home/u/K/a";
    QTest::newRow("leading slash") << "/a" << "/home/u/K/a";
    QTest::newRow("case kept") << "/Sub/A.txt" << "/home/u/K/Sub/A.txt";
}

void tst_SyncPaths::absolutePath()
{
    QFETCH(QString, relative);
    QFETCH(QString, absolute);
    SyncPaths::instance()->setRootPath(QStringLiteral("/home/u/K"));
    QCOMPARE(SyncPaths::instance()->toAbsolutePath(relative), absolute);
}

// Paths here are root-relative, and names compare without regard to case. The cache folder is
// ignored only directly below the root ("/a/.kelvo.cache" is not). The other names are judged by
// the last name alone, so "/Thumbs.db" is ignored but "/Thumbs.db/a.txt" is not. Near misses, such
// as a cache name with more letters, "Icon" without "\r", or "~" without "$", are not ignored.
void tst_SyncPaths::ignored_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("ignored");
    QTest::newRow("cache folder") << "/.kelvo.cache" << true;
    QTest::newRow("inside cache in other case") << "/.KELVO.CACHE/x" << true;
    QTest::newRow("office lock file") << "/a/~$doc.docx" << true;
    QTest::newRow("thumbnails in other case") << "/a/THUMBS.DB" << true;
    QTest::newRow("desktop.ini") << "/desktop.ini" << true;
    QTest::newRow("DS_Store") << "/x/.DS_Store" << true;
    QTest::newRow("icon with carriage return") << "/x/Icon\r" << true;
    QTest::newRow("folder named like thumbnails") << "/Thumbs.db" << true;
    QTest::newRow("file inside such a folder") << "/Thumbs.db/a.txt" << false;
    QTest::newRow("cache name continued") << "/.kelvo.cachex" << false;
    QTest::newRow("cache name below root") << "/a/.kelvo.cache" << false;
    QTest::newRow("root") << "/" << false;
    QTest::newRow("plain file") << "/a/b.txt" << false;
    QTest::newRow("icon without carriage return") << "/x/Icon" << false;
    QTest::newRow("tilde without dollar") << "/x/~doc.docx" << false;
}

// The root is set only so that isIgnored sees a known root; the rows themselves are relative
// paths.
void tst_SyncPaths::ignored()
{
    QFETCH(QString, path);
    QFETCH(bool, ignored);
    SyncPaths::instance()->setRootPath(QStringLiteral("/home/u/K"));
    QCOMPARE(SyncPaths::instance()->isIgnored(path), ignored);
}

// Same whole-name and exact-case rules as relativePath. The difference is that a drive root "C:/"
// or the file system root "/" does contain everything below it here, while relativePath gives such
// paths no relative form. A root ending in a backslash behaves like one without it.
void tst_SyncPaths::inRoot_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("inside");
    QTest::newRow("root itself") << "C:/K" << "C:/K" << true;
    QTest::newRow("other case") << "C:/K" << "c:\\k\\a.txt" << false;
    QTest::newRow("last name in other case") << "/home/u/Kelvo" << "/home/u/KELVO/a.txt" << false;
    QTest::newRow("root itself in other case") << "/home/u/Kelvo" << "/home/u/kelvo" << false;
    QTest::newRow("names below in any case") << "/home/u/Kelvo" << "/home/u/Kelvo/DOCS/a.txt" << true;
    QTest::newRow("sibling prefix") << "C:/K" << "C:/KX/a" << false;
    QTest::newRow("drive root") << "C:/" << "C:/any/where" << true;
    QTest::newRow("file system root") << "/" << "/etc/passwd" << true;
    QTest::newRow("home root child") << "/home/u/K" << "/home/u/K/a/b" << true;
    QTest::newRow("home root parent") << "/home/u/K" << "/home/u" << false;
    QTest::newRow("closing backslash") << "C:\\K\\" << "C:\\K\\a" << true;
}

// isUnder with the root passed in must agree with isInRoot after setRootPath, so both share one
// rule.
void tst_SyncPaths::inRoot()
{
    QFETCH(QString, root);
    QFETCH(QString, path);
    QFETCH(bool, inside);
    SyncPaths::instance()->setRootPath(root);
    QCOMPARE(SyncPaths::instance()->isInRoot(path), inside);
    QCOMPARE(SyncPaths::instance()->isUnder(root, path), inside);
}

// The stamp goes in before the first dot of the file name, not the last: "report.final.doc" gives
// "report" + stamp + ".final.doc". A name beginning with a dot gets the stamp in front of it. When
// the name is taken, "(1)", then "(2)", follows the stamp, and a folder of that name counts as
// taken too. Deleted names move into tempCacher below the cache and lose their folder part.
void tst_SyncPaths::stampedNames_data()
{
    QTest::addColumn<bool>("conflict");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("expected");
    // These are the stamps the fixed clock of 2012-01-05 09:03:07 produces; date and time fields
    // carry no leading zeros.
    const QString conflictStamp = QStringLiteral("(冲突 2012-1-5 9-3-7)");
    const QString deletedStamp = QStringLiteral("(删除 2012-1-5 9-3-7)");
    QTest::newRow("conflict, first suffix dot") << true << "docs/report.final.doc" << QStringList()
                                                << "docs/report" + conflictStamp + ".final.doc";
    QTest::newRow("conflict, plain name taken") << true << "docs/report.final.doc"
                                                << QStringList{"docs/report" + conflictStamp + ".final.doc"}
                                                << "docs/report" + conflictStamp + "(1).final.doc";
    QTest::newRow("conflict, two taken") << true << "docs/report.doc"
                                         << QStringList{"docs/report" + conflictStamp + ".doc",
                                                        "docs/report" + conflictStamp + "(1).doc"}
                                         << "docs/report" + conflictStamp + "(2).doc";
    // A closing "/" marks an entry the test makes as a folder rather than a file.
    QTest::newRow("conflict, taken by a folder") << true << "a.txt" << QStringList{"a" + conflictStamp + ".txt/"}
                                                 << "a" + conflictStamp + "(1).txt";
    QTest::newRow("conflict, no dot") << true << "notes" << QStringList() << "notes" + conflictStamp;
    QTest::newRow("conflict, no dot, taken") << true << "notes" << QStringList{"notes" + conflictStamp}
                                             << "notes" + conflictStamp + "(1)";
    QTest::newRow("conflict, dot name") << true << ".profile" << QStringList() << conflictStamp + ".profile";
    // Checks that "%1" and "%2" in folder and file names come through unchanged.
    QTest::newRow("conflict, percent in names") << true << "50%1 off/%2.txt" << QStringList()
                                                << "50%1 off/%2" + conflictStamp + ".txt";
    QTest::newRow("deleted, into temporary cache") << false << "docs/report.final.doc" << QStringList()
                                                   << ".kelvo.cache/tempCacher/report" + deletedStamp + ".final.doc";
    QTest::newRow("deleted, taken") << false << "x.bin"
                                    << QStringList{".kelvo.cache/tempCacher/x" + deletedStamp + ".bin"}
                                    << ".kelvo.cache/tempCacher/x" + deletedStamp + "(1).bin";
}

// Fixes the clock so the stamp text is known, creates the taken names first, then asks for a name.
// Expected names are relative to the temporary root.
void tst_SyncPaths::stampedNames()
{
    QFETCH(bool, conflict);
    QFETCH(QString, file);
    QFETCH(QStringList, existing);
    QFETCH(QString, expected);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    SyncPaths *paths = SyncPaths::instance();
    paths->setRootPath(root.path());
    paths->setClockForTesting([] { return QDateTime(QDate(2012, 1, 5), QTime(9, 3, 7)); });
    for (const QString &name : existing) {
        if (name.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(root.filePath(name)));
        else
            touch(root.filePath(name));
    }
    const QString absolute = root.filePath(file);
    const QString made = conflict ? paths->makeConflictName(absolute) : paths->makeDeletedName(absolute);
    QCOMPARE(made, root.filePath(expected));
}

// makeFreeName keeps only the file name from any folder and finds a free spot directly in the
// root. On a clash it adds "(n)" before the first dot, so "report.doc" becomes "report(1).doc"; a
// name with no dot gets it at the end.
void tst_SyncPaths::freeName_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("expected");
    QTest::newRow("free") << "/elsewhere/report.final.doc" << QStringList() << "report.final.doc";
    QTest::newRow("taken") << "/elsewhere/report.doc" << QStringList{"report.doc"} << "report(1).doc";
    QTest::newRow("two taken") << "/elsewhere/report.doc" << QStringList{"report.doc", "report(1).doc"}
                               << "report(2).doc";
    QTest::newRow("no dot, taken") << "/elsewhere/notes" << QStringList{"notes"} << "notes(1)";
    QTest::newRow("dot name") << "/elsewhere/.profile" << QStringList() << ".profile";
}

void tst_SyncPaths::freeName()
{
    QFETCH(QString, file);
    QFETCH(QStringList, existing);
    QFETCH(QString, expected);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    SyncPaths::instance()->setRootPath(root.path());
    for (const QString &name : existing)
        touch(root.filePath(name));
    QCOMPARE(SyncPaths::instance()->makeFreeName(file), root.filePath(expected));
}

// A temporary path lies directly in the cache folder and is named as a braced lower-case UUID.
// Making the path does not create the file. Once the first path exists, a second call gives a
// different name.
void tst_SyncPaths::tempPath()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    SyncPaths *paths = SyncPaths::instance();
    paths->setRootPath(root.path());
    const QString first = paths->makeTempPath();
    const QFileInfo info(first);
    QCOMPARE(info.path(), paths->cachePath());
    QVERIFY(QRegularExpression(QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"))
                .match(info.fileName())
                .hasMatch());
    QVERIFY(!info.exists());
    touch(first);
    QVERIFY(paths->makeTempPath() != first);
}

// Listing walks the whole tree, folders and hidden entries included, in case-insensitive path
// order: "A.txt" comes before "b", and "b/x.txt" before "b/Y.txt". Passing false gives the exact
// reverse. A name ending in a dot keeps its dot.
void tst_SyncPaths::listEntries()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    for (const char *name : {"b/Y.txt", "b/x.txt", "A.txt", ".hidden/z", "trailing."})
        touch(root.filePath(QLatin1String(name)));
    const QStringList expected = {root.filePath(".hidden"), root.filePath(".hidden/z"), root.filePath("A.txt"),
                                  root.filePath("b"),       root.filePath("b/x.txt"),   root.filePath("b/Y.txt"),
                                  root.filePath("trailing.")};
    SyncPaths *paths = SyncPaths::instance();
    QCOMPARE(paths->listEntries(root.path(), true), expected);
    QStringList descending = expected;
    std::reverse(descending.begin(), descending.end());
    QCOMPARE(paths->listEntries(root.path(), false), descending);

    // Asking to list a file, or a link to a folder, gives an empty list, so listing never goes
    // through a link.
    QVERIFY(paths->listEntries(root.filePath("A.txt"), true).isEmpty());
    QVERIFY(QFile::link(root.filePath("b"), root.filePath("link")));
    QVERIFY(paths->listEntries(root.filePath("link"), true).isEmpty());
}

// With false as the third argument the copy into an existing "dst" reports failure. With true, the
// 13-byte stale file is replaced by the 1-byte source, subfolders are copied and the source stays
// in place. A target whose parent folders are missing fails.
void tst_SyncPaths::copyFolder()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    touch(root.filePath("src/a.txt"));
    touch(root.filePath("src/sub/b.txt"));
    touch(root.filePath("dst/a.txt"));
    QFile stale(root.filePath("dst/a.txt"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("stale content");
    stale.close();

    SyncPaths *paths = SyncPaths::instance();
    QVERIFY(!paths->copyFolder(root.filePath("src"), root.filePath("dst"), false));
    QVERIFY(paths->copyFolder(root.filePath("src"), root.filePath("dst"), true));
    QCOMPARE(QFileInfo(root.filePath("dst/a.txt")).size(), 1);
    QVERIFY(QFileInfo::exists(root.filePath("dst/sub/b.txt")));
    QVERIFY(QFileInfo::exists(root.filePath("src/a.txt")));
    QVERIFY(!paths->copyFolder(root.filePath("src"), root.filePath("missing/parent/dst"), true));
}

// Hidden entries are copied. A folder named like the cache is copied when it lies deeper than the
// root, but the root's own cache folder is left out of the copy.
void tst_SyncPaths::copyFolderTakesHiddenEntries()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    SyncPaths *paths = SyncPaths::instance();
    paths->setRootPath(root.filePath("K"));
    touch(root.filePath("K/.env"));
    touch(root.filePath("K/.config/x"));
    touch(root.filePath("K/a/.kelvo.cache/kept"));
    touch(root.filePath("K/.kelvo.cache/{partial}"));

    QVERIFY(paths->copyFolder(root.filePath("K"), root.filePath("moved"), true));
    QVERIFY(QFileInfo::exists(root.filePath("moved/.env")));
    QVERIFY(QFileInfo::exists(root.filePath("moved/.config/x")));
    QVERIFY(QFileInfo::exists(root.filePath("moved/a/.kelvo.cache/kept")));
    QVERIFY(!QFileInfo::exists(root.filePath("moved/.kelvo.cache")));
}

void tst_SyncPaths::copyFolderStaysInsideTheSource_data()
{
    // Each row: links made beforehand ("link name -> target", relative to the
    // temporary folder), the folder copied and where the copy goes.
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    QTest::newRow("link to a folder outside") << QStringList{"src/out -> outside"} << "src" << "dst";
    QTest::newRow("link to a file outside") << QStringList{"src/secret.txt -> outside/secret.txt"} << "src" << "dst";
    QTest::newRow("link back to the source") << QStringList{"src/sub/up -> src"} << "src" << "dst";
    QTest::newRow("copy placed inside the source") << QStringList{} << "src" << "src/sub/dst";
    QTest::newRow("inside the source named through a link") << QStringList{"alias -> src"} << "alias"
                                                            << "src/sub/dst";
}

// After the copy the target is walked with hidden and system entries shown, and it must hold
// exactly the three real entries. That rules out copying links to outside, looping through a link
// back into the source, and copying the target into itself when it sits inside the source.
void tst_SyncPaths::copyFolderStaysInsideTheSource()
{
    QFETCH(QStringList, links);
    QFETCH(QString, source);
    QFETCH(QString, target);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    touch(root.filePath("outside/secret.txt"));
    touch(root.filePath("src/a.txt"));
    touch(root.filePath("src/sub/b.txt"));
    for (const QString &link : std::as_const(links))
        QVERIFY(QFile::link(root.filePath(link.section(" -> ", 1)), root.filePath(link.section(" -> ", 0, 0))));

    QVERIFY(SyncPaths::instance()->copyFolder(root.filePath(source), root.filePath(target), true));
    // Only what the source itself holds, each once, and nothing through a link.
    QStringList copied;
    QDirIterator it(root.filePath(target), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        copied << QDir(root.filePath(target)).relativeFilePath(it.next());
    copied.sort();
    QCOMPARE(copied, QStringList({"a.txt", "sub", "sub/b.txt"}));
}

// Removing a tree removes its hidden files and the links inside it, but each link is removed as a
// link: the folder "outside" it points to keeps its file.
void tst_SyncPaths::removePathKeepsLinkTargets()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    touch(root.filePath("outside/keep.txt"));
    touch(root.filePath("tree/a/b/c.txt"));
    touch(root.filePath("tree/.hidden"));
    QVERIFY(QFile::link(root.filePath("outside"), root.filePath("tree/a/linked")));
    QVERIFY(QFile::link(root.filePath("outside"), root.filePath("toplink")));

    SyncPaths *paths = SyncPaths::instance();
    paths->removePath(root.filePath("tree"));
    QVERIFY(!QFileInfo::exists(root.filePath("tree")));
    paths->removePath(root.filePath("toplink"));
    // QFileInfo::exists follows a link, and "outside" still exists, so only isSymLink can show
    // that the link itself is gone.
    QVERIFY(!QFileInfo(root.filePath("toplink")).isSymLink());
    QVERIFY(QFileInfo::exists(root.filePath("outside/keep.txt")));

    touch(root.filePath("single.txt"));
    paths->removePath(root.filePath("single.txt"));
    QVERIFY(!QFileInfo::exists(root.filePath("single.txt")));
}

// Paths are relative to the root. A path is reachable when no existing folder between the root and
// the entry is a link. The entry itself may be a link, and names not made yet or lying below a
// regular file pass. Climbing out with ".." fails, and so does the empty path, which is the root
// itself.
void tst_SyncPaths::reachableWithoutLinks_data()
{
    QTest::addColumn<QString>("path"); // below the root
    QTest::addColumn<bool>("reachable");
    QTest::newRow("file in a real folder") << "/real/a.txt" << true;
    QTest::newRow("the entry itself a link") << "/real/link" << true;
    QTest::newRow("folders not made yet") << "/real/new/deeper/a.txt" << true;
    QTest::newRow("below a link to a folder outside") << "/linked/a.txt" << false;
    QTest::newRow("deep below a link") << "/real/inner/a/b.txt" << false;
    QTest::newRow("below a file, which nothing passes") << "/real/a.txt/b.txt" << true;
    QTest::newRow("deep below a file") << "/real/a.txt/sub/b.txt" << true;
    QTest::newRow("climbing out") << "/real/../../a.txt" << false;
    QTest::newRow("the root itself") << "" << false;
}

// Each row runs twice, once on the real root and once on a root named through "root link", so a
// link that is itself the root is not counted as a link on the way.
void tst_SyncPaths::reachableWithoutLinks()
{
    QFETCH(QString, path);
    QFETCH(bool, reachable);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    touch(base.filePath("outside/a.txt"));
    touch(base.filePath("root/real/a.txt"));
    QVERIFY(QFile::link(base.filePath("outside"), base.filePath("root/linked")));
    QVERIFY(QFile::link(base.filePath("outside"), base.filePath("root/real/inner")));
    QVERIFY(QFile::link(base.filePath("outside/a.txt"), base.filePath("root/real/link")));
    SyncPaths *paths = SyncPaths::instance();
    // A root reached through a link of the user's own is still the root.
    QVERIFY(QFile::link(base.filePath("root"), base.filePath("root link")));
    for (const QString &root : {base.filePath("root"), base.filePath("root link")}) {
        paths->setRootPath(root);
        QCOMPARE(paths->reachableWithoutLinks(root + path), reachable);
    }
}

// One thread flips the root 20000 times while another keeps building "/a" under it. Any result
// equal to neither root plus "/a" shows that the reader saw a half-updated root. "done" and
// "wrong" are atomic because both threads touch them.
void tst_SyncPaths::rootMovesWhileAnotherThreadReads()
{
    constexpr int kMoves = 20000;
    const QString first = QStringLiteral("/home/u/K");
    const QString second = QStringLiteral("/media/disk/Kelvo folder");
    SyncPaths *paths = SyncPaths::instance();
    paths->setRootPath(first);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    QThread *reader = QThread::create([&] {
        while (!done) {
            const QString absolute = paths->toAbsolutePath(QStringLiteral("/a"));
            if (absolute != first + QStringLiteral("/a") && absolute != second + QStringLiteral("/a"))
                ++wrong;
        }
    });
    reader->start();
    for (int i = 0; i < kMoves; ++i)
        paths->setRootPath(i % 2 ? first : second);
    done = true;
    // Gives the reader up to 10 seconds to see "done" and finish before it is deleted.
    QVERIFY(reader->wait(10000));
    delete reader;
    QCOMPARE(wrong.load(), 0);
}

QTEST_GUILESS_MAIN(tst_SyncPaths)
#include "tst_SyncPaths.moc"
