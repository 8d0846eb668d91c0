#include "EngineProcess.h"
#include "ServerProcess.h"
#include "ServiceGate.h"
#include "TestFiles.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <csignal>

namespace {

const QString kUser = QStringLiteral("gate0001");
const QByteArray kPassword = "gate-password";
// Shortened ping and watchdog, so a silent service is noticed within a test's patience.
const QString kHeartbeat = QStringLiteral("300,1500");
// Long enough for the watchdog and for attempts that meet the stall as well.
constexpr int kStallMs = 12000;
constexpr int kBackWithinMs = 10000;
constexpr int kWatchedMs = 10000;

} // namespace

// kelvo-engine against the real service behind a gate: a service that
// stalls never holds up the engine (a stop still ends it at once) and it
// is ready again soon after the service answers; a service that closes
// every connection at once, or whose certificate is not trusted, is tried
// once per reconnection period, not in a loop.
class tst_EngineConnection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stalledService_data();
    void stalledService();
    void attemptsPaced_data();
    void attemptsPaced();

private:
    ServerProcess m_server;
};

void tst_EngineConnection::initTestCase()
{
    QVERIFY(m_server.start());
    QCOMPARE(m_server.command({QStringLiteral("create-account"), kUser, QStringLiteral("gate@example.com")}, nullptr,
                              kPassword + '\n'),
             0);
}

void tst_EngineConnection::stalledService_data()
{
    QTest::addColumn<bool>("realService");
    QTest::addColumn<bool>("answersAgain");
    QTest::newRow("service answers again") << false << true;
    QTest::newRow("stopped while stalled") << false << false;
    // The service's own process stopped and continued, with the connections it finds waiting then.
    QTest::newRow("stopped service continues") << true << true;
}

void tst_EngineConnection::stalledService()
{
    QFETCH(bool, realService);
    QFETCH(bool, answersAgain);
    ServiceGate gate(m_server.apiPort());
    QVERIFY(gate.start());
    EngineProcess engine;
    if (!realService)
        engine.setApiPort(gate.port());
    engine.pointAt(m_server);
    engine.setEnvironment(QStringLiteral("KELVO_ENGINE_TEST_HEARTBEAT"), kHeartbeat);
    QVERIFY(engine.start(kUser, kPassword));
    QVERIFY(engine.waitReady());

    const pid_t service = pid_t(m_server.process().processId());
    // Whatever happens below, the service runs on for the cases after this one.
    const auto resume = qScopeGuard([&] {
        if (realService)
            ::kill(service, SIGCONT);
    });
    if (realService)
        QCOMPARE(::kill(service, SIGSTOP), 0);
    else
        gate.setMode(ServiceGate::Mode::Stall);
    QTest::qWait(kStallMs);
    QVERIFY(engine.isRunning());
    QElapsedTimer clock;
    clock.start();
    if (answersAgain) {
        if (realService)
            QCOMPARE(::kill(service, SIGCONT), 0);
        else
            gate.setMode(ServiceGate::Mode::Pass);
        QVERIFY2(engine.waitReady(kBackWithinMs), qPrintable(engine.diagnostics().right(2000)));
        QCOMPARE(engine.stop(), 0);
    } else {
        QCOMPARE(engine.stop(5000), 0);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    }
}

void tst_EngineConnection::attemptsPaced_data()
{
    QTest::addColumn<bool>("closesAtOnce");
    QTest::newRow("service closes at once") << true;
    QTest::newRow("certificate not trusted") << false;
}

void tst_EngineConnection::attemptsPaced()
{
    QFETCH(bool, closesAtOnce);
    ServiceGate gate(m_server.apiPort(), closesAtOnce ? ServiceGate::Mode::CloseAtOnce : ServiceGate::Mode::Pass);
    QVERIFY(gate.start());
    EngineProcess engine;
    engine.setApiPort(gate.port());
    engine.pointAt(m_server);
    if (!closesAtOnce) {
        // Without the service's authority only the system's are trusted, which never issued its certificate.
        QString ini = QString::fromUtf8(TestFiles::read(engine.configFile()));
        ini.replace(QRegularExpression(QStringLiteral("ca_file=[^\n]*")),
                    QStringLiteral("ca_file=%1/none.pem").arg(engine.homeFolder()));
        QVERIFY(TestFiles::write(engine.configFile(), ini.toUtf8()));
    }
    QVERIFY(engine.start(kUser, kPassword));
    QTest::qWait(kWatchedMs);
    QVERIFY(engine.isRunning());
    // One attempt per reconnection period, and it keeps trying.
    QVERIFY2(gate.accepted() >= 2 && gate.accepted() <= 3, qPrintable(QString::number(gate.accepted())));
    QVERIFY(engine.lines().isEmpty());
    QCOMPARE(engine.stop(), 0);
}

QTEST_GUILESS_MAIN(tst_EngineConnection)
#include "tst_EngineConnection.moc"
