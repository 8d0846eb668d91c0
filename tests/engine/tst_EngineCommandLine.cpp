/*
 * Runs the engine binary against a real server and checks the exit codes and the single output
 * line that scripts rely on. These are 2 with an "error bad arguments" line for a malformed
 * command line, 4 for an unusable folder and 3 for a refused login. One server process and one
 * account serve all the cases. Each case makes its own EngineProcess, which supplies the config
 * file, the folder and the server address.
 */
#include "EngineProcess.h"
#include "ServerProcess.h"
#include "TestFiles.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

// kelvo-engine's fixed command line and exit codes, as scripts see them.
class tst_EngineCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusesBadArguments_data();
    void refusesBadArguments();
    void unusableFolderEndsWithFour();
    void wrongPasswordEndsWithThree();

private:
    // Started once in initTestCase and shared by every case.
    ServerProcess m_server;
};

void tst_EngineCommandLine::initTestCase()
{
    QVERIFY(m_server.start());
    // Creates the bob0001 account the cases log in to; the text right-password given here is what
    // later cases pass as the right password.
    QCOMPARE(m_server.command({QStringLiteral("create-account"), QStringLiteral("bob0001"),
                               QStringLiteral("bob@example.com")},
                              nullptr, "right-password\n"),
             0);
}

void tst_EngineCommandLine::refusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("problem");
    // Placeholder for the config file path, which exists only once a case has an EngineProcess to
    // ask; the test swaps it in.
    const QString ini = QStringLiteral("@INI@");
    QTest::newRow("nothing") << QStringList() << "--config is required";
    QTest::newRow("no folder") << QStringList{"--config", ini, "--user", "bob0001"} << "--folder is required";
    QTest::newRow("no user") << QStringList{"--config", ini, "--folder", "/tmp/x"} << "--user is required";
    QTest::newRow("value missing") << QStringList{"--config", ini, "--folder", "/tmp/x", "--user"} << "--user needs a value";
    QTest::newRow("unknown option") << QStringList{"--config", ini, "--folder", "/tmp/x", "--user", "bob0001", "--fast"}
                                    << "unknown argument --fast";
    QTest::newRow("given twice") << QStringList{"--config", ini, "--config", ini, "--folder", "/tmp/x", "--user", "u"}
                                 << "--config given twice";
}

void tst_EngineCommandLine::refusesBadArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, problem);
    EngineProcess engine;
    engine.pointAt(m_server);
    arguments.replaceInStrings(QStringLiteral("@INI@"), engine.configFile());
    QProcess process;
    // Started directly with the row's arguments rather than through EngineProcess::start, so the
    // command line is exactly the one under test.
    process.start(QStringLiteral(KELVO_ENGINE_BINARY), arguments);
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 2);
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()),
             QStringLiteral("error bad arguments: %1\n").arg(problem));
}

void tst_EngineCommandLine::unusableFolderEndsWithFour()
{
    EngineProcess engine;
    // A plain file at the folder's path means the engine cannot use it as a folder.
    QVERIFY(TestFiles::write(engine.folder(), "a file, not a folder"));
    engine.pointAt(m_server);
    QVERIFY(engine.start(QStringLiteral("bob0001"), "right-password"));
    QCOMPARE(engine.waitForExit(20000), 4);
    QCOMPARE(engine.lines().size(), 1);
    QVERIFY(engine.lines().first().startsWith(QLatin1String("error folder unusable")));
}

void tst_EngineCommandLine::wrongPasswordEndsWithThree()
{
    EngineProcess engine;
    engine.pointAt(m_server);
    QVERIFY(engine.start(QStringLiteral("bob0001"), "wrong-password"));
    QCOMPARE(engine.waitForExit(30000), 3);
    QCOMPARE(engine.lines(), QStringList{QStringLiteral("error login refused")});
    // The password never shows in what the engine writes.
    QVERIFY(!engine.diagnostics().contains(QLatin1String("wrong-password")));
    // The right one gets in and is needed no more after that.
    QVERIFY(engine.start(QStringLiteral("bob0001"), "right-password"));
    QVERIFY(engine.waitReady());
    QCOMPARE(engine.stop(), 0);
    // Started without a password after one successful login, it still gets ready, and the folder
    // then exists as a directory.
    QVERIFY(engine.start(QStringLiteral("bob0001")));
    QVERIFY(engine.waitReady());
    QVERIFY(QFileInfo(engine.folder()).isDir());
    QCOMPARE(engine.stop(), 0);
}

QTEST_GUILESS_MAIN(tst_EngineCommandLine)
#include "tst_EngineCommandLine.moc"
