#include "FaultDataServer.h"
#include "LanTestPeer.h"
#include "SyncWorld.h"
#include "TestFiles.h"
#include "TransferSettings.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <QScopeGuard>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <fcntl.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// The promises that keep a user's files: a root that vanishes, is replaced
// or is emptied deletes nothing on the service; concurrent edits keep both
// versions; an edit during a download survives; a crash of either side
// converges; a failing path does not spin; an ended login ends the engine;
// a crowd on the LAN port cannot stop the sync.
class tst_SyncReliability : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void missingRootDeletesNothing();
    void replacedOrEmptiedRootDeletesNothing_data();
    void replacedOrEmptiedRootDeletesNothing();
    void replacedRootKeepsHoldingRefusedDownloads();
    void linkInPlaceOfAFolderIsNeverFollowed();
    void closedFolderHidesNothing_data();
    void closedFolderHidesNothing();
    void deliberateRemovalReachesEveryComputer_data();
    void deliberateRemovalReachesEveryComputer();
    void twoComputersEditingOneFileKeepBoth_data();
    void twoComputersEditingOneFileKeepBoth();
    void editDuringDownloadSurvives_data();
    void editDuringDownloadSurvives();
    void sameSecondEditSurvivesFolderRemoval();
    void placedFileIsOnDiskBeforeItsRow();
    void crashDuringLargeSyncConverges_data();
    void crashDuringLargeSyncConverges();
    void failingPathDoesNotSpin();
    void changeWaitingForRetrySurvivesRestart();
    void endedLoginEndsTheEngine();
    void crowdOnTheLanPortCannotStopTheSync();

private:
    QString path(const QString &relative) const { return m_engine->folder() + relative; }
    bool syncThree();
    // Waits until the engine printed the line that many times in all.
    bool waitForCount(const QString &line, int count);

    std::unique_ptr<SyncWorld> m_world;
    std::unique_ptr<EngineProcess> m_engine;
};

void tst_SyncReliability::init()
{
    m_world = std::make_unique<SyncWorld>();
    QVERIFY(m_world->start());
    m_engine = m_world->startEngine();
    QVERIFY(m_engine);
    QVERIFY(SyncWorld::settle(*m_engine));
}

void tst_SyncReliability::cleanup()
{
    if (QTest::currentTestFailed())
        SyncWorld::reportFailure(m_engine.get());
    if (m_engine && m_engine->isRunning())
        QCOMPARE(m_engine->stop(), 0);
    m_engine.reset();
    m_world.reset();
}

bool tst_SyncReliability::syncThree()
{
    return TestFiles::write(path("/one.txt"), "one") && TestFiles::write(path("/two.txt"), "two")
        && TestFiles::write(path("/sub/three.txt"), "three")
        && SyncWorld::synced(*m_engine, {"/one.txt", "/two.txt", "/sub", "/sub/three.txt"});
}

void tst_SyncReliability::missingRootDeletesNothing()
{
    QVERIFY(syncThree());
    const TreeCapture before = m_world->serviceTree();
    QVERIFY(QDir(m_engine->folder()).removeRecursively());
    QCOMPARE(m_engine->waitForExit(SyncWorld::kSettleTimeoutMs), 4);
    QVERIFY(m_engine->lines().last().startsWith(QLatin1String("error folder missing")));
    // Started again, it still refuses to make the folder anew.
    QVERIFY(m_engine->start(QString::fromLatin1(SyncWorld::kUser)));
    QCOMPARE(m_engine->waitForExit(SyncWorld::kSettleTimeoutMs), 4);
    QVERIFY(!QFileInfo::exists(m_engine->folder()));
    KELVO_COMPARE_TREES({QStringLiteral("before"), before}, {QStringLiteral("server"), m_world->serviceTree()},
                        {QStringLiteral("files"), TreeCapture::ofFilesTable(m_engine->databaseFile())});
}

void tst_SyncReliability::replacedOrEmptiedRootDeletesNothing_data()
{
    QTest::addColumn<bool>("replaced");
    QTest::newRow("another folder in its place") << true;
    QTest::newRow("emptied, as an unmounted disk") << false;
}

void tst_SyncReliability::replacedOrEmptiedRootDeletesNothing()
{
    QFETCH(bool, replaced);
    QVERIFY(syncThree());
    const TreeCapture before = m_world->serviceTree();
    QCOMPARE(m_engine->stop(), 0);
    if (replaced) {
        QVERIFY(QDir().rename(m_engine->folder(), m_engine->folder() + ".old"));
        QVERIFY(QDir().mkpath(m_engine->folder()));
    } else {
        QVERIFY(QDir(path("/sub")).removeRecursively());
        QVERIFY(QFile::remove(path("/one.txt")));
        QVERIFY(QFile::remove(path("/two.txt")));
    }
    QVERIFY(m_world->startEngine(*m_engine));
    // Said so, not taken for done work (a later look at the placed file is done work).
    QVERIFY(SyncWorld::heldBack(*m_engine, {"/one.txt", "/two.txt", "/sub/three.txt"}));
    const QStringList aboutOne = m_engine->lines().filter(QRegularExpression(QStringLiteral("^\\w+ /one\\.txt$")));
    QCOMPARE(aboutOne.value(0), QStringLiteral("held /one.txt"));
    QCOMPARE(TestFiles::read(path("/sub/three.txt")), QByteArray("three"));
    QVERIFY(TreeCapture::differences({{QStringLiteral("before"), before},
                                      {QStringLiteral("server"), m_world->serviceTree()}})
                .isEmpty());
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

bool tst_SyncReliability::waitForCount(const QString &line, int count)
{
    QElapsedTimer waited;
    waited.start();
    while (m_engine->count(line) < count && waited.elapsed() < SyncWorld::kSettleTimeoutMs && m_engine->isRunning())
        m_engine->poll(100);
    return m_engine->count(line) >= count;
}

void tst_SyncReliability::replacedRootKeepsHoldingRefusedDownloads()
{
    QVERIFY(syncThree());
    QCOMPARE(m_engine->stop(), 0);
    QVERIFY(QDir().rename(m_engine->folder(), m_engine->folder() + ".old"));
    // Not empty, so not taken for an unmounted disk; a name never synchronised.
    QVERIFY(TestFiles::write(path("/desktop.ini"), "the new folder's own"));
    // Every download is refused: the held-back items are told as failures, with nothing placed.
    FaultDataServer refusing;
    QVERIFY(refusing.start());
    FaultDataServer::Hooks hooks;
    hooks.downloadStatus = 2;
    refusing.setHooks(hooks);
    m_engine->setDataPort(refusing.port());
    QVERIFY(m_world->startEngine(*m_engine));
    QVERIFY(SyncWorld::failed(*m_engine, {"/one.txt", "/two.txt", "/sub/three.txt"}));
    // Started again, the items are still missing here and still not removals.
    QCOMPARE(m_engine->stop(), 0);
    QVERIFY(m_world->startEngine(*m_engine));
    QVERIFY(SyncWorld::failed(*m_engine, {"/one.txt", "/two.txt", "/sub/three.txt"}));
    for (const QByteArray &item : {QByteArray("/one.txt"), QByteArray("/two.txt"), QByteArray("/sub/three.txt")})
        QVERIFY2(m_world->serviceTree().items().contains(item), item.constData());

    QCOMPARE(m_engine->stop(), 0);
    m_engine->setDataPort(0);
    QVERIFY(m_world->startEngine(*m_engine));
    QVERIFY(SyncWorld::heldBack(*m_engine, {"/one.txt", "/two.txt", "/sub/three.txt"}));
    QCOMPARE(TestFiles::read(path("/one.txt")), QByteArray("one"));
    QVERIFY(QFile::remove(path("/desktop.ini")));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncReliability::linkInPlaceOfAFolderIsNeverFollowed()
{
    QVERIFY(TestFiles::write(path("/shared/a.txt"), "a"));
    QVERIFY(TestFiles::write(path("/shared/b.txt"), "b"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/shared", "/shared/a.txt", "/shared/b.txt"}));
    QCOMPARE(m_engine->stop(), 0);
    // Another folder of the user's, holding the very contents, takes the synchronised folder's place.
    QTemporaryDir outside;
    QVERIFY(TestFiles::write(outside.filePath(QStringLiteral("a.txt")), "a"));
    QVERIFY(TestFiles::write(outside.filePath(QStringLiteral("b.txt")), "b"));
    QVERIFY(QDir(path("/shared")).removeRecursively());
    QVERIFY(QFile::link(outside.path(), path("/shared")));
    QVERIFY(m_world->startEngine(*m_engine));
    QVERIFY(SyncWorld::settle(*m_engine));

    QVERIFY(m_world->removeOnService("/shared/a.txt", false));
    QVERIFY(m_world->putFile("/shared/b.txt", "b, changed elsewhere"));
    QVERIFY(m_world->putFile("/shared/c.txt", "c, new elsewhere"));
    // Below the link every path is left alone: told once, at its first look, and never done.
    QVERIFY(SyncWorld::failed(*m_engine, {"/shared/c.txt"}));
    for (const QString below : {"/shared/a.txt", "/shared/b.txt", "/shared/c.txt"}) {
        QCOMPARE(m_engine->count(QStringLiteral("fail ") + below), 1);
        QCOMPARE(m_engine->count(QStringLiteral("done ") + below), 0);
    }
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    QCOMPARE(TestFiles::read(outside.filePath(QStringLiteral("a.txt"))), QByteArray("a"));
    QCOMPARE(TestFiles::read(outside.filePath(QStringLiteral("b.txt"))), QByteArray("b"));
    const TreeCapture service = m_world->serviceTree();
    QVERIFY(service.items().contains("/shared"));
    QCOMPARE(service.items().value("/shared/b.txt").sha1, TestFiles::sha1Hex("b, changed elsewhere"));
    QCOMPARE(service.items().value("/shared/c.txt").sha1, TestFiles::sha1Hex("c, new elsewhere"));
}

void tst_SyncReliability::closedFolderHidesNothing_data()
{
    QTest::addColumn<QString>("closed");
    QTest::addColumn<bool>("whileRunning");
    QTest::addColumn<QStringList>("hidden"); // told as left alone
    // Found closed at the start-up look at every synchronised item.
    QTest::newRow("folder closed while stopped") << "/p/k" << false
                                                 << QStringList{"/p/k/a.txt", "/p/k/sub/deep.txt"};
    // Closed under the running engine, whose file then changes elsewhere:
    // the change waits until the folder opens.
    QTest::newRow("subfolder closed while running, its file changed elsewhere")
        << "/p/k/sub" << true << QStringList{"/p/k/sub/deep.txt"};
}

// A folder that cannot be looked into (mode 000) hides whether its items
// are there: none of them is removed from the service or the other
// computer, none is fetched, and once it opens everything is as before.
void tst_SyncReliability::closedFolderHidesNothing()
{
    QFETCH(QString, closed);
    QFETCH(bool, whileRunning);
    QFETCH(QStringList, hidden);
    // Root enters a folder of mode 000 anyway, so only another user meets a closed one.
    const passwd *nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        QSKIP("needs root to run an engine as the user nobody");
    EngineProcess closer;
    const QString whyNot = closer.runAs(nobody->pw_uid, nobody->pw_gid);
    if (!whyNot.isEmpty())
        QSKIP(qPrintable(whyNot));
    QVERIFY(TestFiles::write(closer.folder() + QStringLiteral("/p/k/a.txt"), "a"));
    QVERIFY(TestFiles::write(closer.folder() + QStringLiteral("/p/k/sub/deep.txt"), "deep"));
    const QStringList items = {"/p", "/p/k", "/p/k/a.txt", "/p/k/sub", "/p/k/sub/deep.txt"};
    QVERIFY(m_world->startEngine(closer));
    QVERIFY(SyncWorld::synced(closer, items));
    QVERIFY(SyncWorld::synced(*m_engine, items));
    QVERIFY(SyncWorld::settle(closer));
    QVERIFY(SyncWorld::settle(*m_engine));

    const QByteArray folder = QFile::encodeName(closer.folder() + closed);
    const auto reopen = qScopeGuard([&folder] { ::chmod(folder.constData(), 0755); });
    if (!whileRunning)
        QCOMPARE(closer.stop(), 0);
    const int before = whileRunning ? closer.lines().size() : 0;
    QCOMPARE(::chmod(folder.constData(), 0), 0);
    if (!whileRunning)
        QVERIFY(m_world->startEngine(closer));
    const QByteArray deep = whileRunning ? "deep, changed elsewhere" : "deep";
    if (whileRunning)
        QVERIFY(m_world->putFile("/p/k/sub/deep.txt", deep));
    QVERIFY(SyncWorld::failed(closer, hidden));
    QVERIFY(SyncWorld::settle(*m_engine));
    const QStringList after = closer.lines().mid(before);
    for (const QString &path : std::as_const(hidden)) {
        QCOMPARE(after.count(QStringLiteral("fail ") + path), 1);
        QCOMPARE(after.count(QStringLiteral("done ") + path), 0);
    }
    const TreeCapture service = m_world->serviceTree();
    for (const QString &item : items)
        QVERIFY2(service.items().contains(item), qPrintable(item));
    QCOMPARE(TestFiles::read(path("/p/k/a.txt")), QByteArray("a"));
    QCOMPARE(TestFiles::read(path("/p/k/sub/deep.txt")), deep);
    KELVO_COMPARE_WORLD(*m_world, *m_engine);

    // Opened again, what it hid is looked at again, paced as any retry:
    // the folder is what it was, with the change from elsewhere.
    QCOMPARE(::chmod(folder.constData(), 0755), 0);
    QVERIFY(SyncWorld::synced(closer, hidden));
    QVERIFY(SyncWorld::settle(*m_engine));
    KELVO_COMPARE_WORLD(*m_world, closer);
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
    QCOMPARE(closer.stop(), 0);
}

void tst_SyncReliability::deliberateRemovalReachesEveryComputer_data()
{
    QTest::addColumn<bool>("renamed");
    QTest::newRow("folder of 25 of 40 removed") << false;
    // Renamed, the folder's items leave their old names and nothing comes back there.
    QTest::newRow("folder of 25 of 40 renamed") << true;
}

void tst_SyncReliability::deliberateRemovalReachesEveryComputer()
{
    QFETCH(bool, renamed);
    QStringList bulk;
    QStringList kept;
    for (int i = 0; i < 40; ++i) {
        const QString relative = i < 25 ? QStringLiteral("/bulk/f%1.txt").arg(i) : QStringLiteral("/keep/k%1.txt").arg(i);
        QVERIFY(TestFiles::write(path(relative), QByteArray::number(i)));
        (i < 25 ? bulk : kept) << relative;
    }
    QVERIFY(SyncWorld::synced(*m_engine, bulk + kept));
    std::unique_ptr<EngineProcess> second = m_world->startEngine();
    QVERIFY(second);
    QVERIFY(SyncWorld::synced(*second, bulk + kept));
    QVERIFY(SyncWorld::settle(*m_engine));

    if (renamed)
        QVERIFY(QDir().rename(path("/bulk"), path("/moved")));
    else
        QVERIFY(QDir(path("/bulk")).removeRecursively());
    QStringList moved;
    for (const QString &relative : std::as_const(bulk))
        moved << QStringLiteral("/moved") + relative.mid(5);
    QVERIFY(SyncWorld::synced(*m_engine, bulk + (renamed ? moved : QStringList())));
    // The service reports a removed folder by its own path.
    QVERIFY(SyncWorld::synced(*second, QStringList{QStringLiteral("/bulk")} + (renamed ? moved : QStringList())));
    QVERIFY(SyncWorld::settle(*m_engine));
    QVERIFY(SyncWorld::settle(*second));
    for (EngineProcess *engine : {m_engine.get(), second.get()}) {
        QVERIFY(!engine->lines().join(QLatin1Char('\n')).contains(QLatin1String("held ")));
        QVERIFY(!QFileInfo::exists(engine->folder() + QStringLiteral("/bulk")));
        QCOMPARE(TestFiles::read(engine->folder() + QStringLiteral("/keep/k30.txt")), QByteArray("30"));
        QCOMPARE(TestFiles::read(engine->folder() + QStringLiteral("/moved/f7.txt")), renamed ? QByteArray("7") : QByteArray());
    }
    const TreeCapture service = m_world->serviceTree();
    QVERIFY(!service.items().contains("/bulk/f7.txt"));
    QCOMPARE(service.items().contains("/moved/f7.txt"), renamed);
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
    KELVO_COMPARE_WORLD(*m_world, *second);
    QCOMPARE(second->stop(), 0);
}

void tst_SyncReliability::twoComputersEditingOneFileKeepBoth_data()
{
    QTest::addColumn<bool>("synchronisedBefore");
    QTest::newRow("both edit a synchronised file") << true;
    // Neither has a row, so neither names a revision the service could check.
    QTest::newRow("both make a new file of one name") << false;
}

void tst_SyncReliability::twoComputersEditingOneFileKeepBoth()
{
    QFETCH(bool, synchronisedBefore);
    if (synchronisedBefore) {
        QVERIFY(TestFiles::write(path("/shared.txt"), "original"));
        QVERIFY(SyncWorld::synced(*m_engine, {"/shared.txt"}));
    }
    std::unique_ptr<EngineProcess> second = m_world->startEngine();
    QVERIFY(second);
    if (synchronisedBefore)
        QVERIFY(SyncWorld::synced(*second, {"/shared.txt"}));
    QVERIFY(SyncWorld::settle(*second));
    QVERIFY(SyncWorld::settle(*m_engine));

    // Both edits land before either client has heard of the other's.
    QVERIFY(TestFiles::write(path("/shared.txt"), "first computer's edit"));
    QVERIFY(TestFiles::write(second->folder() + "/shared.txt", "second computer's edit"));
    for (int round = 0; round < 3; ++round) {
        QVERIFY(SyncWorld::settle(*m_engine));
        QVERIFY(SyncWorld::settle(*second));
    }
    QSet<QString> contents;
    const TreeCapture service = m_world->serviceTree();
    for (auto it = service.items().cbegin(); it != service.items().cend(); ++it)
        contents.insert(it->sha1);
    QVERIFY(contents.contains(TestFiles::sha1Hex("first computer's edit")));
    QVERIFY(contents.contains(TestFiles::sha1Hex("second computer's edit")));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
    KELVO_COMPARE_WORLD(*m_world, *second);
    QCOMPARE(second->stop(), 0);
}

void tst_SyncReliability::editDuringDownloadSurvives_data()
{
    QTest::addColumn<bool>("existedBefore");
    QTest::newRow("a file appears at the target") << false;
    QTest::newRow("the local file is edited") << true;
}

void tst_SyncReliability::editDuringDownloadSurvives()
{
    QFETCH(bool, existedBefore);
    if (existedBefore) {
        QVERIFY(TestFiles::write(path("/big.bin"), "small original"));
        QVERIFY(SyncWorld::synced(*m_engine, {"/big.bin"}));
    }
    QCOMPARE(m_engine->stop(), 0);
    // Downloads at 50 kB/s, so the 400 kB take several seconds.
    m_engine->setEnvironment(QStringLiteral("KELVO_ENGINE_TEST_LIMITS"), QStringLiteral("-1,50000"));
    QVERIFY(m_world->startEngine(*m_engine));
    QVERIFY(SyncWorld::settle(*m_engine));
    const QByteArray remote(400000, 'r');
    QVERIFY(m_world->putFile("/big.bin", remote));
    const QString partial = path("/.kelvo.cache/") + TestFiles::sha1Hex(remote);
    QElapsedTimer waited;
    waited.start();
    // The temporary file is made when the transfer starts and filled when it ends.
    while (!QFileInfo::exists(partial) && waited.elapsed() < 30000)
        QTest::qWait(20);
    QVERIFY(QFileInfo::exists(partial));
    QTest::qWait(500);
    QVERIFY(QFileInfo::exists(partial));
    QVERIFY(TestFiles::write(path("/big.bin"), "my edit, made during the download"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/big.bin"}));

    bool editKept = false;
    bool remoteKept = false;
    QDirIterator it(m_engine->folder(), QDir::Files);
    while (it.hasNext()) {
        const QByteArray content = TestFiles::read(it.next());
        editKept = editKept || content == "my edit, made during the download";
        remoteKept = remoteKept || content == remote;
    }
    QVERIFY(editKept);
    QVERIFY(remoteKept);
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

namespace {

// The page cache's count of a file's pages not yet on the disk, or -1 where the system cannot tell.
qint64 pagesNotOnDisk(const QString &path)
{
    struct Range
    {
        quint64 offset = 0;
        quint64 length = 0;
    } range;
    struct Counts
    {
        quint64 cached, dirty, writeback, evicted, recentlyEvicted;
    } counts{};
    constexpr long kCachestat = 451;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const long done = ::syscall(kCachestat, fd, &range, &counts, 0);
    ::close(fd);
    return done == 0 ? qint64(counts.dirty + counts.writeback) : -1;
}

} // namespace

void tst_SyncReliability::placedFileIsOnDiskBeforeItsRow()
{
    // Only a file system that holds written pages back can show whether the worker waited for them.
    const QString probe = path("/../probe.bin");
    QVERIFY(TestFiles::write(probe, QByteArray(1 << 20, 'p')));
    if (pagesNotOnDisk(probe) <= 0)
        QSKIP("this system does not tell which pages of a file are not on the disk yet");
    QByteArray remote(3000000, Qt::Uninitialized);
    for (int i = 0; i < remote.size(); ++i)
        remote[i] = char(i * 7 + (i >> 13));
    QVERIFY(m_world->putFile("/placed/deep/remote.bin", remote));
    QVERIFY(SyncWorld::synced(*m_engine, {"/placed/deep/remote.bin"}));
    QCOMPARE(TestFiles::read(path("/placed/deep/remote.bin")), remote);
    QCOMPARE(pagesNotOnDisk(path("/placed/deep/remote.bin")), qint64(0));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncReliability::sameSecondEditSurvivesFolderRemoval()
{
    QVERIFY(TestFiles::write(path("/box/edited.txt"), "synchronised"));
    QVERIFY(TestFiles::write(path("/box/plain.txt"), "plain"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/box", "/box/edited.txt", "/box/plain.txt"}));
    QCOMPARE(m_engine->stop(), 0);
    // Same size and modification time as synchronised: only the bytes tell the edit.
    QVERIFY(TestFiles::overwriteKeepingTime(path("/box/edited.txt"), "SYNCHRONISED"));
    QVERIFY(m_world->removeOnService("/box", true));
    QVERIFY(m_world->startEngine(*m_engine));
    QVERIFY(SyncWorld::synced(*m_engine, {"/box", "/box/edited.txt"}));
    QVERIFY(SyncWorld::settle(*m_engine));
    QCOMPARE(TestFiles::read(path("/box/edited.txt")), QByteArray("SYNCHRONISED"));
    QVERIFY(!QFileInfo::exists(path("/box/plain.txt")));
    QCOMPARE(m_world->serviceTree().items().value("/box/edited.txt").sha1, TestFiles::sha1Hex("SYNCHRONISED"));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncReliability::crashDuringLargeSyncConverges_data()
{
    QTest::addColumn<bool>("crashServer");
    QTest::newRow("client killed") << false;
    QTest::newRow("service killed") << true;
}

void tst_SyncReliability::crashDuringLargeSyncConverges()
{
    QFETCH(bool, crashServer);
    QStringList paths;
    for (int i = 0; i < 200; ++i) {
        const QString relative = QStringLiteral("/many/d%1/f%2.txt").arg(i % 10).arg(i);
        QVERIFY(TestFiles::write(path(relative), QByteArray("content ") + QByteArray::number(i)));
        paths << relative;
    }
    QVERIFY(m_engine->waitForLines({QStringLiteral("done /many/d0/f0.txt")}, SyncWorld::kSettleTimeoutMs));
    QElapsedTimer some;
    some.start();
    while (m_engine->lines().filter(QStringLiteral("done /many/")).size() < 40 && some.elapsed() < 60000)
        m_engine->waitForLines({QStringLiteral("no such line")}, 100);
    if (crashServer) {
        QVERIFY(m_world->restartServer(true));
    } else {
        m_engine->kill();
        QVERIFY(m_world->startEngine(*m_engine));
    }
    // Whatever was cut off is found again and the two sides end equal.
    for (int round = 0; round < 3; ++round)
        QVERIFY(SyncWorld::settle(*m_engine));
    QCOMPARE(m_world->serviceTree().items().size(), 200 + 11);
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncReliability::failingPathDoesNotSpin()
{
    QVERIFY(TestFiles::write(path("/flaky.txt"), "readable"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/flaky.txt"}));
    // Unreadable but there: a failure every time, never a removal.
    QVERIFY(QFile::remove(path("/flaky.txt")));
    QVERIFY(QFile::link(path("/nowhere"), path("/flaky.txt")));
    QVERIFY(m_engine->waitForLines({QStringLiteral("fail /flaky.txt")}, SyncWorld::kSettleTimeoutMs));
    QTest::qWait(12000);
    const int failures = m_engine->count(QStringLiteral("fail /flaky.txt"));
    QVERIFY2(failures >= 4 && failures <= 10, qPrintable(QString::number(failures)));
    QVERIFY(m_world->serviceTree().items().contains("/flaky.txt"));
    // Other paths go on meanwhile.
    QVERIFY(TestFiles::write(path("/other.txt"), "other"));
    QVERIFY(m_engine->waitForLines({QStringLiteral("done /other.txt")}, SyncWorld::kSettleTimeoutMs));
    QVERIFY(QFile::remove(path("/flaky.txt")));
    QVERIFY(SyncWorld::synced(*m_engine, {"/flaky.txt"}));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncReliability::changeWaitingForRetrySurvivesRestart()
{
    QVERIFY(TestFiles::write(path("/stuck.txt"), "first"));
    QVERIFY(SyncWorld::synced(*m_engine, {"/stuck.txt"}));
    // Unreadable here while the service changes it: every attempt fails,
    // and the later ones wait between attempts while the queue runs empty.
    QVERIFY(QFile::remove(path("/stuck.txt")));
    QVERIFY(QFile::link(path("/nowhere"), path("/stuck.txt")));
    QVERIFY(m_world->putFile("/stuck.txt", "changed elsewhere"));
    QVERIFY(waitForCount(QStringLiteral("fail /stuck.txt"), 5));
    QVERIFY(SyncWorld::settle(*m_engine));
    QCOMPARE(m_engine->stop(), 0);
    QVERIFY(QFile::remove(path("/stuck.txt")));
    // The service's change was never handled, so the restart must still hear of it.
    QVERIFY(m_world->startEngine(*m_engine));
    QVERIFY(SyncWorld::synced(*m_engine, {"/stuck.txt"}));
    QCOMPARE(TestFiles::read(path("/stuck.txt")), QByteArray("changed elsewhere"));
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncReliability::endedLoginEndsTheEngine()
{
    QVERIFY(syncThree());
    QCOMPARE(m_world->server().command({QStringLiteral("revoke-token"), QString::fromLatin1(SyncWorld::kUser)}), 0);
    // A change makes the engine talk to the service, which ends the login.
    QVERIFY(TestFiles::write(path("/after.txt"), "after"));
    QCOMPARE(m_engine->waitForExit(SyncWorld::kSettleTimeoutMs), 3);
    QCOMPARE(m_engine->lines().last(), QStringLiteral("error login refused"));
    QCOMPARE(m_engine->lines().filter(QStringLiteral("error")).size(), 1);
    // Started again with the ended token, it is refused at once.
    QVERIFY(m_engine->start(QString::fromLatin1(SyncWorld::kUser)));
    QCOMPARE(m_engine->waitForExit(SyncWorld::kSettleTimeoutMs), 3);
    QVERIFY(QFile::remove(path("/after.txt")));
    QVERIFY(m_world->connectApi());
    KELVO_COMPARE_WORLD(*m_world, *m_engine);
}

void tst_SyncReliability::crowdOnTheLanPortCannotStopTheSync()
{
    constexpr int kEngineDescriptors = 1024;
    constexpr int kCrowd = 2000;
    constexpr int kCrowdMs = 30000;
    constexpr int kThreadBound = 200;
    EngineProcess lan;
    const quint16 port = TransferSettings::freeLanPort();
    QVERIFY(port != 0);
    lan.setLanPort(port);
    lan.setDescriptorLimit(kEngineDescriptors);
    lan.pointAt(m_world->server());
    QVERIFY(lan.start(QString::fromLatin1(SyncWorld::kUser), SyncWorld::kPassword, {QStringLiteral("--lan")}));
    QVERIFY(lan.waitReady());
    QVERIFY(SyncWorld::settle(lan));
    const QByteArray shared(100000, 's');
    QVERIFY(TestFiles::write(lan.folder() + QStringLiteral("/shared.bin"), shared));
    QVERIFY(SyncWorld::synced(lan, {"/shared.bin"}));

    // Connections from another loopback address that never send a byte.
    std::vector<int> crowd;
    crowd.reserve(kCrowd);
    const auto closeCrowd = qScopeGuard([&crowd] {
        for (const int fd : crowd)
            ::close(fd);
    });
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in source = {};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    QElapsedTimer clock;
    clock.start();
    while (int(crowd.size()) < kCrowd && clock.elapsed() < kCrowdMs) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        crowd.push_back(fd);
        QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof(source)), 0);
        const int connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&target), sizeof(target));
        QVERIFY2(connected == 0 || errno == EINPROGRESS, strerror(errno));
    }
    QCOMPARE(int(crowd.size()), kCrowd);

    // The engine lives on, syncs, keeps its descriptors bounded and still serves a peer at another address.
    QVERIFY(TestFiles::write(lan.folder() + QStringLiteral("/during the crowd.txt"), "still syncing"));
    QVERIFY(lan.waitForLines({QStringLiteral("done /during the crowd.txt")}, SyncWorld::kSettleTimeoutMs));
    const QStringList descriptors = QDir(QStringLiteral("/proc/%1/fd").arg(lan.processId()))
                                        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    QVERIFY2(descriptors.size() < kEngineDescriptors / 2, qPrintable(QString::number(descriptors.size())));
    QFile status(QStringLiteral("/proc/%1/status").arg(lan.processId()));
    QVERIFY(status.open(QIODevice::ReadOnly));
    int threads = 0;
    for (const QByteArray &field : status.readAll().split('\n')) {
        if (field.startsWith("Threads:"))
            threads = field.mid(8).trimmed().toInt();
    }
    // A thread per held LAN connection at most, plus the engine's own few.
    QVERIFY2(threads > 0 && threads < kThreadBound, qPrintable(QString::number(threads)));
    QTcpSocket peer;
    QVERIFY(LanTestPeer::connectTo(peer, port));
    peer.write(LanTestPeer::request(0, TestFiles::sha1Hex(shared).toLatin1()));
    qint64 count = -1;
    QByteArray content;
    QVERIFY(LanTestPeer::readReply(peer, count, content));
    QCOMPARE(content, shared);
    QVERIFY(lan.isRunning());
    QCOMPARE(lan.stop(), 0);
}

int main(int argc, char *argv[])
{
    // Each scenario runs several engines against a real service on a shared machine.
    qputenv("QTEST_FUNCTION_TIMEOUT", "900000");
    QCoreApplication app(argc, argv);
    tst_SyncReliability test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_SyncReliability.moc"
