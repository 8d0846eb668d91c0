/*
 * Exercises the layer that offers Win32 process-start calls on a POSIX system: command-line
 * splitting, WinExec and ShellExecuteW with their error codes, the runas form that drops root to
 * another account, and the variable that names the program behind EXPLORER.EXE. The program
 * started is a shell script from writeRecorder, which writes its effective uid and each argument
 * it received into a file beside itself. waitForRecord polls for that file, so each start is
 * judged by what the child actually got. Tests that drop privileges need root and skip otherwise,
 * and they set and clear the environment variables the layer reads around each call.
 */
#include "ShellExecute.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes a script that records who ran it and with what, beside itself.
QString writeRecorder(const QString &folder)
{
    // The record lands in the script's own folder, so each test points the script at its own
    // temporary folder and reads the record back from there.
    const QString path = folder + QStringLiteral("/recorder");
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return {};
    // The record is built in out.tmp and only then renamed to out, so waitForRecord, which waits
    // just for out to exist, never reads a half-written record. Each argument is bracketed so
    // blanks stay visible: the arguments one and "two words" record as [one] and [two words].
    script.write("#!/bin/sh\nd=$(dirname \"$0\")\n{ id -u; for a in \"$@\"; do echo \"[$a]\"; done; } > \"$d/out.tmp\"\n"
                 "mv \"$d/out.tmp\" \"$d/out\"\n");
    script.close();
    // Group and others get read and execute so an account that root drops to can still run the
    // script.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    return path;
}

QStringList waitForRecord(const QString &folder)
{
    QFile out(folder + QStringLiteral("/out"));
    // Polls every 20 ms for up to 10 seconds; on timeout the open below fails and an empty list
    // comes back, which fails the caller's comparison.
    QDeadlineTimer deadline(10000);
    while (!out.exists() && !deadline.hasExpired())
        QThread::msleep(20);
    if (!out.open(QIODevice::ReadOnly))
        return {};
    // Empty lines are skipped, so the list holds the uid line followed by one entry per argument.
    return QString::fromLocal8Bit(out.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

class tst_ShellExecute : public QObject
{
    Q_OBJECT

private slots:
    void splitsLikeWindows_data();
    void splitsLikeWindows();
    void winExecStartsWithArguments();
    void missingProgramsAreReported_data();
    void missingProgramsAreReported();
    void runAsBasicUserDropsRoot();
    void runAsWithNobodyToDropToStartsNothing();
    void explorerIsTheConfiguredProgram();
};

void tst_ShellExecute::splitsLikeWindows_data()
{
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("plain") << "prog a b" << QStringList{"prog", "a", "b"};
    QTest::newRow("quoted program with blanks") << "\"/a b/prog\" x" << QStringList{"/a b/prog", "x"};
    QTest::newRow("quoted argument") << "p \"x y\" z" << QStringList{"p", "x y", "z"};
    QTest::newRow("escaped quote") << "p a\\\"b" << QStringList{"p", "a\"b"};
    QTest::newRow("backslashes before a quote") << "p \"a\\\\\" b" << QStringList{"p", "a\\", "b"};
    // Backslashes not followed by a quote stay as written, so a\\b keeps both.
    QTest::newRow("backslashes alone") << "p a\\\\b" << QStringList{"p", "a\\\\b"};
    QTest::newRow("runas command") << "runas /trustlevel:0x20000 \"C:\\Program Files\\k.exe\""
                                   << QStringList{"runas", "/trustlevel:0x20000", "C:\\Program Files\\k.exe"};
    // A line of only blanks yields no arguments at all, not one empty argument.
    QTest::newRow("blank only") << "   " << QStringList{};
}

void tst_ShellExecute::splitsLikeWindows()
{
    QFETCH(QString, commandLine);
    QFETCH(QStringList, arguments);
    QCOMPARE(ShellExecution::splitCommandLine(commandLine), arguments);
}

void tst_ShellExecute::winExecStartsWithArguments()
{
    QTemporaryDir folder;
    const QString recorder = writeRecorder(folder.path());
    // The program path is quoted so a blank in the temporary path cannot split it.
    const QByteArray command = "\"" + QFile::encodeName(recorder) + "\" one \"two words\"";
    // WinExec reports success with a value above 31; smaller values are error codes, as
    // missingProgramsAreReported checks.
    QVERIFY(WinExec(command.constData(), SW_HIDE) > 31);
    QCOMPARE(waitForRecord(folder.path()), (QStringList{QString::number(geteuid()), "[one]", "[two words]"}));

    // The first record is removed so the wait below sees only what the second start writes.
    QFile::remove(folder.path() + QStringLiteral("/out"));
    const std::u16string file = recorder.toStdU16String();
    // Parameters go as a separate string here; /S reaches the script unchanged as one argument.
    // ShellExecuteW counts success as a value above 32.
    const HINSTANCE result = ShellExecuteW(nullptr, u"open", file.c_str(), u"/S", nullptr, SW_HIDE);
    QVERIFY(reinterpret_cast<intptr_t>(result) > 32);
    QCOMPARE(waitForRecord(folder.path()), (QStringList{QString::number(geteuid()), "[/S]"}));
}

void tst_ShellExecute::missingProgramsAreReported_data()
{
    QTest::addColumn<QByteArray>("commandLine");
    QTest::addColumn<UINT>("result");
    QTest::newRow("no such file") << QByteArray("/nonexistent/prog") << UINT(ERROR_FILE_NOT_FOUND);
    // /dev/null exists but cannot be run, which is reported as access denied rather than not
    // found.
    QTest::newRow("not a program") << QByteArray("/dev/null") << UINT(ERROR_ACCESS_DENIED);
    // Only the trust level used in the other runas tests is accepted; another level is a parameter
    // error before anything starts.
    QTest::newRow("runas at another level") << QByteArray("runas /trustlevel:0x40000 \"/bin/true\"")
                                            << UINT(ERROR_INVALID_PARAMETER);
    // An empty command line counts as a missing file.
    QTest::newRow("empty") << QByteArray("") << UINT(ERROR_FILE_NOT_FOUND);
}

void tst_ShellExecute::missingProgramsAreReported()
{
    QFETCH(QByteArray, commandLine);
    QFETCH(UINT, result);
    QCOMPARE(WinExec(commandLine.constData(), SW_HIDE), result);
}

void tst_ShellExecute::runAsBasicUserDropsRoot()
{
    if (geteuid() != 0)
        QSKIP("dropping to the invoking user needs root");
    // The account is needed both as the drop target and for its uid, which the record must show
    // instead of 0.
    const passwd *nobody = getpwnam("nobody");
    QVERIFY(nobody);
    QTemporaryDir base;
    // The blank in the folder name checks that the quoted path in the runas command survives
    // splitting.
    const QString folder = base.path() + QStringLiteral("/with space");
    QVERIFY(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(base.path()).constData(), 0755);
    ::chmod(QFile::encodeName(folder).constData(), 0777);
    const QString recorder = writeRecorder(folder);
    // Names the account to drop to; it is cleared right after the call so later tests start
    // without it.
    qputenv("KELVO_INVOKING_USER", "nobody");
    const QByteArray command = "runas /trustlevel:0x20000 \"" + QFile::encodeName(recorder) + "\"";
    const UINT result = WinExec(command.constData(), SW_HIDE);
    qunsetenv("KELVO_INVOKING_USER");
    QVERIFY2(result > 31, qPrintable(QString::number(result)));
    QCOMPARE(waitForRecord(folder), QStringList{QString::number(nobody->pw_uid)});
}

void tst_ShellExecute::runAsWithNobodyToDropToStartsNothing()
{
    if (geteuid() != 0)
        QSKIP("only root has rights to drop");
    // With all three variables gone there is no one to drop to, so the layer must refuse rather
    // than run the program as root.
    for (const char *variable : {"SUDO_UID", "PKEXEC_UID", "KELVO_INVOKING_USER"})
        qunsetenv(variable);
    QTemporaryDir folder;
    const QString recorder = writeRecorder(folder.path());
    const QByteArray command = "runas /trustlevel:0x20000 \"" + QFile::encodeName(recorder) + "\"";
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("runas: \"%1\" not started: no user to run it as").arg(recorder)));
    QCOMPARE(WinExec(command.constData(), SW_HIDE), UINT(ERROR_ACCESS_DENIED));
    // Checked at once without waiting: on refusal nothing was started that could write the record
    // later.
    QVERIFY(!QFile::exists(folder.path() + QStringLiteral("/out")));
}

void tst_ShellExecute::explorerIsTheConfiguredProgram()
{
    QTemporaryDir folder;
    qunsetenv(ShellExecution::kExplorerEnvironmentVariable);
    // With the variable unset the bare name resolves to nothing and is reported as not found.
    QCOMPARE(WinExec("EXPLORER.EXE", SW_SHOW), UINT(ERROR_FILE_NOT_FOUND));
    qputenv(ShellExecution::kExplorerEnvironmentVariable, QFile::encodeName(writeRecorder(folder.path())));
    QVERIFY(WinExec("EXPLORER.EXE", SW_SHOW) > 31);
    // Clearing the variable before waiting does not matter, since WinExec has already started the
    // recorder.
    qunsetenv(ShellExecution::kExplorerEnvironmentVariable);
    QCOMPARE(waitForRecord(folder.path()), QStringList{QString::number(geteuid())});
}

QTEST_GUILESS_MAIN(tst_ShellExecute)
#include "tst_ShellExecute.moc"
