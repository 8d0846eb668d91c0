// One running client per program file and user: a second copy sees the
// first whatever the session's runtime folder, waits for one that is
// ending, and takes over from a killed one or a leftover lock, whatever
// host the lock names.
#include "QtSingleApplication.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>

#include <csignal>
#include <iostream>
#include <string>

namespace {

// A copy of the application as the tests start it:
//   hold  — reports, then stays until its standard input closes;
//   end   — reports, says it is ending, then stays until its standard
//           input closes;
//   check — reports and exits.
int runInstance(int argc, char **argv, const QString &mode)
{
    QtSingleApplication app(argc, argv);
    std::cout << "running=" << (app.isRunning() ? 1 : 0) << std::endl;
    if (mode == QLatin1String("end")) {
        app.endInstance();
        std::cout << "ending" << std::endl;
    }
    if (mode != QLatin1String("check")) {
        std::string line;
        std::getline(std::cin, line);
    }
    return 0;
}

class Instance
{
public:
    explicit Instance(const QString &mode, const QString &program = QCoreApplication::applicationFilePath(),
                      const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(environment);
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

// This environment with the session's runtime folder as the row names it:
// "inherited" as the test has it, "none" without one, else a private folder
// of that name below the given one.
QProcessEnvironment withRuntimeFolder(const QString &runtime, const QTemporaryDir &folders)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (runtime == QLatin1String("none")) {
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    } else if (runtime != QLatin1String("inherited")) {
        const QString folder = folders.filePath(runtime);
        QDir().mkpath(folder);
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder);
    }
    return environment;
}

qint64 idOfAnEndedProcess()
{
    QProcess ended;
    ended.start(QStringLiteral("/bin/sleep"), {QStringLiteral("0.1")});
    ended.waitForStarted(5000);
    const qint64 id = ended.processId();
    ended.waitForFinished(5000);
    return id;
}

} // namespace

class tst_SingleApplication : public QObject
{
    Q_OBJECT

private slots:
    void secondCopySeesTheFirst_data();
    void secondCopySeesTheFirst();
    void copyStartedWhileTheFirstEndsRuns();
    void copyAfterAKilledOneRuns();
    void leftoverLockIsTakenOver_data();
    void leftoverLockIsTakenOver();
    void listeningCopyWithoutTheLockCounts();
    void anotherProgramFileIsAnotherClient();
};

void tst_SingleApplication::secondCopySeesTheFirst_data()
{
    QTest::addColumn<QString>("firstRuntime");
    QTest::addColumn<QString>("secondRuntime");
    QTest::newRow("same environment") << "inherited" << "inherited";
    QTest::newRow("runtime folder only for the first") << "a" << "none";
    QTest::newRow("runtime folder only for the second") << "none" << "a";
    QTest::newRow("different runtime folders") << "a" << "b";
}

void tst_SingleApplication::secondCopySeesTheFirst()
{
    QFETCH(QString, firstRuntime);
    QFETCH(QString, secondRuntime);
    QTemporaryDir folders;
    QVERIFY(folders.isValid());
    const QString program = QCoreApplication::applicationFilePath();
    Instance first(QStringLiteral("hold"), program, withRuntimeFolder(firstRuntime, folders));
    QCOMPARE(first.line(), QByteArray("running=0"));
    Instance second(QStringLiteral("check"), program, withRuntimeFolder(secondRuntime, folders));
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
    QVERIFY(second.process().waitForStarted(10000));
    // It waits for the ending copy rather than run beside it or give way.
    QVERIFY(!second.process().waitForReadyRead(1000));
    QCOMPARE(second.process().state(), QProcess::Running);
    first.process().closeWriteChannel();
    QVERIFY(first.process().waitForFinished(10000));
    QCOMPARE(second.line(), QByteArray("running=0"));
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

void tst_SingleApplication::leftoverLockIsTakenOver_data()
{
    // What a lock file left by an ended copy may say: its process, its
    // program and its host, in the form the toolkit's own lock file writes.
    QTest::addColumn<QByteArray>("contents");
    const QByteArray gone = QByteArray::number(idOfAnEndedProcess());
    QTest::newRow("another host") << QByteArray(gone + "\nkelvo\nbuild-host-before-rename\n");
    QTest::newRow("this host") << QByteArray(gone + "\nkelvo\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("not a lock at all") << QByteArray("\x01\x02 garbage");
}

void tst_SingleApplication::leftoverLockIsTakenOver()
{
    QFETCH(QByteArray, contents);
    const QString lock = QtSingleApplication::lockPath(QtSingleApplication::idFor(QCoreApplication::applicationFilePath()));
    QVERIFY(!lock.isEmpty());
    QFile file(lock);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(contents), contents.size());
    file.close();
    Instance next(QStringLiteral("check"));
    QCOMPARE(next.line(), QByteArray("running=0"));
    QVERIFY(next.process().waitForFinished(10000));
    // And it is a lock as any other: a copy meets the one that took it over.
    Instance first(QStringLiteral("hold"));
    QCOMPARE(first.line(), QByteArray("running=0"));
    Instance second(QStringLiteral("check"));
    QCOMPARE(second.line(), QByteArray("running=1"));
}

void tst_SingleApplication::listeningCopyWithoutTheLockCounts()
{
    // A running copy of an earlier version: it listens, but its lock is not
    // the kernel's lock on the file.
    const QString socket = QtSingleApplication::socketPath(QtSingleApplication::idFor(QCoreApplication::applicationFilePath()));
    QVERIFY(!socket.isEmpty());
    QFile::remove(socket);
    QLocalServer earlier;
    QVERIFY(earlier.listen(socket));
    Instance next(QStringLiteral("check"));
    QCOMPARE(next.line(), QByteArray("running=1"));
    QVERIFY(next.process().waitForFinished(10000));
    earlier.close();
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
