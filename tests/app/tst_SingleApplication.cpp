// One running client per program file and user: a second copy sees the
// first, waits for one that is ending, and takes over from a killed one.
#include "QtSingleApplication.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <iostream>
#include <string>

namespace {

// A copy of the application as the tests start it:
//   hold  — reports, then stays until its standard input closes;
//   end   — reports, says it is ending, stays a while, then exits;
//   check — reports and exits.
int runInstance(int argc, char **argv, const QString &mode)
{
    QtSingleApplication app(argc, argv);
    std::cout << "running=" << (app.isRunning() ? 1 : 0) << std::endl;
    if (mode == QLatin1String("hold")) {
        std::string line;
        std::getline(std::cin, line);
    } else if (mode == QLatin1String("end")) {
        app.endInstance();
        std::cout << "ending" << std::endl;
        QThread::msleep(1500);
    }
    return 0;
}

class Instance
{
public:
    explicit Instance(const QString &mode, const QString &program = QCoreApplication::applicationFilePath())
    {
        m_process.start(program, {QStringLiteral("--instance"), mode});
    }
    ~Instance()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    // Waits for the next line; empty when none came.
    QByteArray line()
    {
        while (!m_process.canReadLine() && m_process.waitForReadyRead(10000)) {
        }
        return m_process.readLine().trimmed();
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
};

} // namespace

class tst_SingleApplication : public QObject
{
    Q_OBJECT

private slots:
    void secondCopySeesTheFirst();
    void copyStartedWhileTheFirstEndsRuns();
    void copyAfterAKilledOneRuns();
    void anotherProgramFileIsAnotherClient();
};

void tst_SingleApplication::secondCopySeesTheFirst()
{
    Instance first(QStringLiteral("hold"));
    QCOMPARE(first.line(), QByteArray("running=0"));
    Instance second(QStringLiteral("check"));
    QCOMPARE(second.line(), QByteArray("running=1"));
    QVERIFY(second.process().waitForFinished(10000));
    QCOMPARE(first.process().state(), QProcess::Running);
}

void tst_SingleApplication::copyStartedWhileTheFirstEndsRuns()
{
    Instance first(QStringLiteral("end"));
    QCOMPARE(first.line(), QByteArray("running=0"));
    QCOMPARE(first.line(), QByteArray("ending"));
    // Started while the first still holds its lock, as after a refused login.
    Instance second(QStringLiteral("check"));
    QCOMPARE(second.line(), QByteArray("running=0"));
    // The lock it took was free only once the first had gone.
    QVERIFY(first.process().waitForFinished(0) || first.process().state() == QProcess::NotRunning);
}

void tst_SingleApplication::copyAfterAKilledOneRuns()
{
    Instance first(QStringLiteral("hold"));
    QCOMPARE(first.line(), QByteArray("running=0"));
    ::kill(pid_t(first.process().processId()), SIGKILL);
    QVERIFY(first.process().waitForFinished(5000));
    Instance second(QStringLiteral("check"));
    QCOMPARE(second.line(), QByteArray("running=0"));
}

void tst_SingleApplication::anotherProgramFileIsAnotherClient()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString copy = folder.filePath(QStringLiteral("kelvo-copy"));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    Instance first(QStringLiteral("hold"));
    QCOMPARE(first.line(), QByteArray("running=0"));
    Instance other(QStringLiteral("check"), copy);
    QCOMPARE(other.line(), QByteArray("running=0"));
}

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--instance") == 0)
            return runInstance(argc, argv, QString::fromLatin1(argv[i + 1]));
    }
    QCoreApplication app(argc, argv);
    tst_SingleApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_SingleApplication.moc"
