/*
 * Tests Windows-named process calls, such as CreateToolhelp32Snapshot, OpenProcess and
 * TerminateProcess, as they answer for POSIX processes this test starts. Each run picks a scope
 * string and puts it in the environment variable ProcessControl names; children started with that
 * value are visible, and others are not. start records every child so that cleanup can kill it
 * after each test, and it waits until a scoped child appears in the snapshot before returning.
 * Rows that switch users need root and the account nobody, and they are skipped without them.
 */
#include "ProcessControl.h"

#include "OtherUser.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QThread>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Children sleep far longer than any test takes, so they are still running when checked and end
// only through cleanup.
constexpr int kChildSeconds = 30;

QList<DWORD> snapshotPids(QStringList *names = nullptr)
{
    // Lists the process ids of one snapshot in its order, and fills names, when given, with each
    // executable name at the same index. A failed snapshot gives an empty list.
    QList<DWORD> pids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return pids;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        pids.append(entry.th32ProcessID);
        if (names)
            names->append(QString::fromUtf16(entry.szExeFile));
    }
    CloseHandle(snapshot);
    return pids;
}

} // namespace

class tst_ProcessControl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void snapshotSeesOnlyTheScope();
    void programNames_data();
    void programNames();
    void modulesStartWithTheProgram();
    void terminationOfAStaleHandleTouchesNothing();
    void anEndedProcessIsGoneBeforeItIsCollected();
    void otherUsersProcessesAreClosedToUnprivilegedCallers();

private:
    QProcess *start(const QString &program, const QStringList &arguments, const QByteArray &scope);
    QString copyOf(const QString &source, const QString &name);

    QTemporaryDir m_folder;
    // Built from the test's pid and a random number, so runs at the same time pick different
    // scopes.
    QByteArray m_scope;
    // Owned here; cleanup kills, waits for and deletes each one.
    QList<QProcess *> m_children;
};

void tst_ProcessControl::initTestCase()
{
    m_scope = "platform-test-" + QByteArray::number(getpid()) + '-'
        + QByteArray::number(QRandomGenerator::global()->generate());
    // Set only after this process started, which the snapshot test relies on: a process is judged
    // by the environment it started with.
    qputenv(ProcessControl::kScopeEnvironmentVariable, m_scope);
}

void tst_ProcessControl::cleanup()
{
    // Runs after every test function, so no child carries over into the next test.
    for (QProcess *child : std::as_const(m_children)) {
        child->kill();
        child->waitForFinished(5000);
        delete child;
    }
    m_children.clear();
}

QProcess *tst_ProcessControl::start(const QString &program, const QStringList &arguments, const QByteArray &scope)
{
    auto *child = new QProcess;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The scope goes into the child's own environment, which is what decides membership. A child
    // given another scope is returned at once, since it would never appear.
    environment.insert(QString::fromLatin1(ProcessControl::kScopeEnvironmentVariable), QString::fromLatin1(scope));
    child->setProcessEnvironment(environment);
    child->start(program, arguments);
    child->waitForStarted(5000);
    m_children.append(child);
    // Its scope shows once the new program has replaced the forked copy.
    if (scope == m_scope) {
        QDeadlineTimer deadline(5000);
        // Polls every 10 ms for up to 5 s. If the deadline passes, the child is returned anyway
        // and the caller's checks fail.
        while (!snapshotPids().contains(DWORD(child->processId())) && !deadline.hasExpired())
            QThread::msleep(10);
    }
    return child;
}

QString tst_ProcessControl::copyOf(const QString &source, const QString &name)
{
    const QString path = m_folder.path() + QLatin1Char('/') + name;
    // Copies a program under a new name so that the process runs as that name. An existing copy is
    // removed first because QFile::copy does not overwrite.
    QFile::remove(path);
    QFile::copy(source, path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                    | QFile::ExeOther);
    return path;
}

void tst_ProcessControl::snapshotSeesOnlyTheScope()
{
    QProcess *inside = start(QStringLiteral("/bin/sleep"), {QString::number(kChildSeconds)}, m_scope);
    QProcess *outside = start(QStringLiteral("/bin/sleep"), {QString::number(kChildSeconds)}, m_scope + "-other");
    QTRY_VERIFY(snapshotPids().contains(DWORD(inside->processId())));
    QVERIFY(!snapshotPids().contains(DWORD(outside->processId())));
    // The environment a process started with decides, so this one, which set the scope later, is outside.
    QVERIFY(!snapshotPids().contains(GetCurrentProcessId()));
    // A pid outside the scope is treated as not existing: the error is ERROR_INVALID_PARAMETER,
    // not access denied.
    QCOMPARE(OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(outside->processId())), HANDLE(nullptr));
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

void tst_ProcessControl::programNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("script");
    // The long name checks that the whole file name comes back, not a shortened one. The script
    // row expects the script's own name, not its interpreter's.
    QTest::newRow("program") << QStringLiteral("kelvo.exe") << false;
    QTest::newRow("name longer than the kernel keeps") << QStringLiteral("a-very-long-program-name.exe") << false;
    QTest::newRow("script") << QStringLiteral("explorer.exe") << true;
}

void tst_ProcessControl::programNames()
{
    QFETCH(QString, name);
    QFETCH(bool, script);
    QString program;
    if (script) {
        program = m_folder.path() + QLatin1Char('/') + name;
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The script blocks in read on its still-open standard input, so it keeps running without
        // an argument.
        file.write("#!/bin/sh\nread line\n");
        file.close();
        QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
    } else {
        program = copyOf(QStringLiteral("/bin/sleep"), name);
    }
    QProcess *child = start(program, script ? QStringList() : QStringList{QString::number(kChildSeconds)}, m_scope);
    QTRY_COMPARE(ProcessControl::programName(static_cast<pid_t>(child->processId())), name);
    QStringList names;
    const QList<DWORD> pids = snapshotPids(&names);
    // If the pid is missing, indexOf gives -1 and value returns an empty string, so the row fails
    // by comparison rather than by indexing out of range.
    QCOMPARE(names.value(static_cast<int>(pids.indexOf(DWORD(child->processId())))), name);
}

void tst_ProcessControl::modulesStartWithTheProgram()
{
    const QString program = copyOf(QStringLiteral("/bin/sleep"), QStringLiteral("holder"));
    QProcess *child = start(program, {QString::number(kChildSeconds)}, m_scope);
    QTest::qWait(100);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, DWORD(child->processId()));
    QVERIFY(process);
    // Room for only two handles, while needed still reports the byte size of the whole list.
    HMODULE modules[2];
    DWORD needed = 0;
    QVERIFY(EnumProcessModules(process, modules, sizeof modules, &needed));
    // The program and at least the C library.
    QVERIFY(needed >= 2 * sizeof(HMODULE));
    WCHAR name[MAX_PATH];
    QVERIFY(GetModuleFileNameExW(process, modules[0], name, MAX_PATH) > 0);
    QCOMPARE(QString::fromUtf16(name), program);
    WCHAR small[4];
    // A buffer of 4 holds three characters and the terminator, and the call returns the 3
    // characters copied.
    QCOMPARE(GetModuleFileNameExW(process, modules[0], small, 4), DWORD(3));
    QCOMPARE(QString::fromUtf16(small), program.left(3));
    // Without the right to read the process there is no list.
    HANDLE terminateOnly = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(child->processId()));
    QVERIFY(!EnumProcessModules(terminateOnly, modules, sizeof modules, &needed));
    QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    CloseHandle(terminateOnly);
    CloseHandle(process);
}

void tst_ProcessControl::terminationOfAStaleHandleTouchesNothing()
{
    QProcess *child = start(QStringLiteral("/bin/sleep"), {QString::number(kChildSeconds)}, m_scope);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(child->processId()));
    QVERIFY(process);
    QVERIFY(TerminateProcess(process, 0));
    QVERIFY(child->waitForFinished(5000));
    // TerminateProcess ends the child as a signal would, which QProcess reports as CrashExit.
    QCOMPARE(child->exitStatus(), QProcess::CrashExit);
    // The process is gone; its number names nothing this handle may end.
    QVERIFY(!TerminateProcess(process, 0));
    CloseHandle(process);
    QProcess *other = start(QStringLiteral("/bin/sleep"), {QString::number(kChildSeconds)}, m_scope);
    // The second child checks the access mask: a handle opened only to query may not end the
    // process, and the process keeps running.
    HANDLE queryOnly = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, DWORD(other->processId()));
    QVERIFY(queryOnly);
    QVERIFY(!TerminateProcess(queryOnly, 0));
    QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    QCOMPARE(other->state(), QProcess::Running);
    CloseHandle(queryOnly);
}

void tst_ProcessControl::anEndedProcessIsGoneBeforeItIsCollected()
{
    // A child of this process that nobody waits for stays a zombie.
    const pid_t pid = fork();
    QVERIFY(pid >= 0);
    // _exit ends the forked copy without running the parent's exit handlers or flushing its copied
    // buffers.
    if (pid == 0)
        _exit(0);
    auto zombie = [pid] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // In /proc stat the state letter follows the closing parenthesis of the command name, so
        // ") Z " marks a zombie.
        return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
    };
    QTRY_VERIFY(zombie());
    // An ended but uncollected process counts as gone: it has no program name and cannot be
    // opened.
    QCOMPARE(ProcessControl::programName(pid), QString());
    QCOMPARE(OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid)), HANDLE(nullptr));
    int status = 0;
    // Collects the child so it does not stay a zombie after the test.
    waitpid(pid, &status, 0);
}

void tst_ProcessControl::otherUsersProcessesAreClosedToUnprivilegedCallers()
{
    if (geteuid() != 0)
        QSKIP("switching users needs root");
    const passwd *entry = getpwnam("nobody");
    if (!entry)
        QSKIP("the account nobody is needed");
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    QProcess *child = start(QStringLiteral("/bin/sleep"), {QString::number(kChildSeconds)}, m_scope);
    const DWORD pid = DWORD(child->processId());
    // The lambda answers 0 only when the open fails with ERROR_ACCESS_DENIED, and run, acting as
    // nobody, is expected to give back that 0.
    QCOMPARE(OtherUser::run(uid, gid, [pid] {
                 const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
                 return !process && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
             }),
             0);
    // The attempt must also leave the child running.
    QCOMPARE(child->state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(tst_ProcessControl)
#include "tst_ProcessControl.moc"
