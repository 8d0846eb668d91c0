/*
 * Runs one real sync manager against a service process started for the run and a temporary sync
 * root, with this process logged in twice: once through the client singleton the manager uses, and
 * once through a separate API client that changes and reads the service's tree as another computer
 * would. initTestCase writes the settings and builds the manager, and the cases then share that
 * manager, the root and the files table in declaration order, so each case starts or stops the
 * manager itself and waits for quiet with waitIdle. Some cases instead stop it and drive a Syncer
 * of their own on a TestThread, with a private ServerFileMonitor filled by hand. Results are read
 * from completion signals and from captures of disk, service and files table.
 */
#include "ApiTestClient.h"
#include "ClientSettings.h"
#include "DataAccess.h"
#include "DiagnosticCapture.h"
#include "EarlierPartial.h"
#include "FileModificationTime.h"
#include "FilesAccess.h"
#include "KelvoClient.h"
#include "ServerProcess.h"
#include "SyncManager.h"
#include "SyncPaths.h"
#include "TestFiles.h"
#include "TestThread.h"
#include "TreeCapture.h"

#include <QDateTime>
#include <QDir>
#include <QScopeGuard>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// The manager in this process with a real connection to the service: a
// requested path overtakes the queue, a stop waits for the worker, a
// resumed engine picks up what changed while it was paused, news of a path
// interrupts its task, and the worker's answers and contents are checked.
class tst_SyncManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void realTimersAreInPlace();
    void requestedPathOvertakesTheQueue();
    void pauseAndResume();
    void placedFileIsNotReadAgain();
    void secondStartOnlyAsksTheServiceAgain();
    void runningTaskIsInterrupted_data();
    void runningTaskIsInterrupted();
    void touchedFileUpdatesOnlyTheTime();
    void lateOperationAnswerFailsAndIsDecidedAgain();
    void wrongDownloadedContentIsRemovedAndRetried();
    void refusedDownloadPlacesNothingAndLeavesNoUnwantedPartial_data();
    void refusedDownloadPlacesNothingAndLeavesNoUnwantedPartial();
    void copyByContentNeedsTheContent();
    void downloadNeverDestroysAnEditMadeMeanwhile_data();
    void downloadNeverDestroysAnEditMadeMeanwhile();
    void burstOfEventsGivesOneTreeRequest();

private:
    // Returns true once the manager has reported idle on every 50 ms poll for more than 1.5 s; any
    // busy poll restarts that stretch, and false comes back if the timeout ends first.
    bool waitIdle(int timeoutMs = 60000);
    // The service holds the content under the name (contents are served only for an item
    // that names them), and the monitor knows that item as a tree answer would give it.
    bool serviceHolds(const QString &name, const QByteArray &content, ServerFileMonitor &monitor, TreeItem *item);
    // Only prefixes the root, adding no separator, so relative must start with a slash: "/a.txt"
    // becomes the root's path followed by "/a.txt".
    QString path(const QString &relative) const { return m_root.path() + relative; }

    // The service for the whole run; its API port, data port and CA file go into the settings file
    // the client reads.
    ServerProcess m_server;
    // A second connection to the same account, used to create objects on the service and to
    // capture its tree for comparisons.
    ApiTestClient m_api;
    // The sync root; files from earlier cases stay in it, so later cases use names of their own.
    QTemporaryDir m_root;
    QTemporaryDir m_settings;
    // Built once in initTestCase and shared by every case; burstOfEventsGivesOneTreeRequest resets
    // it, which is why it runs last and why cleanupTestCase checks for null.
    std::unique_ptr<SyncManager> m_manager;
};

bool tst_SyncManager::serviceHolds(const QString &name, const QByteArray &content, ServerFileMonitor &monitor,
                                   TreeItem *item)
{
    // The same hex SHA-1 names the stored content, the service object and the monitor's item, so
    // all three refer to one content.
    const QString sha1 = TestFiles::sha1Hex(content);
    // The content is stored before the object that names it is created; if either step fails,
    // false comes back and the monitor is left untouched.
    if (m_server.storeContent("carol01", content).isEmpty()
        || m_api.operate(ApiTestClient::object(name.toUtf8(), false, sha1.toLatin1(), content.size())).error()
               != FileOperationResult::SUCCESS)
        return false;
    item->setPath(name);
    item->setSha1(sha1);
    item->setSize(content.size());
    // The revision is set by hand rather than read from the operate answer, so the monitor's item
    // carries 2 whatever the service assigned.
    item->setRevision(2);
    monitor.applyItem(*item);
    return true;
}

void tst_SyncManager::initTestCase()
{
    QVERIFY(m_server.start());
    // Creates the account through the server's command line, with the password given on standard
    // input followed by a newline; an exit code of 0 means it was created.
    QCOMPARE(m_server.command({QStringLiteral("create-account"), QStringLiteral("carol01"),
                               QStringLiteral("carol@example.com")},
                              nullptr, "secret-1\n"),
             0);
    QVERIFY(m_api.connectTo(m_server.apiPort(), m_server.caPem()));
    // One token serves both logins below, so the API client and the client singleton act as the
    // same account and each sees the other's changes.
    const AccountTokenResponse token = m_api.tokenFor("carol01", "secret-1", "manager-test");
    QCOMPARE(token.error(), AccountTokenResponse::SUCCESS);
    QCOMPARE(m_api.login(token.token()), AccountLoginResponse::SUCCESS);

    const QString ini = m_settings.filePath(QStringLiteral("kelvoserver.ini"));
    // The ports and CA come from the running service; the broadcast address lies in the loopback
    // range, so LAN lookups stay on this machine.
    QVERIFY(TestFiles::write(ini, QStringLiteral("[config]\nip=127.0.0.1\napi_port=%1\ndata_port=%2\nca_file=%3\n"
                                                 "lan_broadcast=127.255.255.255\n")
                                      .arg(m_server.apiPort())
                                      .arg(m_server.dataPort())
                                      .arg(QDir(m_server.dataFolder()).filePath(QStringLiteral("ca.pem")))
                                      .toUtf8()));
    // Settings, root path and database are process-wide, set once here; every Syncer a case builds
    // later sees the same root and files table.
    ClientSettings::setCurrent(ClientSettings::fromFile(ini));
    ClientSettings::fillServerHost();
    SyncPaths::instance()->setRootPath(m_root.path());
    QVERIFY(DataAccess::instance()->database().isOpen());

    KelvoClient *client = KelvoClient::instance();
    // The spy exists before connectToServer is called, so a signal emitted during the call is
    // still recorded.
    QSignalSpy connected(client, &KelvoClient::connectEvent);
    client->connectToServer(5000);
    QVERIFY(connected.wait(10000));
    QVERIFY(client->isConnected());
    QSignalSpy loggedIn(client, &KelvoClient::accountLoginReceived);
    client->login(QString::fromStdString(token.token().token()), QString::fromStdString(token.token().secret()));
    QVERIFY(loggedIn.wait(10000));
    QVERIFY(client->isLoggedIn());

    m_manager = std::make_unique<SyncManager>();
    // Shortens three of the manager's delays to 300, 100 and 300 ms so cases finish quickly;
    // realTimersAreInPlace checks the real values on a separate manager.
    m_manager->setDelaysForTest(300, 100, 300);
}

void tst_SyncManager::cleanupTestCase()
{
    // Null once the last case has reset the manager; otherwise the stop waits for the worker
    // before the service process goes away.
    if (m_manager)
        m_manager->stopSync();
}

bool tst_SyncManager::waitIdle(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // -1 means no quiet stretch is in progress; it is set to the clock time of the first idle poll
    // after a busy one.
    int quietSince = -1;
    QElapsedTimer clock;
    clock.start();
    while (!deadline.hasExpired()) {
        QTest::qWait(50);
        if (!m_manager->isIdle()) {
            quietSince = -1;
            continue;
        }
        if (quietSince < 0)
            quietSince = int(clock.elapsed());
        // Example: idle first seen at 1000 ms and never busy again gives true at the first poll
        // after 2500 ms; the 1.5 s is longer than the shortened test delays, so work a timer is
        // about to start shows up before the wait ends.
        if (clock.elapsed() - quietSince > 1500)
            return true;
    }
    return false;
}

void tst_SyncManager::realTimersAreInPlace()
{
    // A manager as the product builds it, without the shortened test delays.
    SyncManager product;
    // All values are in milliseconds; this fresh manager never had setDelaysForTest called on it.
    QCOMPARE(product.dispatchInterval(), 2000);
    QCOMPARE(product.speedInterval(), 1000);
    QCOMPARE(product.localDelayInterval(), 500);
    QCOMPARE(product.serverDelayInterval(), 2000);
    QCOMPARE(product.worker()->operationWait(), 5000);
    // A static limit, so it is checked on the class rather than on an instance.
    QCOMPARE(SyncManager::kMaxRetryDelayMs, 60000);
}

void tst_SyncManager::requestedPathOvertakesTheQueue()
{
    m_manager->startSync();
    QVERIFY(waitIdle());
    // Made after the first quiet spell, so only this case's tasks are recorded.
    QSignalSpy completed(m_manager.get(), &SyncManager::taskCompleted);
    // The request comes before the change is seen, so it waits to be reported.
    m_manager->requestFileSync(QStringLiteral("/z-wanted.txt"));
    // Zero-padded names /a00.txt to /a19.txt are written before the wanted file and sort ahead of
    // it, so only the request can put /z-wanted.txt first.
    for (int i = 0; i < 20; ++i)
        QVERIFY(TestFiles::write(path(QStringLiteral("/a%1.txt").arg(i, 2, 10, QLatin1Char('0'))), "queued"));
    QVERIFY(TestFiles::write(path("/z-wanted.txt"), "wanted first"));
    QVERIFY(waitIdle());
    QStringList order;
    for (const QList<QVariant> &call : std::as_const(completed)) {
        // taskCompleted carries path, action and state at indexes 0, 1 and 2; only tasks that
        // ended as kProcessDone count toward the order.
        if (call.at(2).value<SyncProcessState>() == kProcessDone)
            order << call.at(0).toString();
    }
    // 21 is the twenty queued files plus the wanted one; more are allowed in case a path completes
    // twice.
    QVERIFY2(order.size() >= 21, qPrintable(order.join(',')));
    QCOMPARE(order.first(), QStringLiteral("/z-wanted.txt"));
    KELVO_COMPARE_TREES({QStringLiteral("disk"), TreeCapture::ofFolder(m_root.path())},
                        {QStringLiteral("server"), TreeCapture::ofService(m_api)});
}

void tst_SyncManager::pauseAndResume()
{
    m_manager->startSync();
    QVERIFY(waitIdle());
    // A stop waits for the running task and leaves the worker idle.
    QVERIFY(TestFiles::write(path("/during stop.bin"), QByteArray(200000, 'p')));
    QTest::qWait(600);
    m_manager->stopSync();
    // Checked right after stopSync returns, so the stop cannot have come back while the task was
    // still running.
    QVERIFY(!m_manager->worker()->isBusy());
    QVERIFY(!m_manager->isStarted());
    // Paused: changes on both sides wait.
    QVERIFY(TestFiles::write(path("/while paused.txt"), "local"));
    // A change as another computer makes it: the content is stored, then an object of 6 bytes, the
    // length of "remote", names it.
    QVERIFY(!m_server.storeContent("carol01", "remote").isEmpty());
    QCOMPARE(m_api.operate(ApiTestClient::object("/remote while paused.txt", false,
                                                 TestFiles::sha1Hex("remote").toLatin1(), 6))
                 .error(),
             FileOperationResult::SUCCESS);
    // 1.5 s is well beyond the shortened delays, so a running engine would have acted on both
    // changes by now.
    QTest::qWait(1500);
    QVERIFY(!TreeCapture::ofService(m_api).items().contains("/while paused.txt"));
    QVERIFY(!QFileInfo::exists(path("/remote while paused.txt")));
    // Restarting must find both changes made while paused, the local file and the service object.
    m_manager->startSync();
    QVERIFY(waitIdle());
    QCOMPARE(TestFiles::read(path("/remote while paused.txt")), QByteArray("remote"));
    KELVO_COMPARE_TREES({QStringLiteral("disk"), TreeCapture::ofFolder(m_root.path())},
                        {QStringLiteral("server"), TreeCapture::ofService(m_api)},
                        {QStringLiteral("files"), TreeCapture::ofFilesTable(DataAccess::instance()->database().databaseName())});
}

void tst_SyncManager::placedFileIsNotReadAgain()
{
    m_manager->startSync();
    QVERIFY(waitIdle());
    // Records diagnostics from here on, so the line checked below can only come from this
    // download.
    DiagnosticCapture diagnostics;
    const QByteArray remote(100000, 'p');
    QVERIFY(!m_server.storeContent("carol01", remote).isEmpty());
    QCOMPARE(m_api.operate(ApiTestClient::object("/placed.bin", false, TestFiles::sha1Hex(remote).toLatin1(),
                                                 remote.size()))
                 .error(),
             FileOperationResult::SUCCESS);
    // Nothing happens locally; the service change alone must bring the 100000 bytes into the root
    // within 30 s.
    QTRY_COMPARE_WITH_TIMEOUT(TestFiles::read(path("/placed.bin")), remote, 30000);
    // The watcher's report of the new file comes a moment later and is decided from what was recorded.
    QTRY_VERIFY_WITH_TIMEOUT(diagnostics.text().contains(
                                 QStringLiteral("Syncer::localItem as placed, not read again: /placed.bin")),
                             10000);
    QVERIFY(waitIdle());
    KELVO_COMPARE_TREES({QStringLiteral("disk"), TreeCapture::ofFolder(m_root.path())},
                        {QStringLiteral("server"), TreeCapture::ofService(m_api)},
                        {QStringLiteral("files"), TreeCapture::ofFilesTable(DataAccess::instance()->database().databaseName())});
}

void tst_SyncManager::secondStartOnlyAsksTheServiceAgain()
{
    // Stopped first, so the next startSync counts as a first start and the one after it as a
    // second.
    m_manager->stopSync();
    // Earlier cases uploaded, so the counters the first speed tick must not report are not 0.
    QVERIFY(m_manager->worker()->bytesSent() > 0);
    QSignalSpy trees(KelvoClient::instance(), &KelvoClient::fileTreeReceived);
    QSignalSpy speeds(m_manager.get(), &SyncManager::transferFileSpeed);
    // The first of two tree requests the spy must see.
    m_manager->startSync();
    // Only a first start empties the temporary cache (and starts the local monitor).
    const QString kept = SyncPaths::instance()->tempCacherPath() + QStringLiteral("/kept between starts");
    QVERIFY(TestFiles::write(kept, "kept"));
    // Removes the file however the case ends, so later cases find the cache as they expect.
    const auto removeKept = qScopeGuard([&kept] { QFile::remove(kept); });
    // Already started, so this start only asks for the tree again: trees reaches 2 and the file
    // written just before survives.
    m_manager->startSync();
    QTRY_COMPARE_WITH_TIMEOUT(trees.size(), 2, 10000);
    QVERIFY(QFileInfo::exists(kept));
    QVERIFY(speeds.wait(5000));
    // Arguments 1 and 2 of the first speed report are both 0, even though bytes were sent before
    // this start.
    QCOMPARE(speeds.first().at(1).toInt(), 0);
    QCOMPARE(speeds.first().at(2).toInt(), 0);
    QVERIFY(waitIdle());

    // A dispatch that finds the queue empty says Working and at once Idle.
    QSignalSpy states(m_manager.get(), &SyncManager::syncState);
    // An empty list still triggers a dispatch, which finds nothing queued.
    m_manager->onFileAction({});
    // QTRY_COMPARE polls up to its default timeout until both state changes have arrived.
    QTRY_COMPARE(states.size(), 2);
    QCOMPARE(states.at(0).at(0).value<SyncManagerState>(), kSyncWorking);
    QCOMPARE(states.at(1).at(0).value<SyncManagerState>(), kSyncIdle);
}

void tst_SyncManager::runningTaskIsInterrupted_data()
{
    QTest::addColumn<bool>("requestAnother");
    // The monitor reports the running task's own path again.
    QTest::newRow("its own path reported again") << false;
    // Another path, already queued, is requested while the slow task runs.
    QTest::newRow("a queued path asked for") << true;
}

void tst_SyncManager::runningTaskIsInterrupted()
{
    QFETCH(bool, requestAnother);
    m_manager->startSync();
    QVERIFY(waitIdle());
    // Slowed, so the upload is still running when the news comes.
    m_manager->setBandwidth(50000, -1);
    // Restores both limits to -1 however the case ends, so later cases are not throttled.
    const auto unlimited = qScopeGuard([this] { m_manager->setBandwidth(-1, -1); });
    // A different name per row, since the first row's file stays in the shared root.
    const QString slow = requestAnother ? QStringLiteral("/slow, then asked.bin") : QStringLiteral("/slow, then reported.bin");
    const QString asked = QStringLiteral("/asked for.txt");
    QSignalSpy syncing(m_manager.get(), &SyncManager::fileSyncing);
    QSignalSpy completed(m_manager.get(), &SyncManager::taskCompleted);
    // A content of its own: one the service holds already would need no upload.
    QVERIFY(TestFiles::write(path(slow), QByteArray(300000, requestAnother ? 'q' : 'r')));
    // The slow file's task has begun once fileSyncing's latest path is that file.
    QTRY_VERIFY_WITH_TIMEOUT(!syncing.isEmpty() && syncing.last().at(0).toString() == slow, 20000);
    // A further 300 ms so the upload is under way before the news arrives.
    QTest::qWait(300);
    if (requestAnother) {
        QVERIFY(TestFiles::write(path(asked), "asked for"));
        // Gives the new file time to be seen and queued before it is requested, so the request
        // names a queued path.
        QTest::qWait(500);
        m_manager->requestFileSync(asked);
    } else {
        // As a monitor reports it; a real edit could also fail the upload by itself first.
        m_manager->onFileAction({slow});
    }
    // 120 s because the interrupted file is uploaded again under the same limit.
    QVERIFY(waitIdle(120000));
    QStringList seen;
    for (const QList<QVariant> &call : std::as_const(completed))
        seen << call.at(0).toString() + QLatin1Char(' ') + QString::number(call.at(2).value<SyncProcessState>());
    // The interrupted task never counts as done, and its path is processed once more.
    QVERIFY2(seen.size() == (requestAnother ? 3 : 2), qPrintable(seen.join(',')));
    QVERIFY2(seen.first().startsWith(slow) && !seen.first().endsWith(QLatin1String(" 0")), qPrintable(seen.join(',')));
    if (requestAnother)
        QCOMPARE(seen.at(1), asked + QStringLiteral(" 0"));
    QCOMPARE(seen.last(), slow + QStringLiteral(" 0"));
    KELVO_COMPARE_TREES({QStringLiteral("disk"), TreeCapture::ofFolder(m_root.path())},
                        {QStringLiteral("server"), TreeCapture::ofService(m_api)});
}

void tst_SyncManager::touchedFileUpdatesOnlyTheTime()
{
    m_manager->startSync();
    QVERIFY(waitIdle());
    const QString name = QStringLiteral("/touched.txt");
    QVERIFY(TestFiles::write(path(name), "the same content"));
    QVERIFY(waitIdle());
    // Reads the same files table the manager writes.
    FilesAccess files;
    TreeItem before;
    QVERIFY(files.getTreeItem(name, before));
    const qint64 sentBefore = m_manager->worker()->bytesSent();
    QSignalSpy completed(m_manager.get(), &SyncManager::taskCompleted);
    QFile file(path(name));
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Moves only the modification time, 100 s past the recorded one; the bytes stay the same.
    QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(before.mtime() + 100), QFileDevice::FileModificationTime));
    file.close();
    QVERIFY(waitIdle());
    // Exactly one task, and it only records: the new time is written to the row with no upload.
    QCOMPARE(completed.size(), 1);
    QCOMPARE(completed.first().at(1).value<RealSyncAction>(), kRealUpdateDB);
    TreeItem after;
    QVERIFY(files.getTreeItem(name, after));
    QCOMPARE(after.mtime(), before.mtime() + 100);
    QCOMPARE(after.revision(), before.revision());
    QCOMPARE(after.sha1(), before.sha1());
    // No bytes went out, so the content was not sent again.
    QCOMPARE(m_manager->worker()->bytesSent(), sentBefore);
}

void tst_SyncManager::lateOperationAnswerFailsAndIsDecidedAgain()
{
    // A worker of its own, whose wait for the answer is over before the answer comes.
    m_manager->stopSync();
    const QString name = QStringLiteral("/answered late.txt");
    QVERIFY(TestFiles::write(path(name), "answered late"));
    ServerFileMonitor monitor;
    // Syncer and monitor of their own; the monitor is not started and learns items only through
    // what the syncer does.
    Syncer syncer(&monitor);
    // A wait of 1 ms ends before any answer can come, so the upload is counted as failed although
    // the service still carries it out.
    syncer.setOperationWaitForTest(1);
    // Declared after syncer, so it is destroyed first, while the syncer it cancels still exists.
    const TestThread worker(&syncer, [&syncer] { syncer.cancel(); });
    QSignalSpy completed(&syncer, &Syncer::processCompleted);
    syncer.process(name);
    QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 1, 30000);
    QCOMPARE(completed.at(0).at(1).value<RealSyncAction>(), kRealLocalAdd);
    QCOMPARE(completed.at(0).at(2).value<SyncProcessState>(), kProcessFailed);
    FilesAccess files;
    TreeItem row;
    // A failed task records no row.
    QVERIFY(!files.getTreeItem(name, row));
    // The answer arrives after all; the next decision sees the service's item and only records it.
    TreeItem server;
    // The late answer puts the service's item into the monitor; until then a new decision would
    // still see a new local file.
    QTRY_VERIFY_WITH_TIMEOUT(monitor.getItem(name, server), 10000);
    // Back to the normal wait, so the second task is not cut short again.
    syncer.setOperationWaitForTest(Syncer::kOperationWaitMs);
    syncer.process(name);
    QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 2, 30000);
    // With the same content on disk and on the service and no row, the decision only records, as
    // in tst_SyncerDecide's "same new content both sides".
    QCOMPARE(completed.at(1).at(1).value<RealSyncAction>(), kRealUpdateDB);
    QCOMPARE(completed.at(1).at(2).value<SyncProcessState>(), kProcessDone);
    QVERIFY(files.getTreeItem(name, row));
    QCOMPARE(row.revision(), server.revision());
    QCOMPARE(TreeCapture::ofService(m_api).items().value(name).sha1, TestFiles::sha1Hex("answered late"));
}

void tst_SyncManager::wrongDownloadedContentIsRemovedAndRetried()
{
    m_manager->stopSync();
    const QString name = QStringLiteral("/fetched again.bin");
    const QByteArray remote(200000, 'r');
    ServerFileMonitor monitor;
    TreeItem server;
    // The service holds 200000 bytes of 'r', and the monitor's item names that content.
    QVERIFY(serviceHolds(name, remote, monitor, &server));
    // A partial whose first bytes were damaged: the download resumes behind them.
    const QString partial = path("/.kelvo.cache/") + server.sha1();
    // 1000 bytes of 'x' where the content has 'r', so the resumed result cannot match its SHA-1.
    QVERIFY(EarlierPartial::leave(partial, QByteArray(1000, 'x')));
    Syncer syncer(&monitor);
    const TestThread worker(&syncer, [&syncer] { syncer.cancel(); });
    QSignalSpy completed(&syncer, &Syncer::processCompleted);
    syncer.process(name);
    QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 1, 30000);
    // The first attempt fails because the assembled bytes do not hash to the expected SHA-1.
    QCOMPARE(completed.at(0).at(2).value<SyncProcessState>(), kProcessFailed);
    // The bad partial is removed and nothing is placed at the target.
    QVERIFY(!QFileInfo::exists(partial));
    QVERIFY(!QFileInfo::exists(path(name)));
    // Starting from an empty partial, the second attempt downloads the whole content and succeeds.
    syncer.process(name);
    QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 2, 30000);
    QCOMPARE(completed.at(1).at(2).value<SyncProcessState>(), kProcessDone);
    QCOMPARE(TestFiles::read(path(name)), remote);
}

void tst_SyncManager::refusedDownloadPlacesNothingAndLeavesNoUnwantedPartial_data()
{
    QTest::addColumn<int>("held");       // bytes an earlier attempt left in the partial
    QTest::addColumn<bool>("replaced"); // another computer replaces the content while the download waits
    // No partial exists beforehand.
    QTest::newRow("nothing held before") << 0 << false;
    // A partial exists, and the monitor's item moves to newer content during the download.
    QTest::newRow("held, the content replaced meanwhile") << 1000 << true;
    // A partial exists, and the content is still the one the item names.
    QTest::newRow("held, the content still wanted") << 1000 << false;
}

void tst_SyncManager::refusedDownloadPlacesNothingAndLeavesNoUnwantedPartial()
{
    QFETCH(int, held);
    QFETCH(bool, replaced);
    m_manager->stopSync();
    // The service holds no such content, so it refuses to send it.
    const QByteArray lost = QByteArray(2000, 'l') + QByteArray::number(held) + (replaced ? "r" : "k");
    // The row's data tag goes into the name, giving each row a path of its own.
    const QString name = QStringLiteral("/refused %1.bin").arg(QString::fromLatin1(QTest::currentDataTag()));
    ServerFileMonitor monitor;
    TreeItem server;
    server.setPath(name);
    server.setSha1(TestFiles::sha1Hex(lost));
    server.setSize(lost.size());
    server.setRevision(2);
    // Only the monitor learns of this item; no service object is created for it.
    monitor.applyItem(server);
    const QString partial = path("/.kelvo.cache/") + server.sha1();
    // Made in every row, including the one without a partial, so the folder exists before the
    // syncer runs.
    QVERIFY(QDir().mkpath(SyncPaths::instance()->cachePath()));
    if (held > 0)
        QVERIFY(EarlierPartial::leave(partial, lost.left(held)));

    Syncer syncer(&monitor);
    const TestThread worker(&syncer, [&syncer] { syncer.cancel(); });
    QSignalSpy completed(&syncer, &Syncer::processCompleted);
    QSignalSpy leftAlone(&syncer, &Syncer::pathLeftAlone);
    syncer.process(name);
    if (replaced) {
        // Decided, and waiting for a LAN peer before it asks the service.
        QTRY_VERIFY_WITH_TIMEOUT(syncer.currentAction() == kRealServerAdd, 10000);
        // Same path, newer content at revision 3, so the partial's content is no longer wanted.
        TreeItem newer = server;
        newer.setSha1(TestFiles::sha1Hex("the newer content"));
        newer.setRevision(3);
        monitor.applyItem(newer);
    }
    QTRY_COMPARE_WITH_TIMEOUT(completed.size(), 1, 30000);
    // Nothing to retry, yet nothing placed: told apart from a task that placed its file.
    QCOMPARE(completed.at(0).at(2).value<SyncProcessState>(), kProcessDone);
    // pathLeftAlone fires once for the path, which is what tells this outcome apart from a placed
    // file.
    QCOMPARE(leftAlone.size(), 1);
    QCOMPARE(leftAlone.at(0).at(0).toString(), name);
    QVERIFY(!QFileInfo::exists(path(name)));
    // Rows give false, false and true: the partial survives only if it held bytes and its content
    // is still wanted.
    const bool kept = held > 0 && !replaced;
    QCOMPARE(QFileInfo::exists(partial), kept);
    if (kept)
        QCOMPARE(QFileInfo(partial).size(), qint64(held));
    // Removed so that later rows and cases find no partial of this content.
    QFile::remove(partial);
}

void tst_SyncManager::copyByContentNeedsTheContent()
{
    m_manager->startSync();
    // Two files with the same 12-byte content, synced before the stop.
    QVERIFY(TestFiles::write(path("/twin a.txt"), "twin content"));
    QVERIFY(TestFiles::write(path("/twin b.txt"), "twin content"));
    QVERIFY(waitIdle());
    m_manager->stopSync();
    // Both copies look as synchronised, yet one holds other bytes now.
    for (const char *twin : {"/twin a.txt", "/twin b.txt"})
        QVERIFY(TestFiles::overwriteKeepingTime(path(twin), "TWIN CONTENT"));
    // A third object naming the original content; no content is stored here, only the object that
    // names it.
    QCOMPARE(m_api.operate(ApiTestClient::object("/twin c.txt", false, TestFiles::sha1Hex("twin content").toLatin1(),
                                                 12))
                 .error(),
             FileOperationResult::SUCCESS);
    m_manager->startSync();
    QVERIFY(waitIdle());
    // Neither local twin still holds the original bytes, so c must come from the service rather
    // than as a copy of a twin.
    QCOMPARE(TestFiles::read(path("/twin c.txt")), QByteArray("twin content"));
    QCOMPARE(TreeCapture::ofService(m_api).items().value("/twin c.txt").sha1, TestFiles::sha1Hex("twin content"));
}

void tst_SyncManager::downloadNeverDestroysAnEditMadeMeanwhile_data()
{
    QTest::addColumn<bool>("existedBefore");
    QTest::addColumn<bool>("sameSizeAndTime");
    // No file and no row at the target when the download starts.
    QTest::newRow("a file appears at the target") << false << false;
    // A synced file is rewritten with new content of another size.
    QTest::newRow("the local file is edited") << true << false;
    // A synced file is rewritten with bytes of the same size, keeping its time.
    QTest::newRow("edited keeping its size and time") << true << true;
}

void tst_SyncManager::downloadNeverDestroysAnEditMadeMeanwhile()
{
    QFETCH(bool, existedBefore);
    QFETCH(bool, sameSizeAndTime);
    // A worker of its own, with no monitor to notice the edit and abort the task.
    m_manager->stopSync();
    // A different name per row, since files stay in the shared root.
    const QString name = sameSizeAndTime ? QStringLiteral("/same second.bin")
                         : existedBefore ? QStringLiteral("/edited.bin")
                                         : QStringLiteral("/appears.bin");
    FilesAccess files;
    if (existedBefore) {
        QVERIFY(TestFiles::write(path(name), "synchronised"));
        TreeItem row;
        row.setPath(name);
        row.setSha1(TestFiles::sha1Hex("synchronised"));
        // 12 is the length of "synchronised"; with the file's real time the row matches the file
        // exactly.
        row.setSize(12);
        row.setMtime(FileModificationTime::seconds(path(name)));
        row.setRevision(1);
        files.insertTreeItem(row);
    }
    // 300000 bytes with a different letter per row, so each row's content has its own SHA-1.
    const QByteArray remote(300000, sameSizeAndTime ? 's' : existedBefore ? 'e' : 'a');
    ServerFileMonitor monitor;
    TreeItem server;
    QVERIFY(serviceHolds(name, remote, monitor, &server));
    Syncer syncer(&monitor);
    // Only the second limit is set, at 60000, to keep the download slow enough for the edit to
    // land during it.
    syncer.setBandwidth(-1, 60000);
    QVERIFY(QDir().mkpath(SyncPaths::instance()->cachePath()));
    const TestThread worker(&syncer, [&syncer] { syncer.cancel(); });
    QSignalSpy completed(&syncer, &Syncer::processCompleted);
    syncer.process(name);

    const QString partial = path("/.kelvo.cache/") + server.sha1();
    QElapsedTimer waited;
    waited.start();
    // Polls every 20 ms, up to 30 s, until the partial exists, meaning the download is under way.
    while (!QFileInfo::exists(partial) && waited.elapsed() < 30000)
        QTest::qWait(20);
    QVERIFY(QFileInfo::exists(partial));
    // "SYNCHRONISED" has the same 12 bytes as "synchronised", so with the time kept the edit
    // matches the row's size and time.
    const QByteArray edit = sameSizeAndTime ? QByteArray("SYNCHRONISED") : QByteArray("edit made during the download");
    if (sameSizeAndTime)
        QVERIFY(TestFiles::overwriteKeepingTime(path(name), edit));
    else
        QVERIFY(TestFiles::write(path(name), edit));
    QVERIFY(completed.wait(60000));
    // The task fails rather than overwrite, and the file still holds the edit.
    QCOMPARE(completed.first().at(2).value<SyncProcessState>(), kProcessFailed);
    QCOMPARE(TestFiles::read(path(name)), edit);
    // The content is kept for the next attempt.
    QCOMPARE(QFileInfo(partial).size(), qint64(remote.size()));
    TreeItem row;
    // A row exists only where one was made before, and its SHA-1 is still the synced content's.
    QCOMPARE(files.getTreeItem(name, row), existedBefore);
    if (existedBefore)
        QCOMPARE(row.sha1(), TestFiles::sha1Hex("synchronised"));
}

void tst_SyncManager::burstOfEventsGivesOneTreeRequest()
{
    // The manager's own monitor would answer the same events; only one monitor listens here.
    m_manager->stopSync();
    // Destroys the shared manager, so no case after this one can use it.
    m_manager.reset();
    ServerFileMonitor monitor;
    // The monitor's quiet time is the product default; the test delays were set only on the
    // manager.
    QCOMPARE(monitor.delayInterval(), ServerFileMonitor::kDelayMs);
    QSignalSpy trees(KelvoClient::instance(), &KelvoClient::fileTreeReceived);
    QSignalSpy reported(&monitor, &ServerFileMonitor::serverFileAction);
    monitor.start();
    // Starting asks for the tree once; that request and any report it caused are cleared before
    // the burst.
    QVERIFY(trees.wait(10000));
    trees.clear();
    reported.clear();

    // Five changes by another computer, each inside the quiet time of the one
    // before, the burst as a whole longer than one quiet time.
    QStringList made;
    for (int i = 0; i < 5; ++i) {
        if (i > 0)
            QTest::qWait(ServerFileMonitor::kDelayMs * 3 / 10);
        const QByteArray folder = "/burst " + QByteArray::number(i);
        QCOMPARE(m_api.operate(ApiTestClient::object(folder, true)).error(), FileOperationResult::SUCCESS);
        made << QString::fromUtf8(folder);
    }
    // Just short of one quiet time after the last change no request has gone out, though the burst
    // began 1.2D earlier, so each change restarted the wait.
    QTest::qWait(ServerFileMonitor::kDelayMs - 500);
    QCOMPARE(trees.size(), 0);
    QTest::qWait(ServerFileMonitor::kDelayMs * 2);
    // After a further 2D exactly one tree request and one report have come, covering all five
    // folders.
    QCOMPARE(trees.size(), 1);
    QCOMPARE(reported.size(), 1);
    QStringList paths = reported.first().at(0).value<QList<QString>>();
    // The order of reported paths is not fixed; sorted, they match made, already in order from
    // "/burst 0" to "/burst 4".
    paths.sort();
    QCOMPARE(paths, made);
}

QTEST_GUILESS_MAIN(tst_SyncManager)
#include "tst_SyncManager.moc"
