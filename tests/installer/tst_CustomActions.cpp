/*
 * Tests the installer's custom-action library by loading it with dlopen, calling each exported
 * action through a function pointer and then reading back what it changed: firewall rules and
 * authorized applications through the firewall COM interfaces, registry keys, files under a
 * temporary root, and processes the test itself started. The helpers in the anonymous namespace do
 * the reading and the setup. The test class keeps the library handle, a fresh temporary root for
 * each test, and the processes it must end. initTestCase loads the library once, init points the
 * platform root and TMPDIR into the new root before every test, and cleanup kills leftover
 * children and removes the root. main doubles as a helper child that holds a file mapped.
 */
#include "Firewall.h"
#include "OtherUser.h"
#include "ProcessControl.h"
#include "Registry.h"
#include "ServiceControl.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using TextAction = void (*)(const char *);
using BoolAction = BOOL (*)();
using VoidAction = void (*)();
using IntAction = int (*)();

// The names the library must export; exportsExactlyTheThirteenNames resolves each one, and
// resolve() casts them to the action types above.
const char *const kExports[] = {"AddFWRuleCA",       "AddFWRuleXPCA",       "CreateRegDisk",       "DeleteLinkFile",
                                "DeleteNsiTempFolder", "DeleteRegKeyForDisk", "RemoveFWRuleCA",      "RemoveFWRuleXPCA",
                                "RestartExplorer",   "RunAsCurrentUser",    "TreminateAllProcess", "TreminateExplorer",
                                "TreminateKelvoProcess"};

// The class key below HKEY_CLASSES_ROOT: CLSID\{...}, with braces put around the build-time
// KELVO_SHELL_FOLDER_CLSID; tests create, fill and check it.
const std::u16string kClassKey = u"CLSID\\{" + QStringLiteral(KELVO_SHELL_FOLDER_CLSID).toStdU16String() + u"}";
// The same CLSID below the MyComputer NameSpace key of HKEY_CURRENT_USER; CreateRegDisk is
// expected to remove it.
const std::u16string kNameSpaceKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\NameSpace\\{"
    + QStringLiteral(KELVO_SHELL_FOLDER_CLSID).toStdU16String() + u"}";
// Lifetime in seconds of the sleep copies and mapping children, far longer than any wait in the
// tests (5 s at most), so a child found finished was ended rather than timed out.
constexpr int kChildSeconds = 30;

// What a function printed on standard output while it ran.
QByteArray capturedOutput(const std::function<void()> &call)
{
    // Flushes first so text buffered before the call goes to the real output and not into the
    // capture.
    fflush(stdout);
    char name[] = "/tmp/kelvo-ca-out.XXXXXX";
    // mkstemp fills in the XXXXXX and opens the file; the name is kept for reading back and
    // unlinking.
    const int file = mkstemp(name);
    // The real standard output is duplicated so it can be put back; dup2 then makes descriptor 1
    // the temporary file, which also catches what the call writes with write() directly.
    const int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    call();
    // Flushed again while descriptor 1 still points at the file, otherwise text the call printed
    // but left buffered would later appear on the real output.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // Read through a new handle from the start of the file, whatever the offset of the shared
    // descriptor.
    QFile out(QString::fromLocal8Bit(name));
    out.open(QIODevice::ReadOnly);
    const QByteArray text = out.readAll();
    ::close(file);
    // Unlinked after reading, so captures leave nothing behind in /tmp.
    unlink(name);
    return text;
}

// One firewall rule as rules() reads it, holding the properties the firewall tests compare.
struct RuleRow
{
    QString name;
    QString application;
    NET_FW_RULE_DIRECTION direction;
    bool enabled;
    QString description;
    QString grouping;
    LONG protocol;
    LONG profiles;
    NET_FW_ACTION action;
};

// Takes ownership of the BSTR: copies it with its counted length, then frees it; a null BSTR gives
// an empty string.
QString text(BSTR value)
{
    const QString result = value ? QString::fromUtf16(value, SysStringLen(value)) : QString();
    SysFreeString(value);
    return result;
}

// The firewall store as this process reads it.
QList<RuleRow> rules()
{
    QList<RuleRow> rows;
    // COM is initialized and uninitialized around each call, so any test can use the helper
    // without setup.
    CoInitialize(nullptr);
    INetFwPolicy2 *policy = nullptr;
    INetFwRules *collection = nullptr;
    IUnknown *enumeratorObject = nullptr;
    IEnumVARIANT *enumerator = nullptr;
    // The four steps are chained with &&, so the first failing one skips the rest and the function
    // returns an empty list; whatever interfaces were obtained are still released below.
    if (SUCCEEDED(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                   reinterpret_cast<void **>(&policy)))
        && SUCCEEDED(policy->get_Rules(&collection)) && SUCCEEDED(collection->get__NewEnum(&enumeratorObject))
        && SUCCEEDED(enumeratorObject->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void **>(&enumerator)))) {
        VARIANT item;
        VariantInit(&item);
        ULONG fetched = 0;
        // Next fetches one VARIANT at a time and returns S_OK only while it delivered one; rows
        // keep the enumeration order, which disabledRuleForTheProgramIsEnabled compares by index.
        while (enumerator->Next(1, &item, &fetched) == S_OK) {
            INetFwRule *rule = nullptr;
            item.pdispVal->QueryInterface(IID_INetFwRule, reinterpret_cast<void **>(&rule));
            RuleRow row{};
            BSTR value = nullptr;
            rule->get_Name(&value);
            row.name = text(value);
            // Reset before every getter, so a getter that leaves it untouched gives an empty
            // string instead of freeing the previous value a second time.
            value = nullptr;
            rule->get_ApplicationName(&value);
            row.application = text(value);
            value = nullptr;
            rule->get_Description(&value);
            row.description = text(value);
            value = nullptr;
            rule->get_Grouping(&value);
            row.grouping = text(value);
            VARIANT_BOOL enabled = VARIANT_FALSE;
            rule->get_Enabled(&enabled);
            row.enabled = enabled != VARIANT_FALSE;
            rule->get_Direction(&row.direction);
            rule->get_Protocol(&row.protocol);
            rule->get_Profiles(&row.profiles);
            rule->get_Action(&row.action);
            rows.append(row);
            rule->Release();
            // Releases the item's dispatch reference before the VARIANT is reused for the next
            // rule.
            VariantClear(&item);
        }
    }
    // Released in reverse order of acquisition; the null checks cover a chain that stopped part
    // way.
    if (enumerator)
        enumerator->Release();
    if (enumeratorObject)
        enumeratorObject->Release();
    if (collection)
        collection->Release();
    if (policy)
        policy->Release();
    CoUninitialize();
    return rows;
}

// Adds a rule with only name, application, direction and enabled set, standing for rules other
// software made; a failed Add is recorded by QVERIFY, which returns from this helper and lets the
// calling test go on.
void addRule(const QString &name, const QString &application, NET_FW_RULE_DIRECTION direction, bool enabled)
{
    CoInitialize(nullptr);
    INetFwPolicy2 *policy = nullptr;
    INetFwRules *collection = nullptr;
    INetFwRule *rule = nullptr;
    CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                     reinterpret_cast<void **>(&policy));
    policy->get_Rules(&collection);
    CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule, reinterpret_cast<void **>(&rule));
    const std::u16string n = name.toStdU16String();
    const std::u16string a = application.toStdU16String();
    BSTR bn = SysAllocString(n.c_str());
    BSTR ba = SysAllocString(a.c_str());
    rule->put_Name(bn);
    rule->put_ApplicationName(ba);
    rule->put_Direction(direction);
    rule->put_Enabled(enabled ? VARIANT_TRUE : VARIANT_FALSE);
    QVERIFY(SUCCEEDED(collection->Add(rule)));
    SysFreeString(bn);
    SysFreeString(ba);
    rule->Release();
    collection->Release();
    policy->Release();
    CoUninitialize();
}

// What authorizedApplication found for one image path; count is the number of authorized
// applications in the current profile and is filled even when found stays false.
struct AppRow
{
    bool found = false;
    QString name;
    NET_FW_SCOPE scope = NET_FW_SCOPE_CUSTOM;
    bool enabled = false;
    LONG count = 0;
};

// Looks an image path up among the authorized applications of the current profile, through the
// older INetFwMgr interface. With setEnabled true it first writes the enabled flag and then reads
// the entry back, so authorizedApplicationsOfTheOldFirewall can disable an entry and see what the
// action does with it.
AppRow authorizedApplication(const QString &image, bool setEnabled = false, bool enabled = true)
{
    AppRow row;
    CoInitialize(nullptr);
    INetFwMgr *manager = nullptr;
    INetFwPolicy *policy = nullptr;
    INetFwProfile *profile = nullptr;
    INetFwAuthorizedApplications *applications = nullptr;
    CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, reinterpret_cast<void **>(&manager));
    manager->get_LocalPolicy(&policy);
    policy->get_CurrentProfile(&profile);
    profile->get_AuthorizedApplications(&applications);
    // Read before the lookup, so a test can check the list size with any path, an empty one
    // included.
    applications->get_Count(&row.count);
    const std::u16string i = image.toStdU16String();
    BSTR bi = SysAllocString(i.c_str());
    INetFwAuthorizedApplication *application = nullptr;
    // Item fails when no entry has this path, and row keeps its defaults.
    if (SUCCEEDED(applications->Item(bi, &application))) {
        if (setEnabled)
            application->put_Enabled(enabled ? VARIANT_TRUE : VARIANT_FALSE);
        row.found = true;
        BSTR name = nullptr;
        application->get_Name(&name);
        row.name = text(name);
        application->get_Scope(&row.scope);
        VARIANT_BOOL e = VARIANT_FALSE;
        application->get_Enabled(&e);
        row.enabled = e != VARIANT_FALSE;
        application->Release();
    }
    SysFreeString(bi);
    applications->Release();
    profile->Release();
    policy->Release();
    manager->Release();
    CoUninitialize();
    return row;
}

// True when the key opens for reading in the 64-bit view; it is closed at once.
bool keyExists(HKEY root, const std::u16string &path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Creates the key and any missing keys above it; QCOMPARE records a failure and returns from this
// helper only.
void createKey(HKEY root, const std::u16string &path)
{
    HKEY key = nullptr;
    QCOMPARE(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
             LSTATUS(ERROR_SUCCESS));
    RegCloseKey(key);
}

// An account, copied out of the system's reused buffer.
struct Account
{
    uid_t uid = 0;
    gid_t gid = 0;
    QByteArray name;
};

bool account(const char *name, Account *out)
{
    // The fields are copied out at once, before another passwd lookup can overwrite the static
    // entry; false when no such account exists.
    const passwd *entry = getpwnam(name);
    if (!entry)
        return false;
    out->uid = entry->pw_uid;
    out->gid = entry->pw_gid;
    out->name = entry->pw_name;
    return true;
}

// Exit status withThrowawayAccount gives when the namespace or the bind mount cannot be made;
// tests turn it into QSKIP, so the work functions keep to statuses 0 to 3, apart from it.
constexpr int kNoAccountTable = 90;

// An account for withThrowawayAccount: a user id no account has, in the
// group nogroup.
Account throwawayAccount()
{
    Account user;
    user.name = "kelvoca";
    user.gid = 65534;
    // Starts at 61000 and steps on while getpwuid finds an account; with 61000 and 61001 taken the
    // result is 61002. The search ends at 62000.
    for (user.uid = 61000; getpwuid(user.uid) && user.uid < 62000; ++user.uid) {
    }
    return user;
}

// Runs the function in a child process whose account table (a copy of
// /etc/passwd bind-mounted in a mount namespace of its own) also holds the
// user; kNoAccountTable when that cannot be made. The table and the account
// end with the child, whatever becomes of the test.
int withThrowawayAccount(const Account &user, const QString &home, const QString &scratch,
                         const std::function<int()> &work)
{
    QFile system(QStringLiteral("/etc/passwd"));
    if (!system.open(QIODevice::ReadOnly))
        return kNoAccountTable;
    const QString table = scratch + QStringLiteral("/passwd");
    QFile copy(table);
    if (!copy.open(QIODevice::WriteOnly))
        return kNoAccountTable;
    copy.write(system.readAll());
    // Appends one passwd line: name, x in the password field, uid, gid, an empty comment field,
    // the home folder and a no-login shell.
    copy.write(user.name + ":x:" + QByteArray::number(user.uid) + ':' + QByteArray::number(user.gid) + "::"
               + QFile::encodeName(home) + ":/usr/sbin/nologin\n");
    // After closing, the table is made mode 0644, readable by every user, so lookups still work in
    // code already switched to the throwaway user.
    copy.close();
    ::chmod(QFile::encodeName(table).constData(), 0644);
    const QByteArray tableName = QFile::encodeName(table);
    // Flushed before fork, otherwise text buffered in the parent would be written once by each
    // process.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // In the new mount namespace, / is first made recursively private so the bind mount over
        // /etc/passwd stays inside the child and never reaches the rest of the machine; any failed
        // step exits with kNoAccountTable.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount(tableName.constData(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            _exit(kNoAccountTable);
        // _exit ends the child without running the parent's exit handlers and destructors a second
        // time; work's return becomes the exit status, of which only the low eight bits survive.
        _exit(work());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which matches neither success nor kNoAccountTable.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when the process snapshot lists the pid; startChild polls it.
bool visibleToSnapshots(qint64 pid)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    // Stops at the first match or when Process32NextW reports no more entries.
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
        found = entry.th32ProcessID == DWORD(pid);
    CloseHandle(snapshot);
    return found;
}

// Writes the content, creating the parent folders first; permissions are set only when some are
// given, else the file keeps the default mode. A failed open returns from this helper only.
void writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    if (permissions)
        QFile::setPermissions(path, permissions);
}

// Owner read, write and execute; group and others read and execute: mode 0755.
constexpr QFile::Permissions kExecutable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// Decodes captured output for comparison with QString values built by repetition.
QString lines(const QByteArray &output)
{
    return QString::fromLocal8Bit(output);
}

} // namespace

// One private slot per test, which QTest runs with init before and cleanup after each; the helpers
// share m_root and register the processes they start so cleanup can end them.
class tst_CustomActions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void exportsExactlyTheThirteenNames();
    void rejectedArgumentsChangeNothing_data();
    void rejectedArgumentsChangeNothing();

    void firewallRulesOnePerDirection();
    void disabledRuleForTheProgramIsEnabled();
    void removalIsByNameOnly();
    void stoppedServiceChangesNothing();
    void authorizedApplicationsOfTheOldFirewall();

    void deleteOnAnEmptyRegistryPrintsNothing();
    void createRegDiskReplacesTheOldClassKey();
    void classKeyCanBeFilledOnlyByTheInstallingUser();
    void installerThroughSudoMeetsTheUsersRegistry();
    void linksTheUserPlantedAreNeverFollowed_data();
    void linksTheUserPlantedAreNeverFollowed();

    void linkFilesOnlyBelowAProfile_data();
    void linkFilesOnlyBelowAProfile();
    void temporaryFolderDeletedOrUninstallerRenamed();
    void sharedTemporaryFolderIsNeverTouched();

    void processesHoldingTheShellExtensionAreEnded();
    void processesEndedByProgramName();
    void runningClientIsEnded();
    void explorerRestartedOnlyWhenNoneRuns();
    void runAsCurrentUserDropsRootAndQuotesThePath();

private:
    // dlsym cast to the action's function type; it gives null for an absent name, and
    // exportsExactlyTheThirteenNames is where presence is checked.
    template<typename F>
    F resolve(const char *name)
    {
        return reinterpret_cast<F>(dlsym(m_library, name));
    }
    QProcess *startChild(const QString &program, const QStringList &arguments = {});
    QString copyOfSleep(const QString &name);
    bool ended(QProcess *process);

    // Handle from dlopen in initTestCase, shared by every test.
    void *m_library = nullptr;
    // Made by init and deleted by cleanup, so each test starts with an empty root.
    QTemporaryDir *m_root = nullptr;
    // Owned QProcess objects; cleanup kills those still running and deletes all of them.
    QList<QProcess *> m_children;
    // Pids started through RestartExplorer, not by QProcess; cleanup kills them only while their
    // program name still contains explorer.exe, so a pid reused by another process is left alone.
    QList<pid_t> m_detached;
};

void tst_CustomActions::initTestCase()
{
    // A program run through sudo would otherwise act for the user who ran it.
    for (const char *variable : {"SUDO_UID", "SUDO_USER", "PKEXEC_UID", "KELVO_INVOKING_USER"})
        qunsetenv(variable);
    // The process functions see only the processes this test starts.
    qputenv(ProcessControl::kScopeEnvironmentVariable,
            QByteArray("installer-test-") + QByteArray::number(getpid()) + '-'
                + QByteArray::number(QRandomGenerator::global()->generate()));
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here, with dlerror's text
    // as the message.
    m_library = dlopen(KELVO_INSTALLER_CA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(m_library, dlerror());
}

void tst_CustomActions::init()
{
    m_root = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/kelvo-ca-root.XXXXXX"));
    // Other users reach the shared state below it, as on a real machine.
    ::chmod(QFile::encodeName(m_root->path()).constData(), 0755);
    // The library's platform state goes below this test's root instead of a real location.
    qputenv("KELVO_PLATFORM_ROOT", QFile::encodeName(m_root->path() + QStringLiteral("/platform")));
    QDir().mkpath(m_root->path() + QStringLiteral("/platform"));
    ::chmod(QFile::encodeName(m_root->path() + QStringLiteral("/platform")).constData(), 0755);
    // The library's temporary folders go below the root too;
    // temporaryFolderDeletedOrUninstallerRenamed expects ~nsu.tmp there.
    qputenv("TMPDIR", QFile::encodeName(m_root->path() + QStringLiteral("/tmp")));
    QDir().mkpath(m_root->path() + QStringLiteral("/tmp"));
    // Unset again here in case a failed test returned before unsetting them itself.
    qunsetenv("KELVO_INVOKING_USER");
    qunsetenv(ShellExecution::kExplorerEnvironmentVariable);
}

void tst_CustomActions::cleanup()
{
    for (QProcess *child : std::as_const(m_children)) {
        // kill sends SIGKILL; waiting up to 5 s reaps the child before its QProcess is deleted.
        if (child->state() != QProcess::NotRunning) {
            child->kill();
            child->waitForFinished(5000);
        }
        delete child;
    }
    m_children.clear();
    for (pid_t pid : std::as_const(m_detached)) {
        // Only the stand-in this test started, checked by its name.
        if (ProcessControl::programName(pid).contains(QLatin1String("explorer.exe")))
            ::kill(pid, SIGKILL);
    }
    m_detached.clear();
    // Deleting the QTemporaryDir removes the root with all it holds.
    delete m_root;
    m_root = nullptr;
}

QProcess *tst_CustomActions::startChild(const QString &program, const QStringList &arguments)
{
    auto *child = new QProcess;
    child->setProgram(program);
    child->setArguments(arguments);
    // Error output goes to the test's own, while standard output stays readable, as the mapping
    // children's ready line needs.
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child->start();
    child->waitForStarted(5000);
    m_children.append(child);
    // The exports see it once the new program has replaced the forked copy.
    QDeadlineTimer deadline(5000);
    // Polls every 10 ms for at most 5 s; after that the child is returned anyway and the test's
    // own checks fail.
    while (!visibleToSnapshots(child->processId()) && !deadline.hasExpired())
        QThread::msleep(10);
    return child;
}

QString tst_CustomActions::copyOfSleep(const QString &name)
{
    // A copy of /bin/sleep under programs/ with the given name, which may hold subfolders, so a
    // test controls the program name a process runs under.
    const QString path = m_root->path() + QStringLiteral("/programs/") + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Removed first because QFile::copy does not overwrite an existing file.
    QFile::remove(path);
    QFile::copy(QStringLiteral("/bin/sleep"), path);
    QFile::setPermissions(path, kExecutable);
    return path;
}

bool tst_CustomActions::ended(QProcess *process)
{
    // True only for a crash exit within 5 s, which for QProcess means ended by a signal; a process
    // that exits on its own gives NormalExit and counts as not ended.
    return process->waitForFinished(5000) && process->exitStatus() == QProcess::CrashExit;
}

void tst_CustomActions::exportsExactlyTheThirteenNames()
{
    // Every required name must resolve.
    for (const char *name : kExports)
        QVERIFY2(dlsym(m_library, name), name);
    // The platform layer inside stays inside, and so does the entry point.
    for (const char *hidden : {"RegOpenKeyExW", "CoCreateInstance", "DllMain", "EnableDebugPrivilege"})
        QVERIFY2(!dlsym(m_library, hidden), hidden);
}

void tst_CustomActions::rejectedArgumentsChangeNothing_data()
{
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<bool>("null");
    // Three arguments the actions must reject: a null pointer, a 260-byte path ("/" plus 259 'k')
    // and one with bytes outside the code page.
    QTest::newRow("null") << QByteArray() << true;
    QTest::newRow("260 characters") << QByteArray("/") + QByteArray(259, 'k') << false;
    QTest::newRow("not in the code page") << QByteArray("/opt/\xff\xff/kelvo") << false;
}

void tst_CustomActions::rejectedArgumentsChangeNothing()
{
    QFETCH(QByteArray, argument);
    QFETCH(bool, null);
    if (geteuid() != 0)
        QSKIP("the firewall store changes only for root");
    // The null row passes nullptr itself, not an empty string.
    const char *text = null ? nullptr : argument.constData();
    // The store must stay empty afterwards, which holds only because init gave this test a fresh
    // platform root; RemoveFWRuleXPCA and RunAsCurrentUser are only called, with nothing checked
    // after them.
    resolve<TextAction>("AddFWRuleCA")(text);
    resolve<TextAction>("AddFWRuleXPCA")(text);
    QVERIFY(rules().isEmpty());
    // An empty path is looked up only to read the list's count, which must be 0.
    QCOMPARE(authorizedApplication(QString()).count, LONG(0));
    resolve<TextAction>("RemoveFWRuleXPCA")(text);
    resolve<TextAction>("RunAsCurrentUser")(text);

    // One character less is taken.
    if (!null && argument.size() == 260) {
        // 259 bytes, the same path one shorter, which AddFWRuleCA accepts and turns into two
        // rules.
        const QByteArray fits = argument.left(259);
        resolve<TextAction>("AddFWRuleCA")(fits.constData());
        QCOMPARE(rules().size(), 2);
    }
}

void tst_CustomActions::firewallRulesOnePerDirection()
{
    if (geteuid() != 0)
        QSKIP("the firewall store changes only for root");
    const QByteArray program = "/opt/kelvo/Kelvo.exe";
    resolve<TextAction>("AddFWRuleCA")(program.constData());
    // A second call with the same program still leaves two rules, one per direction: no second
    // pair is added.
    resolve<TextAction>("AddFWRuleCA")(program.constData());
    const QList<RuleRow> rows = rules();
    QCOMPARE(rows.size(), 2);
    for (const RuleRow &row : rows) {
        // The name follows the direction: KELVO (IN) for inbound, KELVO (OUT) otherwise.
        QCOMPARE(row.name, row.direction == NET_FW_RULE_DIR_IN ? QStringLiteral("KELVO (IN)") : QStringLiteral("KELVO (OUT)"));
        QCOMPARE(row.application, QString::fromLatin1(program));
        QCOMPARE(row.description, QStringLiteral("KELVO"));
        QCOMPARE(row.grouping, QStringLiteral("KELVO"));
        QCOMPARE(row.protocol, LONG(256));
        QCOMPARE(row.profiles, LONG(0x7FFFFFFF));
        QCOMPARE(row.action, NET_FW_ACTION_ALLOW);
        QVERIFY(row.enabled);
    }
    // With the count of two this means exactly one inbound and one outbound rule.
    QVERIFY(rows[0].direction != rows[1].direction);
}

void tst_CustomActions::disabledRuleForTheProgramIsEnabled()
{
    if (geteuid() != 0)
        QSKIP("the firewall store changes only for root");
    // A disabled inbound rule whose path differs from the program's only in letter case.
    addRule(QStringLiteral("Someone else's rule"), QStringLiteral("/OPT/KELVO/kelvo.EXE"), NET_FW_RULE_DIR_IN, false);
    addRule(QStringLiteral("Unrelated"), QStringLiteral("/usr/bin/other"), NET_FW_RULE_DIR_OUT, false);
    resolve<TextAction>("AddFWRuleCA")("/opt/kelvo/Kelvo.exe");
    const QList<RuleRow> rows = rules();
    // Three rows: the existing inbound rule counts for the program and is enabled instead of a new
    // KELVO (IN) being added; only the outbound rule is new and comes last in enumeration order.
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[0].name, QStringLiteral("Someone else's rule"));
    QVERIFY(rows[0].enabled);
    // The rule for another program stays disabled.
    QVERIFY(!rows[1].enabled);
    QCOMPARE(rows[2].name, QStringLiteral("KELVO (OUT)"));
}

void tst_CustomActions::removalIsByNameOnly()
{
    if (geteuid() != 0)
        QSKIP("the firewall store changes only for root");
    resolve<TextAction>("AddFWRuleCA")("/opt/kelvo/Kelvo.exe");
    // Same program under another name: RemoveFWRuleCA must leave it.
    addRule(QStringLiteral("Kept"), QStringLiteral("/opt/kelvo/Kelvo.exe"), NET_FW_RULE_DIR_IN, true);
    QCOMPARE(resolve<BoolAction>("RemoveFWRuleCA")(), TRUE);
    const QList<RuleRow> rows = rules();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].name, QStringLiteral("Kept"));
    // Nothing left to remove is still a success.
    QCOMPARE(resolve<BoolAction>("RemoveFWRuleCA")(), TRUE);
}

void tst_CustomActions::stoppedServiceChangesNothing()
{
    if (geteuid() != 0)
        QSKIP("the firewall store changes only for root");
    resolve<TextAction>("AddFWRuleCA")("/opt/kelvo/Kelvo.exe");
    // With both firewall services stopped, removal reports FALSE, the two rules stay, and later
    // adds change neither store.
    QVERIFY(ServiceControl::setState(QStringLiteral("MpsSvc"), SERVICE_STOPPED));
    QVERIFY(ServiceControl::setState(QStringLiteral("SharedAccess"), SERVICE_STOPPED));
    QCOMPARE(resolve<BoolAction>("RemoveFWRuleCA")(), FALSE);
    QCOMPARE(rules().size(), 2);
    // A different program, so a new pair of rules would show if the add went through.
    resolve<TextAction>("AddFWRuleCA")("/opt/kelvo/Other.exe");
    QCOMPARE(rules().size(), 2);
    resolve<TextAction>("AddFWRuleXPCA")("/opt/kelvo/Kelvo.exe");
    QVERIFY(!authorizedApplication(QStringLiteral("/opt/kelvo/Kelvo.exe")).found);
}

void tst_CustomActions::authorizedApplicationsOfTheOldFirewall()
{
    if (geteuid() != 0)
        QSKIP("the firewall store changes only for root");
    const QString program = QStringLiteral("/opt/kelvo/Kelvo.exe");
    resolve<TextAction>("AddFWRuleXPCA")("/opt/kelvo/Kelvo.exe");
    AppRow row = authorizedApplication(program);
    QVERIFY(row.found);
    QCOMPARE(row.name, QStringLiteral("KELVO (IN)"));
    QCOMPARE(row.scope, NET_FW_SCOPE_ALL);
    QVERIFY(row.enabled);
    // Disables the entry through the helper's setEnabled path.
    authorizedApplication(program, true, false);
    resolve<TextAction>("AddFWRuleXPCA")("/opt/kelvo/Kelvo.exe");
    // A second add enables it again without adding a second entry: the count stays 1.
    row = authorizedApplication(program);
    QVERIFY(row.enabled);
    QCOMPARE(row.count, LONG(1));
    // Removal by path leaves no entry for it.
    resolve<TextAction>("RemoveFWRuleXPCA")("/opt/kelvo/Kelvo.exe");
    QVERIFY(!authorizedApplication(program).found);
}

void tst_CustomActions::deleteOnAnEmptyRegistryPrintsNothing()
{
    int result = -1;
    const QByteArray output = capturedOutput([&] { result = resolve<IntAction>("DeleteRegKeyForDisk")(); });
    // With no key present the action returns 0 and prints no line at all.
    QCOMPARE(result, 0);
    QCOMPARE(output, QByteArray());
}

void tst_CustomActions::createRegDiskReplacesTheOldClassKey()
{
    if (geteuid() != 0)
        QSKIP("the class key can be made only by root");
    // What the client wrote at an earlier run.
    for (const std::u16string sub : {u"\\DefaultIcon", u"\\Instance\\InitPropertyBag", u"\\ShellFolder",
                                     u"\\shellex\\PropertySheetHandlers\\{x}"})
        createKey(HKEY_CLASSES_ROOT, kClassKey + sub);
    // The name-space key is prepared too, so CreateRegDisk must delete it as well.
    createKey(HKEY_CURRENT_USER, kNameSpaceKey);
    // Worked count: the four created paths make seven keys below the class key (DefaultIcon,
    // Instance, InitPropertyBag, ShellFolder, shellex, PropertySheetHandlers and {x}); with the
    // class key and the name-space key that is nine delete lines with result 0, then one create
    // line.
    const QByteArray output = capturedOutput([&] { resolve<VoidAction>("CreateRegDisk")(); });
    // Seven keys below and the class key, then the name-space key, then the new key.
    QCOMPARE(lines(output), QString(QStringLiteral("RegDeleteKey result 0\n").repeated(9)
                                    + QStringLiteral("RegCreateKeyEx result 0\n")));
    HKEY key = nullptr;
    QCOMPARE(RegOpenKeyExW(HKEY_CLASSES_ROOT, kClassKey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key),
             LSTATUS(ERROR_SUCCESS));
    // Set to 1 so a query that fails and writes nothing cannot pass as an empty key.
    DWORD subKeys = 1;
    DWORD values = 1;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(key);
    // The class key is made anew, empty: no subkeys and no values are kept.
    QCOMPARE(subKeys, DWORD(0));
    QCOMPARE(values, DWORD(0));
    QVERIFY(!keyExists(HKEY_CURRENT_USER, kNameSpaceKey));

    // Removal deletes the key again, one line for it.
    QCOMPARE(lines(capturedOutput([&] { resolve<IntAction>("DeleteRegKeyForDisk")(); })),
             QStringLiteral("RegDeleteKey result 0\n"));
    QVERIFY(!keyExists(HKEY_CLASSES_ROOT, kClassKey));
}

void tst_CustomActions::classKeyCanBeFilledOnlyByTheInstallingUser()
{
    if (geteuid() != 0)
        QSKIP("switching users needs root");
    Account installing;
    Account other;
    if (!account("daemon", &installing) || !account("nobody", &other))
        QSKIP("the accounts daemon and nobody are needed");
    // Names daemon as the user who ran the installer, for this one call; the output is captured
    // only to keep it out of the log.
    qputenv("KELVO_INVOKING_USER", installing.name);
    capturedOutput([&] { resolve<VoidAction>("CreateRegDisk")(); });
    qunsetenv("KELVO_INVOKING_USER");

    // What the client does at its start, without administrator rights.
    auto fill = [] {
        // Returns 1 when the key below the class key cannot be made, 2 when its value cannot be
        // set and 3 when the class key cannot be opened for setting values; 0 means all three
        // worked.
        HKEY key = nullptr;
        const LSTATUS made = RegCreateKeyExW(HKEY_CLASSES_ROOT, (kClassKey + u"\\Instance\\InitPropertyBag").c_str(),
                                             0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
        if (made != ERROR_SUCCESS)
            return 1;
        const char16_t target[] = u"/home/user/Kelvo";
        // sizeof target includes the terminating null: 16 characters plus one, 34 bytes, as REG_SZ
        // data carries it.
        const LSTATUS set = RegSetValueExW(key, u"Target", 0, REG_SZ, reinterpret_cast<const BYTE *>(target), sizeof target);
        RegCloseKey(key);
        if (set != ERROR_SUCCESS)
            return 2;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kClassKey.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key)
            != ERROR_SUCCESS)
            return 3;
        RegCloseKey(key);
        return 0;
    };
    // The installing user manages all three steps.
    QCOMPARE(OtherUser::run(installing.uid, installing.gid, fill), 0);
    // Another user fails at the first step.
    QCOMPARE(OtherUser::run(other.uid, other.gid, fill), 1);
    // Another user can read the class but is denied setting values and deleting the key; 1 to 3
    // mark which check failed.
    QCOMPARE(OtherUser::run(other.uid, other.gid, [] {
                 HKEY key = nullptr;
                 // Every user's Explorer reads the folder's class.
                 if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (kClassKey + u"\\Instance\\InitPropertyBag").c_str(), 0,
                                   KEY_READ | KEY_WOW64_64KEY, &key)
                     != ERROR_SUCCESS)
                     return 1;
                 RegCloseKey(key);
                 if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kClassKey.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key)
                     != ERROR_ACCESS_DENIED)
                     return 2;
                 // Nor can another user take the key away.
                 return SHDeleteKeyW(HKEY_CLASSES_ROOT, kClassKey.c_str()) == ERROR_ACCESS_DENIED ? 0 : 3;
             }),
             0);
    // Without the prepared key the user cannot make one at all.
    capturedOutput([&] { resolve<IntAction>("DeleteRegKeyForDisk")(); });
    // Once DeleteRegKeyForDisk removed the prepared key, even the installing user cannot create
    // it.
    QCOMPARE(OtherUser::run(installing.uid, installing.gid, fill), 1);
}

void tst_CustomActions::installerThroughSudoMeetsTheUsersRegistry()
{
    if (geteuid() != 0)
        QSKIP("an account of the test's own needs root");
    // An account with a home in this test's folder, known only inside a
    // mount namespace of the child, so no failed run can leave it behind.
    const Account user = throwawayAccount();
    const QString home = m_root->path() + QStringLiteral("/user-home");
    QDir().mkpath(home);
    // The user owns the home folder, as a real home would be.
    QVERIFY(::chown(QFile::encodeName(home).constData(), user.uid, user.gid) == 0);

    // All checks run inside the child, so its environment changes end with it; it returns 1, 2 or
    // 3 for the step that failed.
    const int result = withThrowawayAccount(user, home, m_root->path(), [&] {
        // The installer as sudo starts it: root, no platform root of its own.
        qunsetenv("KELVO_PLATFORM_ROOT");
        // SUDO_UID names the user the installer was run for, so the library places the platform
        // root in that user's home.
        qputenv("SUDO_UID", QByteArray::number(user.uid));
        const QByteArray output = capturedOutput([&] { resolve<VoidAction>("CreateRegDisk")(); });
        qunsetenv("SUDO_UID");
        // A single create line: the fresh class key had nothing to delete.
        if (output != "RegCreateKeyEx result 0\n")
            return 1;
        // The platform folder the action made in the home must belong to the user, not to root.
        if (QFileInfo(home + QStringLiteral("/.local/share/kelvo-platform")).ownerId() != user.uid)
            return 2;
        // The client, as that user with the default root, fills the key.
        qputenv("HOME", QFile::encodeName(home));
        // With HOME set and XDG_DATA_HOME unset, the client resolves its data folder under the
        // home's .local/share, where the installer put the platform folder.
        qunsetenv("XDG_DATA_HOME");
        // Runs as the throwaway user; creating DefaultIcon below the class key must succeed, else
        // 3.
        return OtherUser::run(user.uid, user.gid, [] {
            HKEY key = nullptr;
            if (RegCreateKeyExW(HKEY_CLASSES_ROOT, (kClassKey + u"\\DefaultIcon").c_str(), 0, nullptr, 0,
                                KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr)
                != ERROR_SUCCESS)
                return 3;
            RegCloseKey(key);
            return 0;
        });
    });
    if (result == kNoAccountTable)
        QSKIP("no mount namespace to add the account in");
    QCOMPARE(result, 0);
}

void tst_CustomActions::linksTheUserPlantedAreNeverFollowed_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QByteArray>("action");
    QTest::addColumn<QByteArray>("output");
    // Each row puts a symbolic link at one level of the user's platform path and names the action
    // that would write there, with the output it must print: a nonzero result for CreateRegDisk,
    // nothing for AddFWRuleCA.
    QTest::newRow("registry folder") << QStringLiteral(".local/share/kelvo-platform/registry") << QByteArray("CreateRegDisk")
                                     << QByteArray("RegCreateKeyEx result 5\n");
    QTest::newRow("platform root") << QStringLiteral(".local/share/kelvo-platform") << QByteArray("CreateRegDisk")
                                   << QByteArray("RegCreateKeyEx result 5\n");
    QTest::newRow("data folder") << QStringLiteral(".local") << QByteArray("CreateRegDisk")
                                 << QByteArray("RegCreateKeyEx result 5\n");
    QTest::newRow("firewall folder") << QStringLiteral(".local/share/kelvo-platform/firewall")
                                     << QByteArray("AddFWRuleCA") << QByteArray();
}

void tst_CustomActions::linksTheUserPlantedAreNeverFollowed()
{
    QFETCH(QString, link);
    QFETCH(QByteArray, action);
    QFETCH(QByteArray, output);
    if (geteuid() != 0)
        QSKIP("an account of the test's own needs root");
    const Account user = throwawayAccount();
    // The user's home, with a link where a folder of the platform root was,
    // to a folder of root's that the user wants changed.
    const QString home = m_root->path() + QStringLiteral("/user-home");
    // A folder of root's with mode 0700, the link's target; afterwards it must still be closed and
    // empty.
    const QString victim = m_root->path() + QStringLiteral("/victim");
    QDir().mkpath(victim);
    ::chmod(QFile::encodeName(victim).constData(), 0700);
    const QString planted = home + QLatin1Char('/') + link;
    // Creates the folders above the link; QFile::link then makes the link itself.
    QDir().mkpath(QFileInfo(planted).path());
    QVERIFY(QFile::link(victim, planted));
    // Walks from the link's parent up to home, home included, handing each folder to the user; for
    // .local only home itself changes, for the registry row home, .local, share and
    // kelvo-platform.
    for (QString folder = QFileInfo(planted).path(); folder.startsWith(home); folder = QFileInfo(folder).path())
        QVERIFY(::chown(QFile::encodeName(folder).constData(), user.uid, user.gid) == 0);
    // lchown changes the link itself; chown would change the victim through it.
    QVERIFY(::lchown(QFile::encodeName(planted).constData(), user.uid, user.gid) == 0);

    const int result = withThrowawayAccount(user, home, m_root->path(), [&] {
        // The installer through sudo, with the user's folders for its own.
        qunsetenv("KELVO_PLATFORM_ROOT");
        qputenv("SUDO_UID", QByteArray::number(user.uid));
        qputenv("HOME", QFile::encodeName(home));
        qunsetenv("XDG_DATA_HOME");
        const QByteArray printed = capturedOutput([&] {
            if (action == "AddFWRuleCA")
                resolve<TextAction>("AddFWRuleCA")("/opt/kelvo/Kelvo.exe");
            else
                resolve<VoidAction>("CreateRegDisk")();
        });
        // Exit status 0 only when the printed text is exactly the row's expected output.
        return printed == output ? 0 : 1;
    });
    if (result == kNoAccountTable)
        QSKIP("no mount namespace to add the account in");
    QCOMPARE(result, 0);
    // The victim's mode still denies group and others reading, and nothing was created below it.
    QCOMPARE(QFileInfo(victim).permissions() & (QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup),
             QFile::Permissions());
    QCOMPARE(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void tst_CustomActions::linkFilesOnlyBelowAProfile_data()
{
    QTest::addColumn<QString>("documents");
    QTest::addColumn<bool>("deleted");
    // The rows differ only in the documents folder's name below home, Documents or Papers, and in
    // whether the shortcuts must be deleted.
    QTest::newRow("documents below the profile") << QStringLiteral("Documents") << true;
    QTest::newRow("documents folder elsewhere") << QStringLiteral("Papers") << false;
}

void tst_CustomActions::linkFilesOnlyBelowAProfile()
{
    QFETCH(QString, documents);
    QFETCH(bool, deleted);
    const QString home = m_root->path() + QStringLiteral("/home");
    const QString config = m_root->path() + QStringLiteral("/config");
    // HOME and XDG_CONFIG_HOME point below the root, so the action reads this test's
    // user-dirs.dirs.
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    QDir().mkpath(home + QLatin1Char('/') + documents);
    // The documents folder is written as $HOME/<name>, the form user-dirs.dirs uses.
    writeFile(config + QStringLiteral("/user-dirs.dirs"),
              "XDG_DOCUMENTS_DIR=\"$HOME/" + documents.toUtf8() + "\"\n");
    // Two shortcuts the action must handle, one with a non-ASCII name, both in home/Links.
    const QStringList shortcuts{home + QStringLiteral("/Links/Kelvo.lnk"), home + QStringLiteral("/Links/K盘.lnk")};
    for (const QString &shortcut : shortcuts)
        writeFile(shortcut, "link");
    const QString other = home + QStringLiteral("/Links/Other.lnk");
    writeFile(other, "link");

    // With Documents both shortcuts are gone, with Papers both remain; Other.lnk is kept either
    // way.
    resolve<IntAction>("DeleteLinkFile")();
    for (const QString &shortcut : shortcuts)
        QCOMPARE(QFile::exists(shortcut), !deleted);
    QVERIFY(QFile::exists(other));
}

void tst_CustomActions::temporaryFolderDeletedOrUninstallerRenamed()
{
    // The fixed folder below TMPDIR, which init set to the root's tmp.
    const QString folder = m_root->path() + QStringLiteral("/tmp/~nsu.tmp");
    // No folder at all: nothing printed.
    QCOMPARE(capturedOutput([&] { resolve<IntAction>("DeleteNsiTempFolder")(); }), QByteArray());

    writeFile(folder + QStringLiteral("/Au_.exe"), "copy");
    writeFile(folder + QStringLiteral("/sub/.hidden"), "x");
    // A folder with files, a subfolder and a hidden file is removed whole, silently.
    QCOMPARE(capturedOutput([&] { resolve<IntAction>("DeleteNsiTempFolder")(); }), QByteArray());
    QVERIFY(!QFileInfo::exists(folder));

    // The uninstaller runs from its copy, which cannot be deleted meanwhile.
    QDir().mkpath(folder);
    // Au_.exe becomes a sleep copy started below, running while the action works.
    QFile::copy(QStringLiteral("/bin/sleep"), folder + QStringLiteral("/Au_.exe"));
    QFile::setPermissions(folder + QStringLiteral("/Au_.exe"), kExecutable);
    writeFile(folder + QStringLiteral("/other.txt"), "x");
    QProcess *uninstaller = startChild(folder + QStringLiteral("/Au_.exe"), {QString::number(kChildSeconds)});
    QVERIFY(uninstaller->state() == QProcess::Running);
    // The delete fails and is reported in one line; the running copy is renamed Au_K.exe instead.
    QCOMPARE(capturedOutput([&] { resolve<IntAction>("DeleteNsiTempFolder")(); }), QByteArray("File delete failed.\n"));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/Au_.exe")));
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/Au_K.exe")));
}

void tst_CustomActions::sharedTemporaryFolderIsNeverTouched()
{
    // A temporary folder every user may write, as /tmp is, holding the
    // fixed-name folder of another user's making.
    const QString shared = m_root->path() + QStringLiteral("/shared-tmp");
    const QString planted = shared + QStringLiteral("/~nsu.tmp");
    QDir().mkpath(planted);
    ::chmod(QFile::encodeName(shared).constData(), 01777);
    writeFile(planted + QStringLiteral("/Au_.exe"), "theirs");
    // As root, the planted folder and file are handed to id 65534, so they belong to another
    // account.
    if (geteuid() == 0) {
        for (const QString &path : {planted, planted + QStringLiteral("/Au_.exe")})
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    }
    // TMPDIR now points at the shared folder, while the data folder holds a ~nsu.tmp of this
    // process's own below Temp.
    qputenv("TMPDIR", QFile::encodeName(shared));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_root->path() + QStringLiteral("/data")));
    const QString own = m_root->path() + QStringLiteral("/data/Temp/~nsu.tmp");
    writeFile(own + QStringLiteral("/Au_.exe"), "ours");

    // The action prints nothing, leaves the planted folder alone and deletes the own one.
    QCOMPARE(capturedOutput([&] { resolve<IntAction>("DeleteNsiTempFolder")(); }), QByteArray());
    QVERIFY(QFile::exists(planted + QStringLiteral("/Au_.exe")));
    QVERIFY(!QFileInfo::exists(own));
}

void tst_CustomActions::processesHoldingTheShellExtensionAreEnded()
{
    const QString modules = m_root->path() + QStringLiteral("/modules/");
    QDir().mkpath(modules);
    // Four copies of /bin/true under names the test sorts into ended and kept.
    for (const char *name : {"KelvoWSE64.dll", "kelvowse.dll", "KelvoWSE.dll.bak", "Other.dll"})
        QFile::copy(QStringLiteral("/bin/true"), modules + QLatin1String(name));
    const QString self = QCoreApplication::applicationFilePath();
    // Starts this test binary in its --map-file mode, mapping the named file executable ("module")
    // or read-only ("data").
    auto holding = [&](const char *name, const char *mapping) {
        return startChild(self, {QStringLiteral("--map-file"), modules + QLatin1String(name), QLatin1String(mapping)});
    };
    QProcess *wide = holding("KelvoWSE64.dll", "module");
    QProcess *narrow = holding("kelvowse.dll", "module");
    QProcess *backup = holding("KelvoWSE.dll.bak", "module");
    QProcess *other = holding("Other.dll", "module");
    // An indexer or a backup program that merely reads the file.
    QProcess *reader = holding("kelvowse.dll", "data");
    // Each child prints ready only once its mapping exists, so the export runs against mappings
    // already in place.
    for (QProcess *child : {wide, narrow, backup, other, reader})
        QVERIFY(child->waitForReadyRead(5000));

    resolve<IntAction>("TreminateAllProcess")();
    QVERIFY(ended(wide));
    QVERIFY(ended(narrow));
    // The name is matched as a substring of the upper-cased path.
    QVERIFY(ended(backup));
    // The kills were sent before the export returned; one of these would end within the wait.
    QVERIFY(!other->waitForFinished(300));
    // The read-only mapping of the same file survives too.
    QVERIFY(!reader->waitForFinished(300));
}

void tst_CustomActions::processesEndedByProgramName()
{
    // Ended below: kelvo.exe, KELVO.EXE in a subfolder, xkelvo.exe, plain kelvo and KELVO in
    // another folder, so letter case and folder do not matter.
    QProcess *client = startChild(copyOfSleep(QStringLiteral("kelvo.exe")), {QString::number(kChildSeconds)});
    QProcess *second = startChild(copyOfSleep(QStringLiteral("sub/KELVO.EXE")), {QString::number(kChildSeconds)});
    QProcess *lookalike = startChild(copyOfSleep(QStringLiteral("xkelvo.exe")), {QString::number(kChildSeconds)});
    // The client's own name here.
    QProcess *plain = startChild(copyOfSleep(QStringLiteral("kelvo")), {QString::number(kChildSeconds)});
    QProcess *capitals = startChild(copyOfSleep(QStringLiteral("other/KELVO")), {QString::number(kChildSeconds)});
    // Programs whose names only begin like it.
    QList<QProcess *> others;
    // These copies and the script must keep running.
    for (const char *name : {"kelvo-engine", "kelvo-server", "kelvox", "xkelvo", "kelvo.bin"})
        others << startChild(copyOfSleep(QLatin1String(name)), {QString::number(kChildSeconds)});
    const QString script = m_root->path() + QStringLiteral("/programs/kelvo.sh");
    // It waits on its standard input itself, so no child of it outlives the test.
    writeFile(script, "#!/bin/sh\nread line\n", kExecutable);
    // Started without arguments; its read waits on the pipe QProcess keeps open as standard input,
    // until cleanup kills it.
    others << startChild(script);
    // explorer.exe is left alone by TreminateKelvoProcess and ended only by TreminateExplorer.
    QProcess *explorer = startChild(copyOfSleep(QStringLiteral("explorer.exe")), {QString::number(kChildSeconds)});
    for (QProcess *other : std::as_const(others))
        QCOMPARE(other->state(), QProcess::Running);

    resolve<IntAction>("TreminateKelvoProcess")();
    QVERIFY(ended(client));
    QVERIFY(ended(second));
    QVERIFY(ended(lookalike));
    QVERIFY(ended(plain));
    QVERIFY(ended(capitals));
    // The kills were sent before the export returned; one of these would end within the wait.
    for (QProcess *other : std::as_const(others))
        QVERIFY2(!other->waitForFinished(300), qPrintable(other->program()));
    QCOMPARE(explorer->state(), QProcess::Running);

    resolve<IntAction>("TreminateExplorer")();
    QVERIFY(ended(explorer));
    // TreminateExplorer ends none of the others.
    for (QProcess *other : std::as_const(others))
        QCOMPARE(other->state(), QProcess::Running);
}

void tst_CustomActions::runningClientIsEnded()
{
#ifndef KELVO_PROGRAM
    QSKIP("built without the desktop program");
#else
    // The installed program in a folder of its own, pointed at a service
    // address on this machine where nobody listens.
    const QString folder = m_root->path() + QStringLiteral("/Program Files/Kelvo");
    QDir().mkpath(folder);
    QVERIFY(QFile::copy(QStringLiteral(KELVO_PROGRAM), folder + QStringLiteral("/kelvo")));
    QFile::setPermissions(folder + QStringLiteral("/kelvo"), kExecutable);
    // Listens on a free port and closes again, so the port written into the ini has nobody
    // listening.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QByteArray port = QByteArray::number(closed.serverPort());
    closed.close();
    // The ini beside the program uses that port for both the API and the data connection.
    writeFile(folder + QStringLiteral("/kelvoserver.ini"),
              "[config]\nip=127.0.0.1\napi_port=" + port + "\ndata_port=" + port
                  + "\nlan_port=0\nlan_broadcast=127.255.255.255\n");
    qputenv("KELVO_LAN_BROADCAST", "127.255.255.255");
    // The real client, started from its own folder as installed.
    QProcess *client = startChild(folder + QStringLiteral("/kelvo"));
    QProcess *engine = startChild(copyOfSleep(QStringLiteral("kelvo-engine")), {QString::number(kChildSeconds)});
    // Past its start: the single-instance claim, the tray and the first connection attempt.
    QVERIFY(!client->waitForFinished(1500));
    // The program name the action matches must be kelvo for this client.
    QCOMPARE(ProcessControl::programName(pid_t(client->processId())), QStringLiteral("kelvo"));

    resolve<IntAction>("TreminateKelvoProcess")();
    QVERIFY(ended(client));
    // The sleep copy named kelvo-engine survives.
    QVERIFY(!engine->waitForFinished(300));
#endif
}

void tst_CustomActions::explorerRestartedOnlyWhenNoneRuns()
{
    const QString programs = m_root->path() + QStringLiteral("/programs");
    const QString binary = copyOfSleep(QStringLiteral("explorer.exe.bin"));
    const QString started = programs + QStringLiteral("/started");
    const QString script = programs + QStringLiteral("/start-explorer");
    writeFile(script,
              "#!/bin/sh\necho $$ >> \"" + QFile::encodeName(started) + "\"\nexec \"" + QFile::encodeName(binary)
                  + "\" " + QByteArray::number(kChildSeconds) + "\n",
              kExecutable);
    // The library starts this script in place of the shell.
    qputenv(ShellExecution::kExplorerEnvironmentVariable, QFile::encodeName(script));

    // Pids from the started file, one per line; an absent file gives an empty list.
    auto startedPids = [&] {
        QFile file(started);
        QList<pid_t> pids;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                if (!line.isEmpty())
                    pids.append(line.toInt());
            }
        }
        return pids;
    };
    resolve<IntAction>("RestartExplorer")();
    // Polled, since the start is detached from the call.
    QTRY_COMPARE(startedPids().size(), 1);
    m_detached = startedPids();
    QTRY_VERIFY(ProcessControl::programName(m_detached[0]).contains(QLatin1String("explorer.exe")));

    // With one running, a second call starts nothing; 300 ms is the time allowed for a wrong start
    // to show.
    resolve<IntAction>("RestartExplorer")();
    QTest::qWait(300);
    QCOMPARE(startedPids().size(), 1);

    // Ended, it is started again.
    resolve<IntAction>("TreminateExplorer")();
    QTRY_VERIFY(ProcessControl::programName(m_detached[0]).isEmpty());
    resolve<IntAction>("RestartExplorer")();
    // The third call starts another, and both pids go to cleanup.
    QTRY_COMPARE(startedPids().size(), 2);
    m_detached = startedPids();
}

void tst_CustomActions::runAsCurrentUserDropsRootAndQuotesThePath()
{
    // A folder name with a space, so an unquoted path would name another program.
    const QString folder = m_root->path() + QStringLiteral("/Program Files/Kelvo Client");
    const QString program = folder + QStringLiteral("/kelvo");
    // Program Files is made 0755 and the folder 0777, so a dropped user can reach the folder and
    // write uid there.
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(m_root->path() + QStringLiteral("/Program Files")).constData(), 0755);
    ::chmod(QFile::encodeName(folder).constData(), 0777);
    // The program writes its uid to a temporary file and moves it, so uid appears only complete.
    writeFile(program, "#!/bin/sh\nd=$(dirname \"$0\")\nid -u > \"$d/uid.tmp\"\nmv \"$d/uid.tmp\" \"$d/uid\"\n", kExecutable);
    // Not root: the program runs as this process's user. As root: KELVO_INVOKING_USER names
    // daemon, and the program must run with daemon's uid.
    uid_t expected = geteuid();
    if (geteuid() == 0) {
        Account installing;
        QVERIFY(account("daemon", &installing));
        qputenv("KELVO_INVOKING_USER", installing.name);
        expected = installing.uid;
    }
    resolve<TextAction>("RunAsCurrentUser")(QFile::encodeName(program).constData());
    qunsetenv("KELVO_INVOKING_USER");
    QFile uid(folder + QStringLiteral("/uid"));
    // Polled, since the action returns before the program has run.
    QTRY_VERIFY(uid.exists());
    QVERIFY(uid.open(QIODevice::ReadOnly));
    QCOMPARE(uid.readAll().trimmed().toUInt(), uint(expected));
}

int main(int argc, char **argv)
{
    // A child that holds a file mapped: executable, as the loader maps a
    // module, or only to be read.
    if (argc == 4 && qstrcmp(argv[1], "--map-file") == 0) {
        // An executable mapping stands for a module as a loader maps it; PROT_READ alone is a
        // reader of the file.
        const int protection = qstrcmp(argv[3], "module") == 0 ? PROT_READ | PROT_EXEC : PROT_READ;
        const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        struct stat st;
        // The whole file is mapped privately; any failed step, an empty file included since mmap
        // then gets length 0, exits 1 before ready is printed.
        if (fd < 0 || fstat(fd, &st) != 0
            || mmap(nullptr, static_cast<size_t>(st.st_size), protection, MAP_PRIVATE, fd, 0) == MAP_FAILED)
            return 1;
        // Written with write() so the line reaches the pipe at once, without stdio buffering; the
        // mapping then stays in place for kChildSeconds while the child sleeps.
        const ssize_t written = ::write(STDOUT_FILENO, "ready\n", 6);
        (void)written;
        ::sleep(kChildSeconds);
        return 0;
    }
    // Only the normal run builds Qt's application object and runs the tests.
    QCoreApplication application(argc, argv);
    tst_CustomActions test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_CustomActions.moc"
