// The controller's connection as a user lives with it, in process against
// the real service behind a gate that the case switches: a service that
// stalls never holds up the windows and is back soon after it answers
// again, a service that refuses every connection is not hammered, and a
// service lost while the wizard ran is found again once it is done. Each
// case runs in a child process of its own, since the connection, the
// database and the engine live for the whole process.
#include "ApiTestClient.h"
#include "ChildScenario.h"
#include "ClientSettings.h"
#include "ConfigurationDialog.h"
#include "Kelvo.h"
#include "KelvoApplication.h"
#include "KelvoClient.h"
#include "MessageBoxDriver.h"
#include "Preferences.h"
#include "ServerProcess.h"
#include "ServiceGate.h"
#include "SyncManager.h"
#include "SystemTray.h"
#include "TestFiles.h"
#include "UrlCatcher.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

const QString kAccount = QStringLiteral("conn001");
const QByteArray kPassword = "secret-7";
// Shortened, so a silent service is noticed within a test's patience.
constexpr int kPingMs = 300;
constexpr int kWatchdogMs = 1500;
// How long the user may wait for the windows at any time.
constexpr int kLongestWaitMs = 1000;
// From the moment the service answers again.
constexpr int kBackWithinMs = 10000;
// The window in which the closes-at-once and untrusted scenarios count connections at the gate;
// attemptsPaced accepts two or three within it.
constexpr int kWatchedMs = 10000;

// qEnvironmentVariable yields an empty string for an unset variable, so a missing port turns into
// 0 through toUInt.
QString env(const char *name)
{
    return qEnvironmentVariable(name);
}

// The windows' loop as the user meets it: a tick every 50 ms, every fifth
// of which opens the tray's menu and closes it again; the longest time
// between two ticks is the longest the user waited.
class LoopProbe : public QObject
{
public:
    // The timer is parented to nothing but lives as a member, so ticks stop when the probe goes
    // out of scope at the end of the stall branch.
    explicit LoopProbe(SystemTray *tray)
        : m_tray(tray)
    {
        m_timer.setInterval(50);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // restart returns the time since the previous tick and starts counting again, so a
            // loop blocked for 800 ms leaves m_longest at about 800 instead of 50.
            m_longest = qMax(m_longest, m_sinceTick.restart());
            // Every fifth tick, about every 250 ms, the menu is popped up and hidden within the
            // same tick; only pops that actually became visible are counted.
            if (++m_ticks % 5 == 0) {
                m_tray->contextMenu()->popup(QPoint(20, 20));
                m_opened += m_tray->contextMenu()->isVisible() ? 1 : 0;
                m_tray->contextMenu()->hide();
            }
        });
    }
    // Must be called before longest() means anything, since m_sinceTick is not started until here.
    void start()
    {
        m_sinceTick.start();
        m_timer.start();
    }
    // Includes the time since the last tick, so a stall still under way when the result is read is
    // counted too.
    qint64 longest() const { return qMax(m_longest, m_sinceTick.elapsed()); }
    int opened() const { return m_opened; }

private:
    SystemTray *m_tray;
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_longest = 0;
    int m_ticks = 0;
    int m_opened = 0;
};

// Runs one scenario inside the child process: points the client at the gate through a written
// server ini, prepares preferences, starts the controller, then drives and reports the scenario
// from within the event loop.
int runChild(const QString &scenario, int argc, char **argv)
{
    KelvoApplication app(argc, argv);
    // The gate listens on its own port in front of the real API port; closes-at-once starts it
    // refusing, every other scenario starts it passing and may switch it later.
    ServiceGate gate(quint16(env("KELVO_TEST_API_PORT").toUInt()),
                     scenario == QLatin1String("closes-at-once") ? ServiceGate::Mode::CloseAtOnce
                                                                 : ServiceGate::Mode::Pass);
    // Exit code 2 marks a gate that could not start, apart from code 3 for the overall timeout.
    if (!gate.start())
        return 2;
    // Without the service's authority only the system's are trusted, which never issued its certificate.
    const QString ca = scenario == QLatin1String("untrusted") ? QDir::homePath() + QStringLiteral("/none.pem")
                                                              : env("KELVO_TEST_CA");
    // The api_port written here is the gate's, not the server's, while the data port goes straight
    // to the server.
    const QString ini = QDir::homePath() + QStringLiteral("/kelvoserver.ini");
    TestFiles::write(ini, QStringLiteral("[config]\nip=127.0.0.1\napi_port=%1\ndata_port=%2\nca_file=%3\n"
                                         "lan_port=0\nlan_broadcast=127.255.255.255\n")
                              .arg(gate.port())
                              .arg(env("KELVO_TEST_DATA_PORT"), ca)
                              .toUtf8());
    ClientSettings::setCurrent(ClientSettings::fromFile(ini));

    const QString root = QDir::homePath() + QStringLiteral("/Kelvo");
    // In the wizard scenario the token and shared folder are left unset; the poller below waits
    // for a ConfigurationDialog and fills them in itself.
    const bool wizard = scenario == QLatin1String("wizard-away");
    if (!wizard) {
        Preferences prefs;
        prefs.setAccountToken(env("KELVO_TEST_TOKEN"), env("KELVO_TEST_SECRET"));
        QDir().mkpath(root);
        prefs.setSharedFolderLocation(root);
    }

    UrlCatcher urls({QStringLiteral("file")});
    MessageBoxDriver boxes;
    Kelvo kelvo;
    KelvoClient *client = KelvoClient::instance();
    client->setHeartbeatIntervalsForTesting(kPingMs, kWatchdogMs);

    // The wizard: the service goes away while it shows, the user completes
    // it meanwhile, and the service comes back a little later.
    QTimer poller;
    bool wizardSeen = false;
    if (wizard) {
        poller.setInterval(50);
        // On the first tick that sees the dialog the gate is switched to refusing and nothing else
        // happens; later ticks complete the dialog only once the client reports it is no longer
        // connected, so the loss really happens while the wizard shows.
        QObject::connect(&poller, &QTimer::timeout, [&] {
            auto *dialog = qobject_cast<ConfigurationDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            if (!wizardSeen) {
                wizardSeen = true;
                gate.setMode(ServiceGate::Mode::CloseAtOnce);
                return;
            }
            if (client->isConnected())
                return;
            QDir().mkpath(root);
            Preferences().setSharedFolderLocation(root);
            Preferences().setAccountToken(env("KELVO_TEST_TOKEN"), env("KELVO_TEST_SECRET"));
            dialog->accept();
            // The gate is captured by reference; it lives until app.exec returns. After accept the
            // dialog is no longer the active modal widget, so later ticks return early and this is
            // scheduled once.
            QTimer::singleShot(2000, [&] { gate.setMode(ServiceGate::Mode::Pass); });
        });
        poller.start();
    }
    // Deferred so that Kelvo::start runs inside the event loop rather than before exec.
    QTimer::singleShot(0, &kelvo, &Kelvo::start);

    // The whole scenario runs as one callback inside the loop; qWait and qWaitFor keep processing
    // events, so the controller and the probe keep running while it waits.
    QTimer::singleShot(0, [&] {
        if (scenario == QLatin1String("closes-at-once") || scenario == QLatin1String("untrusted")) {
            // Only connections the gate accepted during the window are counted and reported.
            QTest::qWait(kWatchedMs);
            ChildScenario::report(QStringLiteral("attempts"), QString::number(gate.accepted()));
            ChildScenario::report(QStringLiteral("loggedIn"), client->isLoggedIn());
            kelvo.onExitRequested();
            return;
        }
        const bool loggedIn = QTest::qWaitFor([&] { return client->isLoggedIn(); }, 30000);
        ChildScenario::report(QStringLiteral("loggedIn"), loggedIn);
        if (scenario == QLatin1String("stall") && loggedIn) {
            LoopProbe probe(kelvo.tray());
            probe.start();
            QElapsedTimer stalled;
            stalled.start();
            gate.setMode(ServiceGate::Mode::Stall);
            // With kWatchdogMs at 1500 the loss is expected within seconds; ten are allowed.
            ChildScenario::report(QStringLiteral("noticed"), QTest::qWaitFor([&] { return !client->isLoggedIn(); }, 10000));
            // Long enough for attempts that meet the stall as well.
            QTest::qWait(int(qMax<qint64>(0, 12000 - stalled.elapsed())));
            gate.setMode(ServiceGate::Mode::Pass);
            QElapsedTimer answering;
            answering.start();
            // Waits up to 20 s, but reports "bound" only within kBackWithinMs; otherwise the
            // measured milliseconds are reported so a failure shows the number.
            const bool back = QTest::qWaitFor([&] { return client->isLoggedIn(); }, 20000);
            ChildScenario::report(QStringLiteral("backWithin"),
                                  back && answering.elapsed() <= kBackWithinMs ? QStringLiteral("bound")
                                                                              : QString::number(answering.elapsed()));
            ChildScenario::report(QStringLiteral("longestWait"), probe.longest() <= kLongestWaitMs
                                                                     ? QStringLiteral("bound")
                                                                     : QString::number(probe.longest()));
            ChildScenario::report(QStringLiteral("menuOpened"), probe.opened() > 0);
        }
        if (wizard && loggedIn) {
            // Syncing runs: a new file reaches the service.
            bool synced = false;
            QObject::connect(kelvo.syncManager(), &SyncManager::taskCompleted,
                             [&](QString path, RealSyncAction, SyncProcessState state) {
                                 // Sticky: once the file's task completed as done, later
                                 // completions for other paths cannot clear it.
                                 synced = synced || (path == QLatin1String("/after-wizard.txt") && state == kProcessDone);
                             });
            TestFiles::write(root + QStringLiteral("/after-wizard.txt"), "after the wizard");
            ChildScenario::report(QStringLiteral("synced"), QTest::qWaitFor([&] { return synced; }, 20000));
        }
        // Reported in every scenario that reaches this point; it stays false outside the wizard
        // scenario.
        ChildScenario::report(QStringLiteral("wizardSeen"), wizardSeen);
        kelvo.onExitRequested();
    });

    // Exit code 3 after 90 s ends a child that never reached onExitRequested, below the 120 s the
    // parent allows in runCase.
    QTimer::singleShot(90000, [] { QCoreApplication::exit(3); });
    return app.exec();
}

} // namespace

// The parent side: starts one real server for all cases, obtains an account token once, and runs
// each scenario in a child with its own home and data folders.
class tst_KelvoConnection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stalledServiceNeverHoldsTheWindows();
    void attemptsPaced_data();
    void attemptsPaced();
    void serviceLostDuringTheWizard();

private:
    ChildScenario::Result runCase(const QString &scenario);

    // Holds one numbered subfolder per case, so no child sees another's preferences, database or
    // shared folder.
    QTemporaryDir m_files;
    int m_cases = 0;
    ServerProcess m_server;
    QString m_token;
    QString m_secret;
};

// current_version is set to the client's own version before starting the server; the password is
// fed to create-account on standard input, followed by a newline.
void tst_KelvoConnection::initTestCase()
{
    QVERIFY(m_files.isValid());
    m_server.setConfig({QStringLiteral("current_version=%1").arg(Kelvo::kClientVersion)});
    QVERIFY(m_server.start());
    QCOMPARE(m_server.command({QStringLiteral("create-account"), kAccount, QStringLiteral("conn@example.com")},
                              nullptr, kPassword + '\n'),
             0);
    ApiTestClient api;
    QVERIFY(api.connectTo(m_server.apiPort(), m_server.caPem()));
    const AccountTokenResponse token = api.tokenFor(kAccount.toUtf8(), kPassword, "connection-test");
    QCOMPARE(token.error(), AccountTokenResponse::SUCCESS);
    // Token and secret are handed to every child through KELVO_TEST_TOKEN and KELVO_TEST_SECRET.
    m_token = QString::fromStdString(token.token().token());
    m_secret = QString::fromStdString(token.token().secret());
}

ChildScenario::Result tst_KelvoConnection::runCase(const QString &scenario)
{
    // The pre-increment numbers cases from 1, so the first case uses the folder "1".
    const QString base = m_files.filePath(QString::number(++m_cases));
    QDir().mkpath(base + QStringLiteral("/home"));
    // HOME and the XDG folders are redirected so the child's QDir::homePath and settings fall
    // under this case's folder; the child is given 120 s.
    return ChildScenario::run(scenario,
                              {{QStringLiteral("HOME"), base + QStringLiteral("/home")},
                               {QStringLiteral("XDG_DATA_HOME"), base + QStringLiteral("/data")},
                               {QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config")},
                               {QStringLiteral("KELVO_PLATFORM_ROOT"), base + QStringLiteral("/platform")},
                               {QStringLiteral("KELVO_TEST_API_PORT"), QString::number(m_server.apiPort())},
                               {QStringLiteral("KELVO_TEST_DATA_PORT"), QString::number(m_server.dataPort())},
                               {QStringLiteral("KELVO_TEST_CA"), m_server.dataFolder() + QStringLiteral("/ca.pem")},
                               {QStringLiteral("KELVO_TEST_TOKEN"), m_token},
                               {QStringLiteral("KELVO_TEST_SECRET"), m_secret}},
                              120000);
}

void tst_KelvoConnection::stalledServiceNeverHoldsTheWindows()
{
    const ChildScenario::Result result = runCase(QStringLiteral("stall"));
    // On an unfinished child the last 2000 characters of its diagnostics become the failure
    // message.
    QVERIFY2(result.finished, qPrintable(result.diagnostics.right(2000)));
    // Values come back as text, so booleans are compared against "true" and "false".
    QCOMPARE(result.values.value(QStringLiteral("loggedIn")), QStringLiteral("true"));
    QCOMPARE(result.values.value(QStringLiteral("noticed")), QStringLiteral("true"));
    QCOMPARE(result.values.value(QStringLiteral("longestWait")), QStringLiteral("bound"));
    QCOMPARE(result.values.value(QStringLiteral("menuOpened")), QStringLiteral("true"));
    QCOMPARE(result.values.value(QStringLiteral("backWithin")), QStringLiteral("bound"));
}

void tst_KelvoConnection::attemptsPaced_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::newRow("service closes at once") << QStringLiteral("closes-at-once");
    QTest::newRow("certificate not trusted") << QStringLiteral("untrusted");
}

void tst_KelvoConnection::attemptsPaced()
{
    QFETCH(QString, scenario);
    const ChildScenario::Result result = runCase(scenario);
    QVERIFY2(result.finished, qPrintable(result.diagnostics.right(2000)));
    QCOMPARE(result.values.value(QStringLiteral("loggedIn")), QStringLiteral("false"));
    // One attempt per reconnection period, and it keeps trying.
    const int attempts = result.values.value(QStringLiteral("attempts")).toInt();
    // With a 10 s window, two or three accepted connections show the client retries without
    // reconnecting on every refusal.
    QVERIFY2(attempts >= 2 && attempts <= 3, qPrintable(QString::number(attempts)));
}

void tst_KelvoConnection::serviceLostDuringTheWizard()
{
    const ChildScenario::Result result = runCase(QStringLiteral("wizard-away"));
    QVERIFY2(result.finished, qPrintable(result.diagnostics.right(2000)));
    QCOMPARE(result.values.value(QStringLiteral("wizardSeen")), QStringLiteral("true"));
    QCOMPARE(result.values.value(QStringLiteral("loggedIn")), QStringLiteral("true"));
    QCOMPARE(result.values.value(QStringLiteral("synced")), QStringLiteral("true"));
}

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // A requested scenario turns this process into a child and skips the test runner entirely;
    // otherwise a QCoreApplication is enough for the parent, which only launches children and
    // compares their reports.
    if (const QString scenario = ChildScenario::requested(arguments); !scenario.isEmpty())
        return runChild(scenario, argc, argv);
    QCoreApplication app(argc, argv);
    tst_KelvoConnection test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_KelvoConnection.moc"
