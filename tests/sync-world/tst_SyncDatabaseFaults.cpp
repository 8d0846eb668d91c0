#include "DatabaseFaults.h"
#include "SyncWorld.h"
#include "TestFiles.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

namespace {

// Engines mostly wait on their timers, so several worlds share the cores well.
constexpr int kParallelWorlds = 4;
// A lost write may leave a path failing in the damaged run; it ends after this.
constexpr int kDamagedRunSettleMs = 60000;
// A pass makes a few operations more or fewer as events happen to coalesce,
// so the loop goes on a little beyond the count of the pass without faults.
constexpr int kSpareOperations = 2;

struct Content {
    const char *path;
    const char *content;
};

// Synchronised before any fault is planted.
const Content kStartingFiles[] = {
    {"/keep.txt", "kept as it is"},
    {"/modify.txt", "before the local edit"},
    {"/rename-me.txt", "renamed locally"},
    {"/delete-me.txt", "deleted locally"},
    {"/docs/a.txt", "in a folder"},
    {"/remote-modify.txt", "before the service's edit"},
    {"/remote-delete.txt", "deleted on the service"},
};

// Changes of both sides that meet no conflict, so the end state has one spelling.
const Content kLocalWrites[] = {
    {"/new.txt", "new here"},
    {"/modify.txt", "after the local edit"},
    {"/fresh/inside.txt", "in a new folder"},
};
const Content kServiceWrites[] = {
    {"/remote-new.txt", "new on the service"},
    {"/remote-modify.txt", "after the service's edit"},
};
// Made alike on both sides: no conflict, only a row to record.
const Content kBothSides = {"/both.txt", "made alike on both sides"};

TreeCapture::Item fileItem(const QByteArray &content)
{
    TreeCapture::Item item;
    item.size = content.size();
    item.sha1 = TestFiles::sha1Hex(content);
    return item;
}

// The starting tree with the mix applied.
TreeCapture expectedEnd()
{
    QMap<QString, TreeCapture::Item> items;
    for (const Content &file : kStartingFiles)
        items.insert(QLatin1String(file.path), fileItem(file.content));
    for (const Content &file : kLocalWrites)
        items.insert(QLatin1String(file.path), fileItem(file.content));
    for (const Content &file : kServiceWrites)
        items.insert(QLatin1String(file.path), fileItem(file.content));
    items.insert(QLatin1String(kBothSides.path), fileItem(kBothSides.content));
    items.insert(QStringLiteral("/renamed.txt"), items.take(QStringLiteral("/rename-me.txt")));
    items.remove(QStringLiteral("/delete-me.txt"));
    items.remove(QStringLiteral("/remote-delete.txt"));
    TreeCapture::Item folder;
    folder.folder = true;
    items.insert(QStringLiteral("/docs"), folder);
    items.insert(QStringLiteral("/fresh"), folder);
    TreeCapture end;
    for (auto it = items.cbegin(); it != items.cend(); ++it)
        end.insert(it.key(), it.value());
    return end;
}

struct Run {
    QString failure;
    TreeCapture end;
    int operations = -1;
    QString lostOperation;
    bool damagedRunSettled = false;
    qint64 elapsedMs = 0;
};

QString engineReport(EngineProcess &engine)
{
    return QStringLiteral("\nengine output:\n%1\nengine diagnostics (end):\n%2")
        .arg(engine.lines().join(QLatin1Char('\n')), engine.diagnostics().right(4000));
}

// One world: a synchronised start, the mix made while the client is
// stopped, one pass with operation failAt lost, then a pass on a sound
// database that must bring the three views together.
Run runWithLostOperation(int failAt)
{
    Run run;
    SyncWorld world;
    if (!world.start()) {
        run.failure = QStringLiteral("the service did not start");
        return run;
    }
    std::unique_ptr<EngineProcess> engine = world.startEngine();
    // Settled first, so the starting tree is a batch of its own and the count of operations steadier.
    if (!engine || !SyncWorld::settle(*engine)) {
        run.failure = QStringLiteral("the client did not start");
        return run;
    }
    const QString root = engine->folder();
    QStringList paths = {QStringLiteral("/docs")};
    bool made = true;
    for (const Content &file : kStartingFiles) {
        made = TestFiles::write(root + QLatin1String(file.path), file.content) && made;
        paths << QLatin1String(file.path);
    }
    if (!made || !SyncWorld::synced(*engine, paths) || !world.differences(*engine).isEmpty()) {
        run.failure = QStringLiteral("the starting tree did not synchronise") + engineReport(*engine);
        return run;
    }
    if (engine->stop() != 0) {
        run.failure = QStringLiteral("the first stop failed") + engineReport(*engine);
        return run;
    }

    const QString database = engine->databaseFile();
    run.failure = DatabaseFaults::install(database, failAt);
    if (!run.failure.isEmpty())
        return run;
    for (const Content &file : kLocalWrites)
        made = TestFiles::write(root + QLatin1String(file.path), file.content) && made;
    made = QFile::rename(root + "/rename-me.txt", root + "/renamed.txt") && made;
    made = QFile::remove(root + "/delete-me.txt") && made;
    for (const Content &file : kServiceWrites)
        made = world.putFile(file.path, file.content) && made;
    made = world.removeOnService("/remote-delete.txt", false) && made;
    made = TestFiles::write(root + QLatin1String(kBothSides.path), kBothSides.content) && made;
    made = world.putFile(kBothSides.path, kBothSides.content) && made;
    if (!made) {
        run.failure = QStringLiteral("the changes could not be made");
        return run;
    }

    if (!world.startEngine(*engine)) {
        run.failure = QStringLiteral("the client did not start on the damaged database") + engineReport(*engine);
        return run;
    }
    run.damagedRunSettled = engine->waitSettled(kDamagedRunSettleMs);
    // Without a loss the first pass must agree already, not only the next one.
    const QString unharmed = failAt < 0 ? world.differences(*engine) : QString();
    if (!unharmed.isEmpty()) {
        run.failure = QStringLiteral("the pass without faults left the views apart:\n") + unharmed + engineReport(*engine);
        return run;
    }
    const int damagedExit = engine->stop();
    const QString damagedReport = engineReport(*engine);
    run.operations = DatabaseFaults::operations(database);
    run.lostOperation = DatabaseFaults::operation(database, failAt);
    if (damagedExit != 0) {
        run.failure = QStringLiteral("the client ended with %1 after losing operation %2 (%3)")
                          .arg(damagedExit)
                          .arg(failAt)
                          .arg(run.lostOperation)
                    + damagedReport;
        return run;
    }
    run.failure = DatabaseFaults::remove(database);
    if (!run.failure.isEmpty())
        return run;

    if (!world.startEngine(*engine) || !SyncWorld::settle(*engine)) {
        run.failure = QStringLiteral("the pass after losing operation %1 (%2) did not settle")
                          .arg(failAt)
                          .arg(run.lostOperation)
                    + engineReport(*engine);
        return run;
    }
    const QString differences = world.differences(*engine);
    run.end = TreeCapture::ofFolder(root);
    if (!differences.isEmpty()) {
        run.failure = QStringLiteral("after losing operation %1 (%2) the views differ:\n%3")
                          .arg(failAt)
                          .arg(run.lostOperation, differences)
                    + QStringLiteral("\nthe damaged pass:") + damagedReport + QStringLiteral("\nthe sound pass:")
                    + engineReport(*engine);
    }
    if (engine->stop() != 0 && run.failure.isEmpty())
        run.failure = QStringLiteral("the last stop failed") + engineReport(*engine);
    return run;
}

} // namespace

// Every row operation the client makes on its database during a mixed
// sync is lost once, in a world of its own: the next pass on a sound
// database always ends where a pass without the loss ends.
class tst_SyncDatabaseFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void everyLostOperationConverges_data();
    void everyLostOperationConverges();

private:
    void startWorlds(int first);
    Run waitForRun(int failAt);

    Run m_reference;
    int m_operations = 0;
    QMutex m_lock;
    QWaitCondition m_finished;
    std::vector<Run> m_runs;
    std::vector<bool> m_done;
    std::atomic<int> m_next{0};
    std::atomic<bool> m_stopping{false};
    std::vector<std::unique_ptr<QThread>> m_threads;
};

void tst_SyncDatabaseFaults::initTestCase()
{
    QElapsedTimer clock;
    clock.start();
    m_reference = runWithLostOperation(-1);
    QVERIFY2(m_reference.failure.isEmpty(), qPrintable(m_reference.failure));
    QVERIFY(m_reference.damagedRunSettled);
    KELVO_COMPARE_TREES({QStringLiteral("expected"), expectedEnd()}, {QStringLiteral("reference"), m_reference.end});
    m_operations = m_reference.operations;
    QVERIFY2(m_operations > 0, "no table operation was counted");
    qInfo("%d table operations in a pass without faults, which took %lld ms", m_operations, clock.elapsed());
}

void tst_SyncDatabaseFaults::cleanupTestCase()
{
    // A run of a few rows only need not wait for every other world.
    m_stopping = true;
    for (const auto &thread : m_threads)
        thread->wait();
}

void tst_SyncDatabaseFaults::startWorlds(int first)
{
    if (!m_threads.empty())
        return;
    // Rows picked on the command line start the loop where they are.
    m_next = first;
    const int rows = m_operations + kSpareOperations;
    m_runs.resize(size_t(rows));
    m_done.assign(size_t(rows), false);
    for (int t = 0; t < kParallelWorlds; ++t) {
        m_threads.emplace_back(QThread::create([this, rows] {
            for (int i = m_next++; i < rows && !m_stopping; i = m_next++) {
                QElapsedTimer clock;
                clock.start();
                Run run = runWithLostOperation(i);
                run.elapsedMs = clock.elapsed();
                QMutexLocker locker(&m_lock);
                m_runs[size_t(i)] = run;
                m_done[size_t(i)] = true;
                m_finished.wakeAll();
            }
        }));
        m_threads.back()->start();
    }
}

Run tst_SyncDatabaseFaults::waitForRun(int failAt)
{
    QMutexLocker locker(&m_lock);
    while (!m_done[size_t(failAt)])
        m_finished.wait(&m_lock);
    return m_runs[size_t(failAt)];
}

void tst_SyncDatabaseFaults::everyLostOperationConverges_data()
{
    QTest::addColumn<int>("failAt");
    for (int i = 0; i < m_operations + kSpareOperations; ++i)
        QTest::addRow("operation %d", i) << i;
}

void tst_SyncDatabaseFaults::everyLostOperationConverges()
{
    QFETCH(int, failAt);
    startWorlds(failAt);
    const Run run = waitForRun(failAt);
    const QString lost = run.lostOperation.isEmpty()
                           ? QStringLiteral("nothing, as the pass made %1 operations").arg(run.operations)
                           : run.lostOperation;
    qInfo("lost %s; the damaged pass %s; the world took %lld ms", qPrintable(lost),
          run.damagedRunSettled ? "settled" : "did not settle", run.elapsedMs);
    QVERIFY2(run.failure.isEmpty(), qPrintable(run.failure));
    KELVO_COMPARE_TREES({QStringLiteral("without the loss"), m_reference.end},
                        {QStringLiteral("after the loss"), run.end});
}

QTEST_GUILESS_MAIN(tst_SyncDatabaseFaults)
#include "tst_SyncDatabaseFaults.moc"
