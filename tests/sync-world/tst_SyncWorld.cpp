/*
 * Drives one or two sync engine processes against a running service and checks, scenario by
 * scenario, that changes made in a folder, on the service, or on both while an engine was stopped
 * end up alike on every side. init builds a fresh world and a first engine for each test and waits
 * for it to settle; cleanup reports a failure, then stops that engine and expects exit code 0
 * before dropping engine and world in that order. Scenarios change the folder with file calls or
 * the service through the world, wait on the lines the engine prints ("ready", "idle", "done /…",
 * "fail /…"), then compare folder, service tree and files table. Scenarios that start more engines
 * must stop them themselves, since cleanup knows only m_engine.
 */
#include "FaultDataServer.h"
#include "ProcessSockets.h"
#include "SyncWorld.h"
#include "TestFiles.h"
#include "TransferSettings.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QUdpSocket>
#include <QtTest>

#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// One or two kelvo-engine clients against the real service: every change
// on either side reaches the other, and each scenario ends with the
// folder, the service and the files table describing the same items.
class tst_SyncWorld : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void localChangesReachService();
    void serviceChangesReachFolder();
    void emptyFilePutWithoutUploadArrives();
    void serverDeleteKeepsContentInCache();
    // Each _data slot feeds rows to the slot of the same name without the suffix, and QtTest runs
    // init and cleanup around every row, so each row starts from a fresh world and engine.
    void conflictKeepsBothVersions_data();
    void conflictKeepsBothVersions();
    void fileAgainstFolderKeepsBoth_data();
    void fileAgainstFolderKeepsBoth();
    void serviceSwapsFileAndFolder_data();
    void serviceSwapsFileAndFolder();
    void localDeleteAgainstServiceChangeFetchesAgain();
    void offlineChangesOnBothSidesFoundAtStart();
    void letterCaseRenameReachesService_data();
    void letterCaseRenameReachesService();
    void backslashNameIsNeverSynchronised();
    void strangeEntryNeverStopsTheSync_data();
    void strangeEntryNeverStopsTheSync();
    void stalePartialDownloadsGoAtStart();
    void refusedDownloadIsReportedAsAFailure();
    void folderTreeReplacedByAFileReachesEveryone_data();
    void folderTreeReplacedByAFileReachesEveryone();
    void fullQuotaIsReportedOnceAndNotRetried();
    void twoClientsConverge();
    void lostContentsLeaveEveryCopyAlone();
    void lanExchangeOffSaysNothing_data();
    void lanExchangeOffSaysNothing();

private:
    // Relative paths in these tests always start with '/', since they are appended to the folder
    // exactly as given.
    QString path(const QString &relative) const { return m_engine->folder() + relative; }

    // Owned per test: init makes both, and cleanup resets the engine before the world whose
    // service it runs against.
    std::unique_ptr<SyncWorld> m_world;
    std::unique_ptr<EngineProcess> m_engine;
};

void tst_SyncWorld::init()
{
    m_world = std::make_unique<SyncWorld>();
    QVERIFY(m_world->start());
    // startEngine returns null when the engine could not be started, which the next check turns
    // into a failure before any settle is tried.
    m_engine = m_world->startEngine();
    QVERIFY(m_engine);
    QVERIFY(SyncWorld::settle(*m_engine));
}

void tst_SyncWorld::cleanup()
{
    // The pointer is null when init failed before the engine was made; the report is taken while
    // the engine still runs, before it is stopped below.
    if (QTest::currentTestFailed())
        SyncWorld::reportFailure(m_engine.get());
    // A nonzero exit code from the engine fails the test that has just run, even if all its own
    // checks passed.
    if (m_engine)
        QCOMPARE(m_engine->stop(), 0);
    // Engine first, then the world it was started against.
    m_engine.reset();
    m_world.reset();
}

void tst_SyncWorld::localChangesReachService()
{
    // Phase one: a new file, an empty folder and a file three folders deep, all waited for in one
    // call.
    QVERIFY(TestFiles::write(path("/new.txt"), "new file"));
    QVERIFY(QDir().mkpath(path("/empty folder")));
    QVERIFY(TestFiles::write(path("/a/b/c/deep.txt"), "nested"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/new.txt", "/empty folder", "/a/b/c/deep.txt"}));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);

    // Phase two: a change and a delete; the removed path is named in the wait like any other
    // change.
    QVERIFY(TestFiles::write(path("/new.txt"), "modified content"));
    QVERIFY(QFile::remove(path("/a/b/c/deep.txt")));
    QVERIFY(SyncWorld::synced(*m_engine, {"/new.txt", "/a/b/c/deep.txt"}));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);

    QVERIFY(TestFiles::write(path("/docs/one.txt"), "one"));
    QVERIFY(TestFiles::write(path("/docs/two.txt"), "two"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/docs/one.txt", "/docs/two.txt"}));
    // Phase three, once both docs files are synchronised: a file rename and a folder rename; the
    // wait names the file's new and old name and a child under each folder name.
    QVERIFY(QFile::rename(path("/new.txt"), path("/renamed.txt")));
    QVERIFY(QDir().rename(path("/docs"), path("/papers")));
    QVERIFY(SyncWorld::synced(*m_engine, {"/renamed.txt", "/new.txt", "/docs/one.txt", "/papers/two.txt"}));
    // The old folder name must be gone from the service, and a child moved with the folder must
    // keep its content there.
    QVERIFY(!m_world->serviceTree().items().contains("/docs/one.txt"));
    QCOMPARE(m_world->serviceTree().items().value("/papers/two.txt").sha1, TestFiles::sha1Hex("two"));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncWorld::serviceChangesReachFolder()
{
    QVERIFY(m_world->putFile("/from service.txt", "remote"));
    QVERIFY(m_world->putFolder("/remote folder"));
    QVERIFY(m_world->putFile("/x/y/z.txt", "nested remote"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/from service.txt", "/remote folder", "/x/y/z.txt"}));
    QCOMPARE(TestFiles::read(path("/x/y/z.txt")), QByteArray("nested remote"));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);

    QVERIFY(m_world->putFile("/from service.txt", "remote, changed"));
    // The second argument is true for a folder here and false for a file elsewhere; removing /x
    // takes /x/y and z.txt with it, so the folder side must end with no /x at all.
    QVERIFY(m_world->removeOnService("/x", true));
    QVERIFY(SyncWorld::synced(*m_engine, {"/from service.txt", "/x"}));
    QCOMPARE(TestFiles::read(path("/from service.txt")), QByteArray("remote, changed"));
    QVERIFY(!QFileInfo::exists(path("/x")));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncWorld::emptyFilePutWithoutUploadArrives()
{
    // The service takes the empty content without an upload, so the other
    // computer never stored it.
    const FileObject empty = ApiTestClient::object("/empty.txt", false, TestFiles::sha1Hex("").toLatin1(), 0);
    // The item is operated directly through the API, with the SHA-1 of the empty content and size
    // 0, so no data connection is used.
    QCOMPARE(m_world->api().operateSeen(empty).error(), FileOperationResult::SUCCESS);
    QVERIFY(SyncWorld::synced(*m_engine, {"/empty.txt"}));
    QVERIFY(QFileInfo(path("/empty.txt")).isFile());
    QCOMPARE(QFileInfo(path("/empty.txt")).size(), qint64(0));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncWorld::serverDeleteKeepsContentInCache()
{
    QVERIFY(TestFiles::write(path("/keep.txt"), "kept in the cache"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/keep.txt"}));
    // false: /keep.txt is a file; the engine then removes it from the folder, as checked below.
    QVERIFY(m_world->removeOnService("/keep.txt", false));
    QVERIFY(SyncWorld::synced(*m_engine, {"/keep.txt"}));
    QVERIFY(!QFileInfo::exists(path("/keep.txt")));
    // Walks every file under the cache folder, hidden ones included, and is satisfied by any one
    // whose bytes equal the removed content.
    bool cached = false;
    QDirIterator it(path("/.kelvo.cache"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        cached = cached || TestFiles::read(it.next()) == "kept in the cache";
    QVERIFY(cached);
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncWorld::conflictKeepsBothVersions_data()
{
    QTest::addColumn<bool>("synchronisedBefore");
    QTest::newRow("changed on both sides") << true;
    QTest::newRow("new on both sides") << false;
}

void tst_SyncWorld::conflictKeepsBothVersions()
{
    QFETCH(bool, synchronisedBefore);
    // With a prior sync both sides change a known item; without it both create the same name anew.
    if (synchronisedBefore) {
        QVERIFY(TestFiles::write(path("/report.txt"), "original"));
        QVERIFY(SyncWorld::synced(*m_engine, {"/report.txt"}));
    }
    // Both changes are made while the engine is stopped, so it meets them together at its start.
    QCOMPARE(m_engine->stop(), 0);
    QVERIFY(TestFiles::write(path("/report.txt"), "local version"));
    QVERIFY(m_world->putFile("/report.txt", "service version"));
    QVERIFY(m_world->startEngine(*m_engine));
    QVERIFY(m_engine->waitForLine(QStringLiteral("done /report.txt"), SyncWorld::kSettleTimeoutMs));
    // The copy is found by the watcher after the conflict is done, so an idle can come before it is uploaded.
    QVERIFY(m_engine->waitForLineStartingWith(QStringLiteral("done /report(冲突 "), SyncWorld::kSettleTimeoutMs));
    QVERIFY(SyncWorld::settle(*m_engine));

    QCOMPARE(TestFiles::read(path("/report.txt")), QByteArray("service version"));
    // Exactly one copy whose name follows the conflict pattern; the regex then pins its tail to a
    // four-digit year, month and day, then hour, minute and second of one or two digits each, all
    // dash-separated.
    const QStringList copies = QDir(m_engine->folder()).entryList({QStringLiteral("report(冲突 *).txt")}, QDir::Files);
    QCOMPARE(copies.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^report\\(冲突 \\d{4}-\\d{1,2}-\\d{1,2} \\d{1,2}-\\d{1,2}-\\d{1,2}\\)\\.txt$"))
                 .match(copies.first())
                 .hasMatch(),
             qPrintable(copies.first()));
    // The local version lives on in the copy, so neither side's content is lost.
    QCOMPARE(TestFiles::read(m_engine->folder() + QLatin1Char('/') + copies.first()), QByteArray("local version"));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncWorld::fileAgainstFolderKeepsBoth_data()
{
    QTest::addColumn<bool>("localIsFile");
    QTest::newRow("a local file, a folder on the service") << true;
    QTest::newRow("a local folder, a file on the service") << false;
}

void tst_SyncWorld::fileAgainstFolderKeepsBoth()
{
    QFETCH(bool, localIsFile);
    QCOMPARE(m_engine->stop(), 0);
    // localIsFile true: a local file /clash against a service folder /clash holding theirs.txt;
    // false: a local folder /clash with mine.txt against a service file /clash.
    QVERIFY(TestFiles::write(path(localIsFile ? "/clash" : "/clash/mine.txt"), "local side"));
    QVERIFY(m_world->putFile(localIsFile ? "/clash/theirs.txt" : "/clash", "service side"));
    QVERIFY(m_world->startEngine(*m_engine));
    // Settled twice, since one idle can come before the conflict copy itself has been
    // synchronised.
    for (int round = 0; round < 2; ++round)
        QVERIFY(SyncWorld::settle(*m_engine));

    // The service's item keeps the name; the local one becomes its conflict copy.
    QCOMPARE(TestFiles::read(path(localIsFile ? "/clash/theirs.txt" : "/clash")), QByteArray("service side"));
    // AllEntries because the copy is a file or a folder depending on the row; for a folder, the
    // local content is read from mine.txt inside it.
    const QStringList copies = QDir(m_engine->folder())
                                   .entryList({QStringLiteral("clash(冲突 *)")}, QDir::AllEntries | QDir::NoDotAndDotDot);
    QCOMPARE(copies.size(), 1);
    const QString copy = QLatin1Char('/') + copies.first() + (localIsFile ? QString() : QStringLiteral("/mine.txt"));
    QCOMPARE(TestFiles::read(path(copy)), QByteArray("local side"));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncWorld::serviceSwapsFileAndFolder_data()
{
    QTest::addColumn<bool>("wasFolder");      // what was synchronised at /item
    QTest::addColumn<QString>("unsynchronised"); // made here meanwhile, below the folder
    QTest::newRow("a folder on the service where a synchronised file was") << false << QString();
    QTest::newRow("a file on the service where a synchronised folder was") << true << QString();
    QTest::newRow("the same, with something new in the folder") << true << QStringLiteral("/item/new.txt");
}

void tst_SyncWorld::serviceSwapsFileAndFolder()
{
    QFETCH(bool, wasFolder);
    QFETCH(QString, unsynchronised);
    // wasFolder true: /item is a folder with a.txt; false: /item is a plain file.
    QVERIFY(TestFiles::write(path(wasFolder ? "/item/a.txt" : "/item"), "synchronised"));
    QVERIFY(SyncWorld::synced(*m_engine, wasFolder ? QStringList{"/item", "/item/a.txt"} : QStringList{"/item"}));
    QCOMPARE(m_engine->stop(), 0);
    // While the engine is stopped the service replaces /item by the other kind; the new folder
    // gets inner.txt so there is content to fetch.
    QVERIFY(m_world->removeOnService("/item", wasFolder));
    if (wasFolder) {
        QVERIFY(m_world->putFile("/item", "the service's file"));
    } else {
        QVERIFY(m_world->putFolder("/item"));
        QVERIFY(m_world->putFile("/item/inner.txt", "inside the service's folder"));
    }
    // Only the third row leaves a file in the old folder that the engine never synchronised.
    if (!unsynchronised.isEmpty())
        QVERIFY(TestFiles::write(path(unsynchronised), "made here"));
    QVERIFY(m_world->startEngine(*m_engine));
    // Waits for /item itself, then settles twice, as the replaced subtree can need a further
    // round.
    QVERIFY(m_engine->waitForLines({QStringLiteral("done /item")}, SyncWorld::kSettleTimeoutMs));
    for (int round = 0; round < 2; ++round)
        QVERIFY(SyncWorld::settle(*m_engine));

    if (wasFolder)
        QCOMPARE(TestFiles::read(path("/item")), QByteArray("the service's file"));
    else
        QCOMPARE(TestFiles::read(path("/item/inner.txt")), QByteArray("inside the service's folder"));
    // Only what was not synchronised is kept, as the folder's conflict copy.
    const QStringList copies = QDir(m_engine->folder())
                                   .entryList({QStringLiteral("item(冲突 *)")}, QDir::AllEntries | QDir::NoDotAndDotDot);
    // No copy when everything below the old folder was synchronised; otherwise one copy, which
    // must hold new.txt.
    QCOMPARE(copies.size(), unsynchronised.isEmpty() ? 0 : 1);
    if (!unsynchronised.isEmpty()) {
        const QString copy = QLatin1Char('/') + copies.first();
        QCOMPARE(TestFiles::read(path(copy + "/new.txt")), QByteArray("made here"));
    }
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncWorld::localDeleteAgainstServiceChangeFetchesAgain()
{
    QVERIFY(TestFiles::write(path("/plan.txt"), "first"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/plan.txt"}));
    QCOMPARE(m_engine->stop(), 0);
    // Local delete and service change both happen while stopped; the assertions below require the
    // service's newer content to bring the file back.
    QVERIFY(QFile::remove(path("/plan.txt")));
    QVERIFY(m_world->putFile("/plan.txt", "changed elsewhere"));
    QVERIFY(m_world->startEngine(*m_engine));
    QVERIFY(SyncWorld::synced(*m_engine, {"/plan.txt"}));
    QCOMPARE(TestFiles::read(path("/plan.txt")), QByteArray("changed elsewhere"));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncWorld::offlineChangesOnBothSidesFoundAtStart()
{
    QVERIFY(TestFiles::write(path("/stays.txt"), "unchanged"));
    QVERIFY(TestFiles::write(path("/goes.txt"), "removed while stopped"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/stays.txt", "/goes.txt"}));
    QCOMPARE(m_engine->stop(), 0);
    QVERIFY(TestFiles::write(path("/offline local.txt"), "made while stopped"));
    QVERIFY(QFile::remove(path("/goes.txt")));
    QVERIFY(m_world->putFile("/offline remote.txt", "made elsewhere"));
    QVERIFY(m_world->startEngine(*m_engine));
    // goes.txt is named although removed locally, and must then be gone from the service too.
    QVERIFY(SyncWorld::synced(*m_engine, {"/offline local.txt", "/goes.txt", "/offline remote.txt"}));
    QVERIFY(!m_world->serviceTree().items().contains("/goes.txt"));
    QCOMPARE(TestFiles::read(path("/offline remote.txt")), QByteArray("made elsewhere"));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncWorld::letterCaseRenameReachesService_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("inside"); // a file below a renamed folder
    QTest::newRow("file") << "/readme.txt" << "/README.txt" << QString();
    QTest::newRow("folder") << "/notes" << "/Notes" << "/deep/todo.txt";
}

void tst_SyncWorld::letterCaseRenameReachesService()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, inside);
    const bool folder = !inside.isEmpty();
    QVERIFY(TestFiles::write(path(folder ? before + inside : before), "letters"));
    QStringList made = {before};
    if (folder)
        made << before + QStringLiteral("/deep") << before + inside;
    QVERIFY(SyncWorld::synced(*m_engine, made));
    // A second engine of this test's own, which it must stop itself at the end.
    std::unique_ptr<EngineProcess> second = m_world->startEngine();
    QVERIFY(second);
    QVERIFY(SyncWorld::synced(*second, made));

    // A rename that changes only letter case; three alternating settle rounds give the first
    // engine time to send it and the second to take it.
    QVERIFY(QDir().rename(path(before), path(after)));
    for (int round = 0; round < 3; ++round) {
        QVERIFY(SyncWorld::settle(*m_engine));
        QVERIFY(SyncWorld::settle(*second));
    }
    const QString renamed = folder ? after + inside : after;
    QVERIFY(m_world->serviceTree().items().contains(renamed.toUtf8()));
    // The other computer takes the new spelling too.
    QCOMPARE(TestFiles::read(second->folder() + renamed), QByteArray("letters"));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
    KELVO_COMPARE_WORLD(*m_world, *second);
    QCOMPARE(second->stop(), 0);
}

void tst_SyncWorld::backslashNameIsNeverSynchronised()
{
    // On the other computers "\" separates names: this one would leave the folder there.
    QVERIFY(TestFiles::write(path("/..\\escape.txt"), "stays here"));
    // A plain file written alongside shows the sync runs while the backslash name is left alone.
    QVERIFY(TestFiles::write(path("/plain.txt"), "synchronised"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/plain.txt"}));
    // The backslash file stays on disk, so it is dropped from the disk capture below before the
    // three trees are compared.
    QVERIFY(QFileInfo::exists(path("/..\\escape.txt")));
    TreeCapture disk = TreeCapture::ofFolder(m_engine->folder());
    TreeCapture withoutBackslash;
    for (auto it = disk.items().cbegin(); it != disk.items().cend(); ++it) {
        if (!it.key().contains(QLatin1Char('\\')))
            withoutBackslash.insert(it.key(), it.value());
    }
    KELVO_COMPARE_TREES({QStringLiteral("disk"), withoutBackslash}, {QStringLiteral("server"), m_world->serviceTree()},
                        {QStringLiteral("files"), TreeCapture::ofFilesTable(m_engine->databaseFile())});
}

void tst_SyncWorld::strangeEntryNeverStopsTheSync_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("line");
    // Left alone, so not as the service has it: never "done".
    QTest::newRow("FIFO") << "fifo" << "/a fifo" << "fail /a fifo";
    // This row first synchronises a regular file, then puts a FIFO at its name, so the service
    // still holds a synchronised item there.
    QTest::newRow("FIFO where a synchronised file was") << "fifo over file" << "/a fifo" << "fail /a fifo";
    QTest::newRow("socket") << "socket" << "/a socket" << "fail /a socket";
    // Names the service cannot store: refused, and printed escaped.
    QTest::newRow("name with line breaks") << "file" << "/new\nline\r.txt" << "fail /new\\nline\\r.txt";
    // Likewise the escape character must appear as "\x1b" in the printed line.
    QTest::newRow("name with a tab and an escape") << "file" << "/a\tb\x1b.txt" << "fail /a\\tb\\x1b.txt";
}

void tst_SyncWorld::strangeEntryNeverStopsTheSync()
{
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(QString, line);
    // Raw path bytes for the POSIX calls below.
    const QByteArray entry = QFile::encodeName(path(name));
    if (kind == QLatin1String("fifo over file")) {
        QVERIFY(TestFiles::write(path(name), "synchronised"));
        QVERIFY(SyncWorld::synced(*m_engine, {name}));
        // Swapped in at once, so no moment shows the file removed.
        const QByteArray made = entry + ".new";
        QCOMPARE(::mkfifo(made.constData(), 0600), 0);
        QCOMPARE(::rename(made.constData(), entry.constData()), 0);
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(entry.constData(), 0600), 0);
    } else if (kind == QLatin1String("socket")) {
        // Binding a Unix socket creates its entry in the folder; closing the descriptor leaves
        // that entry behind.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // sun_path must also hold the terminating zero that the zero-initialised struct supplies;
        // a longer path fails here instead of being cut.
        QVERIFY(size_t(entry.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, entry.constData(), size_t(entry.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        ::close(fd);
    } else {
        QVERIFY(TestFiles::write(path(name), "strange name"));
    }
    // line.mid(5) drops "fail " (five characters), so "fail /a fifo" gives "done /a fifo"; that
    // count must not grow during the test.
    const int doneBefore = m_engine->count(QStringLiteral("done ") + line.mid(5));
    // A later ordinary file proves the sync went on past the strange entry.
    QVERIFY(TestFiles::write(path("/z after.txt"), "after"));
    QVERIFY(m_engine->waitForLines({line, QStringLiteral("done /z after.txt")}, SyncWorld::kSettleTimeoutMs));
    // Every line is a whole event: no name split one in two.
    for (const QString &printed : m_engine->lines()) {
        QVERIFY2(printed == QLatin1String("ready") || printed == QLatin1String("idle")
                     || printed.startsWith(QLatin1String("done /")) || printed.startsWith(QLatin1String("fail /")),
                 qPrintable(printed));
    }
    // The strange entry was never reported done.
    QCOMPARE(m_engine->count(QStringLiteral("done ") + line.mid(5)), doneBefore);
    if (kind == QLatin1String("fifo over file")) {
        // Looked at again for the service's change, and left alone for the same cause: told once.
        QVERIFY(m_world->putFile(name.toUtf8(), "changed elsewhere"));
        // At least two diagnostic lines for the name mean it was looked at again after the service
        // change; the fail line must still have been printed only once.
        QTRY_VERIFY_WITH_TIMEOUT(m_engine->diagnostics().count(QStringLiteral("Syncer::onProcess ") + name) >= 2,
                                 SyncWorld::kSettleTimeoutMs);
        QVERIFY(SyncWorld::settle(*m_engine));
        QCOMPARE(m_engine->count(line), 1);
    }
    const TreeCapture service = m_world->serviceTree();
    QVERIFY(service.items().contains("/z after.txt"));
    // Left alone: nothing of it reaches the service, and a synchronised item there stays.
    QCOMPARE(service.items().contains(name), kind == QLatin1String("fifo over file"));
    // SIGTERM still ends the engine at once.
    QCOMPARE(m_engine->stop(3000), 0);
}

void tst_SyncWorld::stalePartialDownloadsGoAtStart()
{
    // Partials are placed while the engine is stopped, so only its start-up pass can find them.
    QCOMPARE(m_engine->stop(), 0);
    // Left by an earlier run: a partial of what the service still holds, one of a content no item has any more.
    const QByteArray wanted(300000, 'w');
    QVERIFY(m_world->putFile("/wanted.bin", wanted));
    // Partials are named by the content's SHA-1 in hex; the wanted one holds the first 1000 of
    // 300000 bytes.
    const QString wantedPartial = path("/.kelvo.cache/") + TestFiles::sha1Hex(wanted);
    const QString stalePartial = path("/.kelvo.cache/") + TestFiles::sha1Hex("a content no item has");
    // A name that is not a content hash must survive the clean-up.
    const QString notAPartial = path("/.kelvo.cache/notes.txt");
    QVERIFY(TestFiles::write(wantedPartial, wanted.left(1000)));
    QVERIFY(TestFiles::write(stalePartial, "a content"));
    QVERIFY(TestFiles::write(notAPartial, "not named after a content"));
    QVERIFY(m_world->startEngine(*m_engine));
    QVERIFY(SyncWorld::synced(*m_engine, {"/wanted.bin"}));
    QCOMPARE(TestFiles::read(path("/wanted.bin")), wanted);
    QVERIFY(!QFileInfo::exists(stalePartial));
    QVERIFY(QFileInfo::exists(notAPartial));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncWorld::refusedDownloadIsReportedAsAFailure()
{
    QCOMPARE(m_engine->stop(), 0);
    // A fault server whose hooks answer downloads with status 2; the engine is pointed at its port
    // instead of the service's data port.
    FaultDataServer refusing;
    QVERIFY(refusing.start());
    FaultDataServer::Hooks hooks;
    hooks.downloadStatus = 2;
    refusing.setHooks(hooks);
    m_engine->setDataPort(refusing.port());
    QVERIFY(m_world->startEngine(*m_engine));
    QVERIFY(m_world->putFile("/refused.bin", QByteArray(40000, 'r')));
    QVERIFY(m_engine->waitForLines({QStringLiteral("fail /refused.bin")}, SyncWorld::kSettleTimeoutMs));
    QVERIFY(SyncWorld::settle(*m_engine));
    QCOMPARE(m_engine->count(QStringLiteral("done /refused.bin")), 0);
    QVERIFY(!QFileInfo::exists(path("/refused.bin")));
    // The refusal must be told both as a fail line and in the diagnostics.
    QVERIFY(m_engine->diagnostics().contains(QStringLiteral("the service refused to send content")));
    // The attempt leaves no partial behind that nothing would ever place.
    const QStringList cached = QDir(path("/.kelvo.cache")).entryList(QDir::Files | QDir::Hidden);
    // Any name of 40 lowercase hex digits would be a content partial; none may remain.
    QVERIFY2(cached.filter(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$"))).isEmpty(), qPrintable(cached.join(' ')));

    // Served again, the item's next version arrives.
    QCOMPARE(m_engine->stop(), 0);
    // setDataPort(0) drops the fault server's port before the restart, after which a new version
    // must arrive normally.
    m_engine->setDataPort(0);
    QVERIFY(m_world->startEngine(*m_engine));
    QVERIFY(m_world->putFile("/refused.bin", "served"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/refused.bin"}));
    QCOMPARE(TestFiles::read(path("/refused.bin")), QByteArray("served"));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncWorld::folderTreeReplacedByAFileReachesEveryone_data()
{
    QTest::addColumn<bool>("onSecond");     // which computer replaces the folder tree
    QTest::addColumn<bool>("whileStopped"); // replaced while that engine is not running, found at its start
    QTest::newRow("on the first computer, while it runs") << false << false;
    QTest::newRow("on the second computer, while it is stopped") << true << true;
}

void tst_SyncWorld::folderTreeReplacedByAFileReachesEveryone()
{
    QFETCH(bool, onSecond);
    QFETCH(bool, whileStopped);
    std::unique_ptr<EngineProcess> second = m_world->startEngine();
    QVERIFY(second);
    // Four entries: folders p, k and sub, and the file, all expected on both engines first.
    const QStringList tree{"/p", "/p/k", "/p/k/sub", "/p/k/sub/deep.txt"};
    QVERIFY(TestFiles::write(path("/p/k/sub/deep.txt"), "deep"));
    QVERIFY(SyncWorld::synced(*m_engine, tree));
    QVERIFY(SyncWorld::synced(*second, tree));
    // changer replaces the tree; other only receives the change through the service.
    EngineProcess &changer = onSecond ? *second : *m_engine;
    EngineProcess &other = onSecond ? *m_engine : *second;

    if (whileStopped)
        QCOMPARE(changer.stop(), 0);
    // As `rm -r p/k; echo new > p/k` does it.
    QVERIFY(QDir(changer.folder() + "/p/k").removeRecursively());
    // /p/k becomes a 4-byte file where the folder was.
    QVERIFY(TestFiles::write(changer.folder() + "/p/k", "new\n"));
    if (whileStopped)
        QVERIFY(m_world->startEngine(changer));
    // The changer must report the new file and both entries that went below it.
    QVERIFY(changer.waitForLines({"done /p/k", "done /p/k/sub", "done /p/k/sub/deep.txt"},
                                 SyncWorld::kSettleTimeoutMs));
    QVERIFY(SyncWorld::settle(changer));
    QCOMPARE(m_world->serviceTree().items().value("/p/k").sha1, TestFiles::sha1Hex("new\n"));
    // Polls until the other engine's folder holds the new file.
    QTRY_COMPARE_WITH_TIMEOUT(TestFiles::read(other.folder() + "/p/k"), QByteArray("new\n"), SyncWorld::kSettleTimeoutMs);
    QVERIFY(SyncWorld::settle(other));
    QVERIFY(SyncWorld::settle(changer));
    QCOMPARE(TestFiles::read(changer.folder() + "/p/k"), QByteArray("new\n"));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
    KELVO_COMPARE_WORLD(*m_world, *second);
    QCOMPARE(second->stop(), 0);
}

void tst_SyncWorld::fullQuotaIsReportedOnceAndNotRetried()
{
    // Sets the test user's quota so that the 4-byte file fits and the 1000-byte one does not, as
    // the waits below require; exit code 0 means the command took.
    QCOMPARE(m_world->server().command({QStringLiteral("set-quota"), QString::fromLatin1(SyncWorld::kUser),
                                        QStringLiteral("100")}),
             0);
    QVERIFY(TestFiles::write(path("/small.txt"), "fits"));
    QVERIFY(TestFiles::write(path("/big.bin"), QByteArray(1000, 'x')));
    QVERIFY(m_engine->waitForLines({"fail /big.bin", "done /small.txt"}, SyncWorld::kSettleTimeoutMs));
    QVERIFY(SyncWorld::settle(*m_engine));
    QCOMPARE(m_engine->count(QStringLiteral("fail /big.bin")), 1);
    QCOMPARE(m_engine->count(QStringLiteral("done /big.bin")), 0);
    // After 3 s and a further settle the failure must still be printed just once, so the upload
    // was not retried.
    QTest::qWait(3000);
    QVERIFY(SyncWorld::settle(*m_engine));
    QCOMPARE(m_engine->count(QStringLiteral("fail /big.bin")), 1);
    // The file that did not fit stays local only; the rest is in step.
    QVERIFY(QFile::remove(path("/big.bin")));
    QVERIFY(SyncWorld::synced(*m_engine, {"/big.bin"}));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncWorld::twoClientsConverge()
{
    std::unique_ptr<EngineProcess> second = m_world->startEngine();
    QVERIFY(second);
    QVERIFY(SyncWorld::settle(*second));
    QVERIFY(TestFiles::write(path("/from first.txt"), "first computer"));
    // The second engine's file sits in a new folder, so the first receives both a folder and a
    // file.
    QVERIFY(TestFiles::write(second->folder() + "/from second/note.txt", "second computer"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/from first.txt", "/from second/note.txt"}));
    QVERIFY(SyncWorld::synced(*second, {"/from first.txt", "/from second/note.txt"}));
    QCOMPARE(TestFiles::read(second->folder() + "/from first.txt"), QByteArray("first computer"));
    QCOMPARE(TestFiles::read(path("/from second/note.txt")), QByteArray("second computer"));

    // A delete on the second and an edit on the first; both engines then wait for both paths, and
    // the second settles again to take the edit.
    QVERIFY(QFile::remove(second->folder() + "/from first.txt"));
    QVERIFY(TestFiles::write(path("/from second/note.txt"), "edited on the first"));
    QVERIFY(SyncWorld::synced(*second, {"/from first.txt", "/from second/note.txt"}));
    QVERIFY(SyncWorld::synced(*m_engine, {"/from first.txt", "/from second/note.txt"}));
    QVERIFY(SyncWorld::settle(*second));
    QVERIFY(!QFileInfo::exists(path("/from first.txt")));
    QCOMPARE(TestFiles::read(second->folder() + "/from second/note.txt"), QByteArray("edited on the first"));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
    KELVO_COMPARE_WORLD(*m_world, *second);
    QCOMPARE(second->stop(), 0);
}

// The service's store loses contents while it is stopped (its small
// contents' database and a large content's file): the computers that hold
// those files keep their copies as they are, one that does not hold them
// gets nothing in their place, and a holder's later change comes through.
void tst_SyncWorld::lostContentsLeaveEveryCopyAlone()
{
    // Twenty small files and one of 100 KiB, so the loss reaches both stores named in the comment
    // above.
    QStringList paths;
    QList<QByteArray> contents;
    for (int i = 0; i < 20; ++i) {
        paths.append(QStringLiteral("/kept/f%1.txt").arg(i));
        contents.append("small content " + QByteArray::number(i));
    }
    paths.append(QStringLiteral("/kept/large.bin"));
    contents.append(QByteArray(100 * 1024, 'L'));
    for (qsizetype i = 0; i < paths.size(); ++i)
        QVERIFY(TestFiles::write(path(paths[i]), contents[i]));
    QVERIFY(SyncWorld::synced(*m_engine, paths));
    std::unique_ptr<EngineProcess> second = m_world->startEngine();
    QVERIFY(second);
    QVERIFY(SyncWorld::synced(*second, paths));
    QVERIFY(SyncWorld::settle(*m_engine));
    const TreeCapture firstBefore = TreeCapture::ofFolder(m_engine->folder());
    const TreeCapture secondBefore = TreeCapture::ofFolder(second->folder());
    const TreeCapture serviceBefore = m_world->serviceTree();

    const QString store = QDir(m_world->server().dataFolder()).filePath(QStringLiteral("store"));
    // The lambda runs while the service is stopped: it removes the small contents' database with
    // its -wal and -shm files, and the large content's file, found by its SHA-1 name under
    // contents.
    QVERIFY(m_world->restartServer(false, [&] {
        for (const char *name : {"/small.db", "/small.db-wal", "/small.db-shm"})
            QFile::remove(store + QLatin1String(name));
        QDirIterator it(store + QStringLiteral("/contents"), {TestFiles::sha1Hex(contents.last())}, QDir::Files,
                        QDirIterator::Subdirectories);
        QVERIFY(it.hasNext() && QFile::remove(it.next()));
    }));
    // 21 is the twenty small files plus the large one, all in the one account.
    QVERIFY(m_world->server().log().contains("21 files of 1 account lost their content"));

    // A third engine started only after the loss, so it never held any of the files.
    std::unique_ptr<EngineProcess> third = m_world->startEngine();
    QVERIFY(third);
    // Each lost file is told as a failure, never as done.
    QVERIFY(SyncWorld::failed(*third, paths));
    for (const QString &lost : std::as_const(paths))
        QVERIFY2(third->count(QStringLiteral("done ") + lost) == 0, qPrintable(lost));
    QVERIFY(SyncWorld::settle(*m_engine));
    QVERIFY(SyncWorld::settle(*second));
    // Before and after captures must match: neither holder lost or changed a copy, and the
    // service's tree is unchanged.
    KELVO_COMPARE_TREES({QStringLiteral("first before"), firstBefore},
                        {QStringLiteral("first after"), TreeCapture::ofFolder(m_engine->folder())});
    KELVO_COMPARE_TREES({QStringLiteral("second before"), secondBefore},
                        {QStringLiteral("second after"), TreeCapture::ofFolder(second->folder())});
    KELVO_COMPARE_TREES({QStringLiteral("service before"), serviceBefore},
                        {QStringLiteral("service after"), m_world->serviceTree()});
    for (const QString &lost : std::as_const(paths))
        QVERIFY2(!QFileInfo::exists(third->folder() + lost), qPrintable(lost));

    // A holder's change sends new content, which the third engine can then fetch.
    QVERIFY(TestFiles::write(path("/kept/f0.txt"), "changed after the loss"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/kept/f0.txt"}));
    // The third has already reported on this path once, for the refused download.
    QTRY_COMPARE_WITH_TIMEOUT(TestFiles::read(third->folder() + "/kept/f0.txt"), QByteArray("changed after the loss"), 60000);
    QCOMPARE(third->stop(), 0);
    QCOMPARE(second->stop(), 0);
}

void tst_SyncWorld::lanExchangeOffSaysNothing_data()
{
    QTest::addColumn<bool>("lan");
    QTest::newRow("LAN exchange off") << false;
    // The same watch sees what an engine with LAN exchange on does.
    QTest::newRow("LAN exchange on") << true;
}

void tst_SyncWorld::lanExchangeOffSaysNothing()
{
    QFETCH(bool, lan);
    // Port 0 is treated as no free port found.
    const quint16 port = TransferSettings::freeLanPort();
    QVERIFY(port != 0);
    QUdpSocket listener;
    // A shared, reusable bind on the loopback broadcast address, so the engine can bind the same
    // port while the test listens.
    QVERIFY(listener.bind(QHostAddress(QStringLiteral("127.255.255.255")), port,
                          QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    EngineProcess engine;
    engine.setLanPort(port);
    // A separate engine against the world's service with the chosen LAN port; --lan turns exchange
    // on for the second row.
    engine.pointAt(m_world->server());
    QVERIFY(engine.start(QString::fromLatin1(SyncWorld::kUser), SyncWorld::kPassword,
                         lan ? QStringList{QStringLiteral("--lan")} : QStringList()));
    QVERIFY(engine.waitReady());
    QVERIFY(SyncWorld::settle(engine));

    QStringList paths;
    for (int i = 0; i < 5; ++i) {
        const QString relative = QStringLiteral("/arrived/f%1.txt").arg(i);
        QVERIFY(m_world->putFile(relative.toUtf8(), "from elsewhere " + QByteArray::number(i)));
        paths << relative;
    }
    QVERIFY(SyncWorld::synced(engine, paths));
    // A question for each content leaves when its item is heard of.
    const auto next = [&listener](int waitMs) {
        QElapsedTimer clock;
        clock.start();
        while (!listener.hasPendingDatagrams() && clock.elapsed() < waitMs)
            listener.waitForReadyRead(20);
        return listener.hasPendingDatagrams() ? listener.receiveDatagram() : QNetworkDatagram();
    };
    QSet<QByteArray> asked;
    // Waits 3 s for the first datagram, then keeps reading while more come within 0.5 s; a set, so
    // a repeated question counts once.
    for (QNetworkDatagram d = next(3000); d.isValid(); d = next(500))
        asked.insert(d.data());
    // Five distinct questions, one per content, when exchange is on; none when it is off.
    QCOMPARE(asked.size(), lan ? 5 : 0);
    // TCP and UDP sockets on the LAN port, open on all addresses, must exist exactly when exchange
    // is on.
    const QSet<QString> open = ProcessSockets::openOnAllAddresses(engine.processId());
    QCOMPARE(open.contains(ProcessSockets::entry("tcp", port)), lan);
    QCOMPARE(open.contains(ProcessSockets::entry("udp", port)), lan);
    QCOMPARE(engine.stop(), 0);
}

int main(int argc, char *argv[])
{
    // Each scenario runs engines against a real service on a shared machine.
    qputenv("QTEST_FUNCTION_TIMEOUT", "900000");
    // QtTest's waits process events, which needs this application object.
    QCoreApplication app(argc, argv);
    tst_SyncWorld test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_SyncWorld.moc"
