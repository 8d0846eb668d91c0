/*
 * Calls the layer's Win32-style functions directly on POSIX and compares their return values, the
 * error left in GetLastError and the files and folders they leave behind. All tests share one
 * temporary root, m_root, each working in its own subfolder of it. init points the layer's
 * platform root into it and clears the code-page and invoking-user variables before every test and
 * every data row, so a variable set by one case never reaches the next. Tests that switch users or
 * change file ownership run only as root and skip or drop rows otherwise.
 */
#include "CodePage.h"
#include "Firewall.h"
#include "NetworkUser.h"
#include "OtherUser.h"
#include "ServiceControl.h"
#include "ShellFolders.h"

#include <QDir>
#include <QProcess>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// The smaller families of the layer: code pages, service states, the
// firewall's rights, special folders, file operations and the user's name.
class tst_SystemServices : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void ansiConversion_data();
    void ansiConversion();
    void wideBufferSizes();
    void serviceStates();
    void firewallChangesNeedAnAdministrator();
    void folders();
    void temporaryFolderIsTheUsersOwn_data();
    void temporaryFolderIsTheUsersOwn();
    void renameOnCollision();
    void deleteKeepsOnlyWhatIsInUse();
    void fileOperationsNeverPassThroughALink();
    void stripPath_data();
    void stripPath();
    void userName();

private:
    // Lives as long as the test object, so the platform root and every folder below it carry over
    // from one test to the next.
    QTemporaryDir m_root;
};

void tst_SystemServices::init()
{
    // Set before every test so each one sees the same platform root inside m_root.
    qputenv("KELVO_PLATFORM_ROOT", QFile::encodeName(m_root.path() + QStringLiteral("/platform")));
    qunsetenv(CodePage::kEnvironmentVariable);
    for (const char *variable : {"SUDO_UID", "PKEXEC_UID", "KELVO_INVOKING_USER"})
        qunsetenv(variable);
}

void tst_SystemServices::ansiConversion_data()
{
    QTest::addColumn<QByteArray>("codePage");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // An empty code page leaves the variable unset, so the first rows exercise the default; init
    // clears it again before the next row.
    QTest::newRow("GBK by default") << QByteArray() << QByteArray("K\xc5\xcc") << QStringLiteral("K盘") << true;
    QTest::newRow("GBK by number") << QByteArray("936") << QByteArray("\xb3\xe5\xcd\xbb") << QStringLiteral("冲突") << true;
    QTest::newRow("UTF-8 by name") << QByteArray("utf-8") << QByteArray("K\xe7\x9b\x98") << QStringLiteral("K盘") << true;
    QTest::newRow("a cut GBK character") << QByteArray() << QByteArray("K\xc5") << QString() << false;
    QTest::newRow("bytes GBK does not know") << QByteArray() << QByteArray("\xff\xff") << QString() << false;
}

void tst_SystemServices::ansiConversion()
{
    QFETCH(QByteArray, codePage);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(bool, valid);
    if (!codePage.isEmpty())
        qputenv(CodePage::kEnvironmentVariable, codePage);
    // Starting ok at the opposite of the expected value proves fromAnsi actually writes it.
    bool ok = !valid;
    QCOMPARE(CodePage::fromAnsi(bytes, &ok), text);
    QCOMPARE(ok, valid);
    WCHAR wide[16];
    // The Win32 call with CP_ACP must agree with fromAnsi, showing both read the same code page;
    // MB_ERR_INVALID_CHARS makes it return 0 on bytes it cannot map.
    const int strict = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.constData(), int(bytes.size()), wide, 16);
    QCOMPARE(strict != 0, valid);
    if (!valid) {
        QCOMPARE(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
        // Without the flag the unknown bytes become replacement characters.
        const int lenient = MultiByteToWideChar(CP_ACP, 0, bytes.constData(), int(bytes.size()), wide, 16);
        QVERIFY(lenient > 0);
        QVERIFY(QString::fromUtf16(wide, lenient).contains(QChar(0xFFFD)));
        return;
    }
    // The round trip back to bytes is checked only for valid rows, since invalid bytes give no
    // text to convert back.
    QCOMPARE(CodePage::toAnsi(text), bytes);
}

void tst_SystemServices::wideBufferSizes()
{
    // Ten characters, so every count below is 10 or 11.
    const QByteArray path = "/opt/kelvo";
    WCHAR wide[MAX_PATH];
    // With its terminator the text needs one unit more than its length.
    QCOMPARE(MultiByteToWideChar(CP_ACP, 0, path.constData(), -1, nullptr, 0), int(path.size() + 1));
    // A buffer of exactly the length, 10, leaves no room for the terminator: the call returns 0
    // and sets ERROR_INSUFFICIENT_BUFFER.
    QCOMPARE(MultiByteToWideChar(CP_ACP, 0, path.constData(), -1, wide, int(path.size())), 0);
    QCOMPARE(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    QCOMPARE(MultiByteToWideChar(CP_ACP, 0, path.constData(), -1, wide, int(path.size() + 1)), int(path.size() + 1));
    QCOMPARE(QString::fromUtf16(wide), QString::fromLatin1(path));
    char ansi[8];
    const std::u16string text = u"K盘";
    // The two characters need three bytes plus the terminator, so a 3-byte buffer fails and an
    // 8-byte one returns 4; that terminator lets the next comparison read ansi as a C string.
    QCOMPARE(WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, ansi, 3, nullptr, nullptr), 0);
    QCOMPARE(WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, ansi, 8, nullptr, nullptr), 4);
    QCOMPARE(QByteArray(ansi), QByteArray("K\xc5\xcc"));
    BOOL replaced = FALSE;
    const std::u16string unknown = u"a\u263Ab";
    // A count of 3 instead of -1 converts without a terminator, so exactly three bytes come back;
    // the character with no code-page form becomes ? and the replaced flag is set.
    QCOMPARE(WideCharToMultiByte(CP_ACP, 0, unknown.c_str(), 3, ansi, 8, nullptr, &replaced), 3);
    QVERIFY(replaced);
    QCOMPARE(QByteArray(ansi, 3), QByteArray("a?b"));
}

void tst_SystemServices::serviceStates()
{
    // Returns the error from opening the service and writes its state only when open and query
    // both succeed, so current keeps its previous value on failure; the manager handle is closed
    // in every case.
    auto state = [](const char16_t *name, DWORD *current) {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
        // Read before any further call can overwrite the last error.
        const DWORD error = service ? ERROR_SUCCESS : GetLastError();
        SERVICE_STATUS status{};
        if (service && QueryServiceStatus(service, &status))
            *current = status.dwCurrentState;
        if (service)
            CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return error;
    };
    DWORD current = 0;
    // MpsSvc must be running before the test stops it.
    QCOMPARE(state(u"MpsSvc", &current), DWORD(ERROR_SUCCESS));
    QCOMPARE(current, SERVICE_RUNNING);
    QCOMPARE(state(u"NoSuchService", &current), ERROR_SERVICE_DOES_NOT_EXIST);
    // The lower-case name still reaches MpsSvc, as the query below shows, so service names are
    // matched without regard to case.
    QVERIFY(ServiceControl::setState(QStringLiteral("mpssvc"), SERVICE_STOPPED));
    QCOMPARE(state(u"MpsSvc", &current), DWORD(ERROR_SUCCESS));
    QCOMPARE(current, SERVICE_STOPPED);
    // SharedAccess is a separate service and stays running after MpsSvc stops.
    QCOMPARE(state(u"SharedAccess", &current), DWORD(ERROR_SUCCESS));
    QCOMPARE(current, SERVICE_RUNNING);
}

void tst_SystemServices::firewallChangesNeedAnAdministrator()
{
    if (geteuid() != 0)
        QSKIP("switching users needs root");
    const passwd *entry = getpwnam("nobody");
    if (!entry)
        QSKIP("the account nobody is needed");
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    // Runs the whole COM sequence from initialise to uninitialise in one call, so it can run under
    // the other account as well as here; it returns the first failing HRESULT, or the result of
    // Add.
    auto addRule = []() -> HRESULT {
        CoInitialize(nullptr);
        INetFwPolicy2 *policy = nullptr;
        INetFwRules *rules = nullptr;
        INetFwRule *rule = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                      reinterpret_cast<void **>(&policy));
        if (SUCCEEDED(hr))
            hr = policy->get_Rules(&rules);
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                                  reinterpret_cast<void **>(&rule));
        if (SUCCEEDED(hr)) {
            BSTR name = SysAllocString(u"rule");
            rule->put_Name(name);
            SysFreeString(name);
            // Only the outcome of adding the rule is returned; the rule object is released right
            // after.
            hr = rules->Add(rule);
            rule->Release();
        }
        if (rules)
            rules->Release();
        if (policy)
            policy->Release();
        CoUninitialize();
        return hr;
    };
    // The lambda gives 0 only when the unprivileged account is refused with E_ACCESSDENIED, so any
    // other outcome, success included, fails the test.
    QCOMPARE(OtherUser::run(uid, gid, [&] { return addRule() == E_ACCESSDENIED ? 0 : 1; }), 0);
    // As root the same sequence succeeds.
    QCOMPARE(addRule(), S_OK);
    // Objects are made only where COM is initialised.
    INetFwPolicy2 *policy = nullptr;
    // addRule has just uninitialised COM on this thread, so this call runs without it.
    QCOMPARE(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                              reinterpret_cast<void **>(&policy)),
             CO_E_NOTINITIALIZED);
}

void tst_SystemServices::folders()
{
    const QString home = m_root.path() + QStringLiteral("/home");
    // HOME points into the fresh root, where no Documents folder exists yet.
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_root.path() + QStringLiteral("/config")));
    WCHAR path[MAX_PATH];
    // Without CSIDL_FLAG_CREATE the lookup fails because the folder is missing; with it the folder
    // is made and its path returned.
    QVERIFY(FAILED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, path)));
    QVERIFY(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, 0, path)));
    QCOMPARE(QString::fromUtf16(path), home + QStringLiteral("/Documents"));
    QVERIFY(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, path)));
    // The profile folder is HOME itself.
    QCOMPARE(QString::fromUtf16(path), home);
}

void tst_SystemServices::temporaryFolderIsTheUsersOwn_data()
{
    // variable is the TMPDIR value relative to base; taken says whether the layer accepts it or
    // falls back to XDG_DATA_HOME/Temp.
    QTest::addColumn<QString>("variable");
    QTest::addColumn<bool>("taken");
    QTest::newRow("private folder") << QStringLiteral("private") << true;
    QTest::newRow("shared folder") << QStringLiteral("shared") << false;
    QTest::newRow("link of the user's to a private folder") << QStringLiteral("link") << true;
    // The same target as link, but this link sits in a folder anyone may write in, so it is
    // refused.
    QTest::newRow("link in a shared folder") << QStringLiteral("shared/link") << false;
    QTest::newRow("below a link in a shared folder") << QStringLiteral("shared/link/inner") << false;
    // An empty row sets TMPDIR to the relative path tmp, which is refused.
    QTest::newRow("relative") << QStringLiteral("") << false;
    // A null string leaves TMPDIR unset.
    QTest::newRow("unset") << QString() << false;
    // Only root can hand a folder to another owner, so this row exists only then.
    if (geteuid() == 0)
        QTest::newRow("another user's folder") << QStringLiteral("nobodys") << false;
}

void tst_SystemServices::temporaryFolderIsTheUsersOwn()
{
    QFETCH(QString, variable);
    QFETCH(bool, taken);
    const QString base = m_root.path() + QStringLiteral("/temporary");
    const QString data = m_root.path() + QStringLiteral("/data");
    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    // The setup repeats for every row; existing folders make mkpath a no-op.
    for (const char *name : {"private/", "private/inner", "shared", "nobodys"})
        QDir().mkpath(base + QLatin1Char('/') + QLatin1String(name));
    ::chmod(QFile::encodeName(base + QStringLiteral("/private")).constData(), 0700);
    ::chmod(QFile::encodeName(base + QStringLiteral("/shared")).constData(), 01777);
    if (geteuid() == 0)
        QVERIFY(::chown(QFile::encodeName(base + QStringLiteral("/nobodys")).constData(), 65534, 65534) == 0);
    QFile::link(base + QStringLiteral("/private"), base + QStringLiteral("/link"));
    QFile::link(base + QStringLiteral("/private"), base + QStringLiteral("/shared/link"));
    if (variable.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", variable.isEmpty() ? QByteArray("tmp") : QFile::encodeName(base + QLatin1Char('/') + variable));

    // The result always ends in a separator: for the row private it is base/private/, for a
    // refused value data/Temp/.
    const QString expected = (taken ? base + QLatin1Char('/') + variable : data + QStringLiteral("/Temp")) + QLatin1Char('/');
    WCHAR path[MAX_PATH];
    // On success the count excludes the terminator and equals the length of expected.
    QCOMPARE(GetTempPathW(MAX_PATH, path), DWORD(expected.size()));
    QCOMPARE(QString::fromUtf16(path), expected);
    // A 4-unit buffer is too small; the call then returns the size needed including the
    // terminator, one more than the length.
    QCOMPARE(GetTempPathW(4, path), DWORD(expected.size() + 1));
    // Cleared so TMPDIR does not reach the tests that follow.
    qunsetenv("TMPDIR");
}

void tst_SystemServices::renameOnCollision()
{
    const QString folder = m_root.path() + QStringLiteral("/rename");
    QDir().mkpath(folder);
    for (const char *name : {"Au_.exe", "Au_K.exe"}) {
        QFile file(folder + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    auto rename = [&](FILEOP_FLAGS flags) {
        // Shell file operations take lists ending in two nulls: the appended null plus the
        // terminator of c_str.
        const std::u16string from = (folder + QStringLiteral("/Au_.exe")).toStdU16String() + u'\0';
        const std::u16string to = (folder + QStringLiteral("/Au_K.exe")).toStdU16String() + u'\0';
        SHFILEOPSTRUCTW operation{};
        operation.wFunc = FO_RENAME;
        operation.pFrom = from.c_str();
        operation.pTo = to.c_str();
        operation.fFlags = flags;
        return SHFileOperationW(&operation);
    };
    // Without the flag an existing target is an error and nothing is renamed.
    QCOMPARE(rename(FOF_NOCONFIRMATION), int(ERROR_ALREADY_EXISTS));
    // With it the file takes a free name, Au_K (2).exe, and the existing Au_K.exe stays.
    QCOMPARE(rename(FOF_RENAMEONCOLLISION | FOF_NOCONFIRMATION), 0);
    QVERIFY(QFile::exists(folder + QStringLiteral("/Au_K (2).exe")));
    QVERIFY(QFile::exists(folder + QStringLiteral("/Au_K.exe")));
    // Au_.exe is gone after the previous rename, so a third attempt finds no source.
    QCOMPARE(rename(FOF_RENAMEONCOLLISION), int(ERROR_FILE_NOT_FOUND));
}

void tst_SystemServices::deleteKeepsOnlyWhatIsInUse()
{
    const QString folder = m_root.path() + QStringLiteral("/delete");
    QDir().mkpath(folder + QStringLiteral("/a/b"));
    QFile::copy(QStringLiteral("/bin/sleep"), folder + QStringLiteral("/a/running"));
    // Owner read and execute only, enough to start the copy.
    QFile::setPermissions(folder + QStringLiteral("/a/running"), QFile::ReadOwner | QFile::ExeOwner);
    QFile(folder + QStringLiteral("/a/b/.dot")).open(QIODevice::WriteOnly);
    QFile(folder + QStringLiteral("/top")).open(QIODevice::WriteOnly);
    QProcess running;
    // Runs the copy for 30 seconds so it is in use during the first delete.
    running.start(folder + QStringLiteral("/a/running"), {QStringLiteral("30")});
    QVERIFY(running.waitForStarted(5000));
    const std::u16string from = folder.toStdU16String() + u'\0';
    SHFILEOPSTRUCTW operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.c_str();
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    // The delete carries on past the file in use: everything else goes, including a folder holding
    // only a dot file, and the result reports the sharing violation.
    QCOMPARE(SHFileOperationW(&operation), int(ERROR_SHARING_VIOLATION));
    QVERIFY(QFile::exists(folder + QStringLiteral("/a/running")));
    QVERIFY(!QFile::exists(folder + QStringLiteral("/a/b")));
    QVERIFY(!QFile::exists(folder + QStringLiteral("/top")));
    // Waiting for the process to end before the second delete means the file is no longer in use.
    running.kill();
    running.waitForFinished(5000);
    // The same operation now removes the remaining file and every folder up to folder itself.
    QCOMPARE(SHFileOperationW(&operation), 0);
    QVERIFY(!QFileInfo::exists(folder));
}

void tst_SystemServices::fileOperationsNeverPassThroughALink()
{
    // A folder elsewhere, and links to it where a folder of the tree was, in
    // a folder every user may write in.
    const QString folder = m_root.path() + QStringLiteral("/linked");
    const QString elsewhere = m_root.path() + QStringLiteral("/elsewhere");
    QDir().mkpath(folder + QStringLiteral("/tree"));
    QDir().mkpath(elsewhere);
    ::chmod(QFile::encodeName(folder).constData(), 01777);
    QFile(elsewhere + QStringLiteral("/kept")).open(QIODevice::WriteOnly);
    QFile(elsewhere + QStringLiteral("/Au_.exe")).open(QIODevice::WriteOnly);
    QVERIFY(QFile::link(elsewhere, folder + QStringLiteral("/tree/inner")));
    QVERIFY(QFile::link(elsewhere, folder + QStringLiteral("/through")));
    // Entries that a walk by name or by opening would trip over.
    QVERIFY(::mkfifo(QFile::encodeName(folder + QStringLiteral("/tree/fifo")).constData(), 0600) == 0);
    QFile(folder + QStringLiteral("/tree/a\nname")).open(QIODevice::WriteOnly);

    // Each call builds its own double-null lists and suppresses any prompt or error window.
    auto operate = [](UINT function, const QString &path, const QString &target = QString()) {
        const std::u16string from = path.toStdU16String() + u'\0';
        const std::u16string to = target.toStdU16String() + u'\0';
        SHFILEOPSTRUCTW operation{};
        operation.wFunc = function;
        operation.pFrom = from.c_str();
        operation.pTo = to.c_str();
        operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
        return SHFileOperationW(&operation);
    };
    // A path through the link is refused, whatever lies behind it.
    QCOMPARE(operate(FO_DELETE, folder + QStringLiteral("/through/kept")), int(ERROR_ACCESS_DENIED));
    // Renaming through the link reports the source as missing instead of following the link to the
    // real file.
    QCOMPARE(operate(FO_RENAME, folder + QStringLiteral("/through/Au_.exe"), folder + QStringLiteral("/through/Au_K.exe")),
             int(ERROR_FILE_NOT_FOUND));
    // A link inside the tree goes as itself.
    QCOMPARE(operate(FO_DELETE, folder + QStringLiteral("/tree")), 0);
    // The whole tree goes, fifo and newline name included, while the files behind the inner link
    // stay, so the link was removed and not followed.
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/tree")));
    QVERIFY(QFile::exists(elsewhere + QStringLiteral("/kept")));
    QVERIFY(QFile::exists(elsewhere + QStringLiteral("/Au_.exe")));
}

void tst_SystemServices::stripPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("Linux path") << "/usr/bin/kelvo.exe" << "kelvo.exe";
    // Backslashes count as separators as well.
    QTest::newRow("Windows path") << "C:\\Program Files\\Kelvo\\KELVO.EXE" << "KELVO.EXE";
    QTest::newRow("name only") << "explorer.exe" << "explorer.exe";
    // Only the last component is kept, and a closing separator keeps the one before it: /usr/bin/
    // gives bin/.
    QTest::newRow("closing separator kept") << "/usr/bin/" << "bin/";
}

void tst_SystemServices::stripPath()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    std::u16string buffer = path.toStdU16String();
    // Strips in place, so the buffer is read back up to its new terminator.
    PathStripPathW(buffer.data());
    QCOMPARE(QString::fromUtf16(buffer.c_str()), name);
}

void tst_SystemServices::userName()
{
    WCHAR name[80];
    DWORD length = 80;
    // A null first argument asks for the current user.
    QCOMPARE(WNetGetUserW(nullptr, name, &length), DWORD(ERROR_SUCCESS));
    const passwd *self = getpwuid(geteuid());
    QCOMPARE(QString::fromUtf16(name), QString::fromLocal8Bit(self->pw_name));
    length = 1;
    // A one-unit buffer is too small: the call reports ERROR_MORE_DATA and sets length to the
    // name's length plus the terminator, 5 for root.
    QCOMPARE(WNetGetUserW(nullptr, name, &length), DWORD(ERROR_MORE_DATA));
    QCOMPARE(length, DWORD(qstrlen(self->pw_name) + 1));
    if (geteuid() == 0 && getpwnam("nobody")) {
        // Root started for another user names that user.
        qputenv("KELVO_INVOKING_USER", "nobody");
        length = 80;
        QCOMPARE(WNetGetUserW(nullptr, name, &length), DWORD(ERROR_SUCCESS));
        QCOMPARE(QString::fromUtf16(name), QStringLiteral("nobody"));
        qunsetenv("KELVO_INVOKING_USER");
    }
}

QTEST_GUILESS_MAIN(tst_SystemServices)
#include "tst_SystemServices.moc"
