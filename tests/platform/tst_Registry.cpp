/*
 * Tests the Win32 registry functions as this program provides them over hive files kept under a
 * platform root directory named by an environment variable. Each test gets an empty root from
 * init, drives the W and A entry points, and then checks both the results the API returns and the
 * files left on disk: the per-user hive, the machine-wide hive, lock files and per-user part
 * files. Several tests fork, or use OtherUser::run to act as another account, to check behaviour
 * across processes and users. Those user tests need root and skip otherwise. The WOW64 flag set
 * through Registry::setWow64Process is process-wide state, so tests that change it put it back.
 */
#include "Registry.h"

#include "CodePage.h"
#include "OtherUser.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A class id key relative to HKEY_CLASSES_ROOT; the view tests look for it both under
// SOFTWARE\Classes and under its WOW6432Node sibling.
const std::u16string kClassKey = u"CLSID\\{11111111-2222-3333-4444-555555555555}";

// size() of the result excludes the terminator, so callers that store REG_SZ data add one char
// themselves.
std::u16string wide(const QString &text)
{
    return text.toStdU16String();
}

// Reads a value in two calls: a size query with no buffer, then the read into a buffer of that
// size. If the first call fails, its status is reported and the empty buffer gives an empty
// string. Trailing NULs are chopped, so a 6-byte "K盘" with terminator gives 3 chars, then 2.
QString stringValue(HKEY key, const char16_t *name, LSTATUS *status = nullptr)
{
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    QByteArray data(static_cast<int>(size), '\0');
    if (rc == ERROR_SUCCESS)
        rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size);
    if (status)
        *status = rc;
    QString text = QString::fromUtf16(reinterpret_cast<const char16_t *>(data.constData()), data.size() / 2);
    while (text.endsWith(QChar(0)))
        text.chop(1);
    return text;
}

// Any failure to open counts as absent, whether the key is missing or access is denied; view adds
// KEY_WOW64_32KEY or KEY_WOW64_64KEY to the request.
bool keyExists(HKEY root, const std::u16string &path, REGSAM view = 0)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Stops at the first status that is not success, which ends the list normally with
// ERROR_NO_MORE_ITEMS but would also end it silently on any other error.
QStringList subkeyNames(HKEY key)
{
    QStringList names;
    for (DWORD i = 0;; ++i) {
        // Room for the longest name plus its terminator; on return length holds the chars written
        // without the terminator.
        WCHAR name[kRegistryMaxKeyNameLength + 1];
        DWORD length = kRegistryMaxKeyNameLength + 1;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.append(QString::fromUtf16(name, static_cast<qsizetype>(length)));
    }
    return names;
}

// Makes the machine-wide key with a list that lets everyone read it and the
// named user do anything, handed down to what is made below it.
LSTATUS createGrantedKey(const char16_t *path, const char16_t *user)
{
    // A SID for everyone, built by hand so it can go into the first entry as a SID rather than as
    // a name.
    PSID everyone = nullptr;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
        return ERROR_INVALID_SID;
    // Entry 0 gives everyone read access, entry 1 gives the named user full access; both pass down
    // to sub-keys.
    EXPLICIT_ACCESS_W entries[2] = {};
    entries[0].grfAccessPermissions = KEY_READ;
    entries[0].grfAccessMode = SET_ACCESS;
    entries[0].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[0].Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    // The name helper takes a non-const pointer, so the user name is copied into a buffer it may
    // point at.
    std::u16string name = user;
    BuildExplicitAccessWithNameW(&entries[1], name.data(), KEY_ALL_ACCESS, SET_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    PACL acl = nullptr;
    // No list is passed in, so the new list holds just these two entries; the DWORD error becomes
    // the status.
    LSTATUS status = static_cast<LSTATUS>(SetEntriesInAclW(2, entries, nullptr, &acl));
    PSECURITY_DESCRIPTOR descriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
    // The descriptor is only filled when the list was built; a failure in either step turns into
    // ERROR_INVALID_SECURITY_DESCR.
    if (status == ERROR_SUCCESS
        && (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)
            || !SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE)))
        status = ERROR_INVALID_SECURITY_DESCR;
    if (status == ERROR_SUCCESS) {
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
        HKEY key = nullptr;
        // The descriptor goes in through the security attributes, so the list is attached as the
        // key is made.
        status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_READ, &attributes, &key, nullptr);
        RegCloseKey(key);
    }
    // Everything allocated is freed whatever the status, after the last use of the list and the
    // descriptor.
    LocalFree(acl);
    LocalFree(descriptor);
    FreeSid(everyone);
    return status;
}

} // namespace

// QTest runs init before and cleanup after each slot, and once per row in data-driven slots, so
// each test sees a fresh root.
class tst_Registry : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void valuesRoundTrip_data();
    void valuesRoundTrip();
    void ansiValuesAreKeptAsUnicode();
    void missingKeysAndValues();
    void keysEnumerateByNameIgnoringCase();
    void deletionNeedsAnEmptyKeyUnlessRecursive();
    void staleHandleAfterDeletion();
    void viewsOfThe32BitProgram_data();
    void viewsOfThe32BitProgram();
    void currentUserHiveIsTheUsersOwn();
    void runValueKeepsAnAutostartEntry();
    void corruptHiveIsReportedNotReplaced();
    void concurrentProcessesLoseNoWrite();
    void accessListsBindUnprivilegedUsers();
    void sharedRootsRegistryIsMadeByRoot();
    void usersFillTheKeysGrantedToThemAlone();
    void spoiledPartHidesOnlyItsKey_data();
    void spoiledPartHidesOnlyItsKey();
    void writerKilledMidwayLeavesAReadableHive();
    void plantedFilesAreNotTrusted_data();
    void plantedFilesAreNotTrusted();

private:
    // Owned by the fixture: made in init and deleted in cleanup, which removes the directory with
    // every hive in it.
    QTemporaryDir *m_root = nullptr;
};

void tst_Registry::init()
{
    m_root = new QTemporaryDir;
    // Points every Registry call of the test at the new empty directory.
    qputenv("KELVO_PLATFORM_ROOT", QFile::encodeName(m_root->path()));
    // A data-driven test sets this flag, so each test starts in the 64-bit view.
    Registry::setWow64Process(false);
}

void tst_Registry::cleanup()
{
    delete m_root;
    m_root = nullptr;
}

void tst_Registry::valuesRoundTrip_data()
{
    QTest::addColumn<DWORD>("type");
    QTest::addColumn<QByteArray>("data");
    const QString text = QStringLiteral("K盘");
    QTest::newRow("string with terminator")
        << REG_SZ << QByteArray(reinterpret_cast<const char *>(text.utf16()), (text.size() + 1) * 2);
    QTest::newRow("empty string") << REG_SZ << QByteArray();
    const DWORD attributes = 0xF8801148u;
    QTest::newRow("number") << REG_DWORD << QByteArray(reinterpret_cast<const char *>(&attributes), 4);
    QTest::newRow("binary with zeros") << REG_BINARY << QByteArray("\0\1\2\0", 4);
}

void tst_Registry::valuesRoundTrip()
{
    QFETCH(DWORD, type);
    QFETCH(QByteArray, data);
    HKEY key = nullptr;
    DWORD disposition = 0;
    // The intermediate keys Kelvo and Deep do not exist yet and are made on the way, and the leaf
    // is reported as new.
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kelvo\\Deep\\Key", 0, nullptr, 0, KEY_ALL_ACCESS,
                             nullptr, &key, &disposition),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(disposition, REG_CREATED_NEW_KEY);
    QCOMPARE(RegSetValueExW(key, u"Value", 0, type, reinterpret_cast<const BYTE *>(data.constData()),
                            static_cast<DWORD>(data.size())),
             LSTATUS(ERROR_SUCCESS));
    RegCloseKey(key);

    // A second handle, as another process would open it.
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\kelvo\\deep\\KEY", 0, nullptr, 0, KEY_READ, nullptr, &key,
                             &disposition),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(disposition, REG_OPENED_EXISTING_KEY);
    DWORD readType = 0;
    DWORD size = 0;
    QCOMPARE(RegQueryValueExW(key, u"value", nullptr, &readType, nullptr, &size), LSTATUS(ERROR_SUCCESS));
    QCOMPARE(readType, type);
    // The size query reports the stored byte count exactly, terminator included for the string
    // row.
    QCOMPARE(size, DWORD(data.size()));
    QByteArray read(data.size() + 4, 'x');
    // One byte short of the data. For the 6-byte row, small = 5 gives ERROR_MORE_DATA and small is
    // set back to 6. The empty row is skipped, because a zero-byte buffer would already fit.
    DWORD small = data.isEmpty() ? 0 : static_cast<DWORD>(data.size() - 1);
    if (!data.isEmpty()) {
        QCOMPARE(RegQueryValueExW(key, u"value", nullptr, &readType, reinterpret_cast<LPBYTE>(read.data()), &small),
                 LSTATUS(ERROR_MORE_DATA));
        QCOMPARE(small, DWORD(data.size()));
    }
    // A buffer 4 bytes larger than needed; only the first size bytes are compared, so size must
    // come back as the true length, not the buffer size.
    size = static_cast<DWORD>(read.size());
    QCOMPARE(RegQueryValueExW(key, u"value", nullptr, &readType, reinterpret_cast<LPBYTE>(read.data()), &size),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(read.left(static_cast<int>(size)), data);
    // A read-only handle cannot write.
    QCOMPARE(RegSetValueExW(key, u"Other", 0, REG_SZ, nullptr, 0), LSTATUS(ERROR_ACCESS_DENIED));
    RegCloseKey(key);
}

void tst_Registry::ansiValuesAreKeptAsUnicode()
{
    // A-function text is converted through the code page named here, so it must be set before the
    // first A call.
    qputenv(CodePage::kEnvironmentVariable, "GBK");
    HKEY key = nullptr;
    QCOMPARE(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Kelvo", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
             LSTATUS(ERROR_SUCCESS));
    // In GBK, K takes one byte and 盘 takes two, so the ANSI form is 3 bytes, stored without a
    // terminator.
    const QByteArray gbk = CodePage::toAnsi(QStringLiteral("K盘"));
    QCOMPARE(gbk.size(), 3);
    // A null name addresses the key's default value.
    QCOMPARE(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(gbk.constData()), 3),
             LSTATUS(ERROR_SUCCESS));
    RegCloseKey(key);

    QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Kelvo", 0, KEY_READ, &key), LSTATUS(ERROR_SUCCESS));
    // Read back through the W function, the ANSI bytes must have been stored as Unicode text.
    QCOMPARE(stringValue(key, nullptr), QStringLiteral("K盘"));
    char ansi[16] = {};
    DWORD size = sizeof ansi;
    // An empty name also addresses the default value; converted back, it gives the same 3 bytes
    // and a size of 3.
    QCOMPARE(RegQueryValueExA(key, "", nullptr, nullptr, reinterpret_cast<LPBYTE>(ansi), &size), LSTATUS(ERROR_SUCCESS));
    QCOMPARE(QByteArray(ansi, static_cast<int>(size)), gbk);
    RegCloseKey(key);
}

void tst_Registry::missingKeysAndValues()
{
    HKEY key = nullptr;
    // Nothing was made, so opening, deleting in the 64-bit view and deleting a tree all report
    // ERROR_FILE_NOT_FOUND.
    QCOMPARE(RegOpenKeyExW(HKEY_CLASSES_ROOT, kClassKey.c_str(), 0, KEY_READ, &key), LSTATUS(ERROR_FILE_NOT_FOUND));
    QCOMPARE(RegDeleteKeyExW(HKEY_CLASSES_ROOT, kClassKey.c_str(), KEY_WOW64_64KEY, 0), LSTATUS(ERROR_FILE_NOT_FOUND));
    QCOMPARE(SHDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Nothing"), LSTATUS(ERROR_FILE_NOT_FOUND));
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kelvo", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
             LSTATUS(ERROR_SUCCESS));
    LSTATUS status = ERROR_SUCCESS;
    // Goes through stringValue's first call only, because the size query fails.
    stringValue(key, u"absent", &status);
    QCOMPARE(status, LSTATUS(ERROR_FILE_NOT_FOUND));
    QCOMPARE(RegDeleteValueW(key, u"absent"), LSTATUS(ERROR_FILE_NOT_FOUND));
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_SUCCESS));
    // The first close frees the handle, so closing it again reports an invalid handle.
    QCOMPARE(RegCloseKey(key), LSTATUS(ERROR_INVALID_HANDLE));
}

void tst_Registry::keysEnumerateByNameIgnoringCase()
{
    HKEY key = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Order", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
             LSTATUS(ERROR_SUCCESS));
    // "ALPHA" matches "Alpha" regardless of case, so it opens that key rather than making a
    // fourth; the first spelling is kept.
    for (const char16_t *name : {u"beta", u"Alpha", u"gamma", u"ALPHA"}) {
        HKEY sub = nullptr;
        QCOMPARE(RegCreateKeyExW(key, name, 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), LSTATUS(ERROR_SUCCESS));
        RegCloseKey(sub);
    }
    // Enumeration sorts by name regardless of case, so "Alpha" comes before "beta" though 'b' is
    // lower-case.
    QCOMPARE(subkeyNames(key), (QStringList{"Alpha", "beta", "gamma"}));
    DWORD subKeys = 0;
    DWORD longest = 0;
    QCOMPARE(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &longest, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(subKeys, DWORD(3));
    // The longest name is 5 chars ("Alpha" or "gamma"), counted without the terminator.
    QCOMPARE(longest, DWORD(5));
    WCHAR small[3];
    DWORD length = 3;
    // Index 0 is "Alpha", 5 chars plus a terminator, which does not fit 3 chars.
    QCOMPARE(RegEnumKeyExW(key, 0, small, &length, nullptr, nullptr, nullptr, nullptr), LSTATUS(ERROR_MORE_DATA));
    RegCloseKey(key);
}

void tst_Registry::deletionNeedsAnEmptyKeyUnlessRecursive()
{
    HKEY key = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Tree\\a\\b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
             LSTATUS(ERROR_SUCCESS));
    RegCloseKey(key);
    // Tree still has a and b below it, so a plain delete is refused.
    QCOMPARE(RegDeleteKeyExW(HKEY_CURRENT_USER, u"Software\\Tree", 0, 0), LSTATUS(ERROR_ACCESS_DENIED));
    QCOMPARE(RegDeleteKeyExW(HKEY_CURRENT_USER, u"Software\\Tree\\a\\b", 0, 0), LSTATUS(ERROR_SUCCESS));
    QVERIFY(keyExists(HKEY_CURRENT_USER, u"Software\\Tree\\a"));
    // SHDeleteKeyW removes the whole subtree and leaves the parent Software in place.
    QCOMPARE(SHDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Tree"), LSTATUS(ERROR_SUCCESS));
    QVERIFY(!keyExists(HKEY_CURRENT_USER, u"Software\\Tree"));
    QVERIFY(keyExists(HKEY_CURRENT_USER, u"Software"));
    // The roots themselves stay.
    QCOMPARE(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes", KEY_WOW64_64KEY, 0), LSTATUS(ERROR_ACCESS_DENIED));
}

void tst_Registry::staleHandleAfterDeletion()
{
    HKEY key = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Gone", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr),
             LSTATUS(ERROR_SUCCESS));
    // The handle stays open while its key is deleted.
    QCOMPARE(SHDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Gone"), LSTATUS(ERROR_SUCCESS));
    // A key made again under the same name is not the one the handle names.
    HKEY again = nullptr;
    // A new key under the same name is made before the write, to show that the stale handle does
    // not attach to it.
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Gone", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &again,
                             nullptr),
             LSTATUS(ERROR_SUCCESS));
    // ERROR_KEY_DELETED, not success, shows the handle still refers to the deleted key.
    QCOMPARE(RegSetValueExW(key, u"v", 0, REG_SZ, nullptr, 0), LSTATUS(ERROR_KEY_DELETED));
    RegCloseKey(again);
    RegCloseKey(key);
}

void tst_Registry::viewsOfThe32BitProgram_data()
{
    // wow64 stands for a 32-bit program, view is the flag it passes, and inNativeView is where the
    // key must end up.
    QTest::addColumn<bool>("wow64");
    QTest::addColumn<REGSAM>("view");
    QTest::addColumn<bool>("inNativeView");
    QTest::newRow("64-bit program") << false << REGSAM(0) << true;
    QTest::newRow("32-bit program") << true << REGSAM(0) << false;
    QTest::newRow("32-bit program asking for the 64-bit view") << true << KEY_WOW64_64KEY << true;
    QTest::newRow("64-bit program asking for the 32-bit view") << false << KEY_WOW64_32KEY << false;
}

void tst_Registry::viewsOfThe32BitProgram()
{
    QFETCH(bool, wow64);
    QFETCH(REGSAM, view);
    QFETCH(bool, inNativeView);
    // The flag only covers the creation; it is reset before the checks, so they read from a 64-bit
    // program's side.
    Registry::setWow64Process(wow64);
    HKEY key = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_CLASSES_ROOT, kClassKey.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &key,
                             nullptr),
             LSTATUS(ERROR_SUCCESS));
    HKEY sub = nullptr;
    // Relative to the handle just opened, with the same view flag; the child must land in the same
    // view as its parent.
    QCOMPARE(RegCreateKeyExW(key, u"Instance", 0, nullptr, 0, KEY_WRITE | view, nullptr, &sub, nullptr),
             LSTATUS(ERROR_SUCCESS));
    RegCloseKey(sub);
    RegCloseKey(key);
    Registry::setWow64Process(false);
    // HKEY_CLASSES_ROOT keys are looked for under HKLM\SOFTWARE\Classes. A 32-bit program without
    // KEY_WOW64_64KEY lands under WOW6432Node: for the row (true, 0, false) only the redirected
    // path exists.
    const std::u16string native = u"SOFTWARE\\Classes\\" + kClassKey + u"\\Instance";
    const std::u16string redirected = u"SOFTWARE\\Classes\\WOW6432Node\\" + kClassKey + u"\\Instance";
    QCOMPARE(keyExists(HKEY_LOCAL_MACHINE, native), inNativeView);
    QCOMPARE(keyExists(HKEY_LOCAL_MACHINE, redirected), !inNativeView);
    QCOMPARE(keyExists(HKEY_CLASSES_ROOT, kClassKey, KEY_WOW64_64KEY), inNativeView);
    QCOMPARE(keyExists(HKEY_CLASSES_ROOT, kClassKey, KEY_WOW64_32KEY), !inNativeView);
}

void tst_Registry::currentUserHiveIsTheUsersOwn()
{
    HKEY key = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Mine", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
             LSTATUS(ERROR_SUCCESS));
    RegCloseKey(key);
    // The hive file is named from the effective uid, and a HKCU write must have made it.
    QVERIFY(QFile::exists(Registry::userHivePath(geteuid())));
    QVERIFY(!keyExists(HKEY_LOCAL_MACHINE, u"Software\\Mine"));
    QFileInfo hive(Registry::userHivePath(geteuid()));
    // The per-user hive must not be readable or writable by others, nor readable by its group.
    QCOMPARE(hive.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ReadGroup),
             QFileDevice::Permissions());
}

void tst_Registry::runValueKeepsAnAutostartEntry()
{
    HKEY key = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr),
             LSTATUS(ERROR_SUCCESS));
    // The space in the path is what makes the Exec line need quotes.
    const QString program = QStringLiteral("/opt/my apps/kelvo");
    const std::u16string data = wide(program);
    // The size counts the terminator: 18 chars + 1 = 19 UTF-16 units, 38 bytes.
    QCOMPARE(RegSetValueExW(key, u"KELVO", 0, REG_SZ, reinterpret_cast<const BYTE *>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * 2)),
             LSTATUS(ERROR_SUCCESS));
    // A value under the Run key is mirrored into an autostart file, placed under XDG_CONFIG_HOME
    // if set, otherwise under the home directory.
    const QString entry = Registry::autostartEntryPath(QStringLiteral("KELVO"));
    QVERIFY(entry.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME").isEmpty()
                                 ? QDir::homePath()
                                 : qEnvironmentVariable("XDG_CONFIG_HOME")));
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QVERIFY2(text.contains(QStringLiteral("Exec=\"/opt/my apps/kelvo\"\n")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("Name=KELVO\n")));
    file.close();
    // Deleting the value must also remove its autostart file.
    QCOMPARE(RegDeleteValueW(key, u"KELVO"), LSTATUS(ERROR_SUCCESS));
    QVERIFY(!QFile::exists(entry));
    RegCloseKey(key);
}

void tst_Registry::corruptHiveIsReportedNotReplaced()
{
    HKEY key = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kept", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
             LSTATUS(ERROR_SUCCESS));
    RegCloseKey(key);
    QFile hive(Registry::userHivePath(geteuid()));
    QVERIFY(hive.open(QIODevice::ReadWrite));
    const qint64 size = hive.size();
    // Cuts the hive file to half its size to spoil it.
    QVERIFY(hive.resize(size / 2));
    hive.close();
    // The next write reports ERROR_BADDB instead of starting a new, empty hive.
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\New", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
             LSTATUS(ERROR_BADDB));
    // The file keeps its cut size, so it was not rewritten.
    QCOMPARE(QFileInfo(hive.fileName()).size(), size / 2);
}

void tst_Registry::concurrentProcessesLoseNoWrite()
{
    // Several processes add values to one key at once; every one survives.
    constexpr int kProcesses = 4;
    // 4 processes each write 40 distinct names "p<p>-v<i>", so 160 values must be found if no
    // write is lost.
    constexpr int kValuesEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        QVERIFY(pid >= 0);
        // The child reopens the key for each write, so every value is a separate update of the
        // machine-wide hive racing with the others.
        if (pid == 0) {
            for (int i = 0; i < kValuesEach; ++i) {
                HKEY key = nullptr;
                if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                    nullptr)
                    != ERROR_SUCCESS)
                    _exit(1);
                const std::u16string name = wide(QStringLiteral("p%1-v%2").arg(p).arg(i));
                const DWORD number = static_cast<DWORD>(i);
                if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&number), 4)
                    != ERROR_SUCCESS)
                    _exit(2);
                RegCloseKey(key);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        // All children are reaped before the count is read; a non-zero exit status fails the test.
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
    HKEY key = nullptr;
    QCOMPARE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, KEY_READ, &key), LSTATUS(ERROR_SUCCESS));
    DWORD values = 0;
    QCOMPARE(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                              nullptr, nullptr),
             LSTATUS(ERROR_SUCCESS));
    QCOMPARE(values, DWORD(kProcesses * kValuesEach));
    RegCloseKey(key);
}

void tst_Registry::accessListsBindUnprivilegedUsers()
{
    if (geteuid() != 0)
        QSKIP("switching users needs root");
    const passwd *entry = getpwnam("nobody");
    if (!entry)
        QSKIP("the account nobody is needed");
    // Copied at once, because later getpwnam calls may reuse the buffer behind entry.
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    // The state must be reachable by the other user, as the platform root of a machine is.
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/kelvo-registry-access.XXXXXX"));
    ::chmod(QFile::encodeName(root.path()).constData(), 0755);
    qputenv("KELVO_PLATFORM_ROOT", QFile::encodeName(root.path()));

    // A key whose list grants the user full access, handed down to what the user makes below.
    QCOMPARE(createGrantedKey(u"SOFTWARE\\Granted", u"nobody"), LSTATUS(ERROR_SUCCESS));
    HKEY key = nullptr;
    // Made with the default security, against which the other account's writes must be refused.
    QCOMPARE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Closed", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
             LSTATUS(ERROR_SUCCESS));
    RegCloseKey(key);

    // The lambda returns 0 when every check passes, and 1 to 9 to name the first check that
    // failed.
    QCOMPARE(OtherUser::run(uid, gid, [] {
                 HKEY k = nullptr;
                 // The machine's keys are readable, not writable.
                 if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &k) != ERROR_SUCCESS)
                     return 1;
                 RegCloseKey(k);
                 if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mine", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                                     nullptr)
                     != ERROR_ACCESS_DENIED)
                     return 2;
                 if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Closed", 0, KEY_SET_VALUE, &k) != ERROR_ACCESS_DENIED)
                     return 3;
                 if (SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Closed") != ERROR_ACCESS_DENIED)
                     return 4;
                 // The granted key takes values and sub-keys, which inherit the grant.
                 if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Granted\\Sub\\Deeper", 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &k, nullptr)
                     != ERROR_SUCCESS)
                     return 5;
                 const DWORD one = 1;
                 if (RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), 4) != ERROR_SUCCESS)
                     return 6;
                 RegCloseKey(k);
                 // The user's own hive is the user's.
                 if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kelvo", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                     nullptr)
                     != ERROR_SUCCESS)
                     return 7;
                 RegCloseKey(k);
                 // The lists bind because the machine-wide hive's file and
                 // folder take no writes but their owner's.
                 const QString machine = Registry::machineHivePath();
                 // A write open of the machine-wide hive, and below, making a file beside it, must
                 // both fail at the file level.
                 const int written = ::open(QFile::encodeName(machine).constData(), O_WRONLY | O_CLOEXEC);
                 if (written >= 0)
                     return 8;
                 const QByteArray planted = QFile::encodeName(QFileInfo(machine).path() + QStringLiteral("/planted"));
                 if (::open(planted.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) >= 0)
                     return 9;
                 return 0;
             }),
             0);
    // Back as root, the key the other user made below the grant must be visible through the
    // machine-wide hive.
    QVERIFY(keyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Granted\\Sub\\Deeper"));
    QVERIFY(!keyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mine"));
    QCOMPARE(QFileInfo(Registry::userHivePath(uid)).ownerId(), uid);
    // What the user wrote below the granted key is in a file of the user's,
    // which every user may read and no other may write.
    const QFileInfoList parts = QDir(QFileInfo(Registry::userHivePath(uid)).path())
                                    .entryInfoList({QStringLiteral("user-%1-key-*.hive").arg(uid)}, QDir::Files);
    QCOMPARE(parts.size(), 1);
    QCOMPARE(parts[0].ownerId(), uid);
    // Of the bits checked, only read for others may be set: others can read the part but neither
    // group nor others can write it.
    QCOMPARE(parts[0].permissions() & (QFile::WriteGroup | QFile::WriteOther | QFile::ReadOther),
             QFile::Permissions(QFile::ReadOther));
    // The root of this test is removed when the function returns, so the fixture's root is set
    // back first.
    qputenv("KELVO_PLATFORM_ROOT", QFile::encodeName(m_root->path()));
}

void tst_Registry::sharedRootsRegistryIsMadeByRoot()
{
    if (geteuid() != 0)
        QSKIP("switching users needs root");
    const passwd *entry = getpwnam("nobody");
    if (!entry)
        QSKIP("the account nobody is needed");
    // A root that every user may write in, as /tmp, where a user comes first.
    ::chmod(QFile::encodeName(m_root->path()).constData(), 01777);
    QCOMPARE(OtherUser::run(entry->pw_uid, entry->pw_gid, [] {
                 HKEY k = nullptr;
                 const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Kelvo", 0, nullptr, 0, KEY_WRITE,
                                                        nullptr, &k, nullptr);
                 RegCloseKey(k);
                 // Success is turned into 1, so the check passes only if the other user's write
                 // was refused.
                 return status == ERROR_SUCCESS ? 1 : 0;
             }),
             0);
    // Whoever made the folders would own the machine-wide hive and could
    // empty the users' folder.
    QVERIFY(!QFileInfo::exists(m_root->path() + QStringLiteral("/registry")));
    HKEY key = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kelvo", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
             LSTATUS(ERROR_SUCCESS));
    RegCloseKey(key);
    // After root's first write, the registry folder and both folders below it belong to uid 0.
    for (const char *folder : {"/registry", "/registry/machine", "/registry/users"})
        QCOMPARE(QFileInfo(m_root->path() + QLatin1String(folder)).ownerId(), uint(0));
}

void tst_Registry::usersFillTheKeysGrantedToThemAlone()
{
    if (geteuid() != 0)
        QSKIP("switching users needs root");
    // Each look-up reuses the one buffer, so the ids are copied at once.
    const passwd *nobody = getpwnam("nobody");
    if (!nobody)
        QSKIP("the account nobody is needed");
    const uid_t nobodyUid = nobody->pw_uid;
    const gid_t nobodyGid = nobody->pw_gid;
    const passwd *daemon = getpwnam("daemon");
    if (!daemon)
        QSKIP("the account daemon is needed");
    const uid_t daemonUid = daemon->pw_uid;
    const gid_t daemonGid = daemon->pw_gid;
    ::chmod(QFile::encodeName(m_root->path()).constData(), 0755);
    QCOMPARE(createGrantedKey(u"SOFTWARE\\Nobody", u"nobody"), LSTATUS(ERROR_SUCCESS));
    QCOMPARE(createGrantedKey(u"SOFTWARE\\Daemon", u"daemon"), LSTATUS(ERROR_SUCCESS));
    // Returns a lambda that captures the two paths by value. It must be able to make a key below
    // its own grant and be refused below the other user's, giving 0 only then.
    auto fill = [](const char16_t *own, const char16_t *other) {
        return [own, other] {
            HKEY k = nullptr;
            if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, own, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) != ERROR_SUCCESS)
                return 1;
            RegCloseKey(k);
            return RegCreateKeyExW(HKEY_LOCAL_MACHINE, other, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr)
                    == ERROR_ACCESS_DENIED
                ? 0
                : 2;
        };
    };
    // In turn, each after the other has written: neither needs the other's file.
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(OtherUser::run(nobodyUid, nobodyGid, fill(u"SOFTWARE\\Nobody\\A", u"SOFTWARE\\Daemon\\A")), 0);
        QCOMPARE(OtherUser::run(daemonUid, daemonGid, fill(u"SOFTWARE\\Daemon\\B", u"SOFTWARE\\Nobody\\B")), 0);
    }
    QVERIFY(keyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nobody\\A"));
    QVERIFY(keyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Daemon\\B"));
    // The refused cross-writes left nothing behind.
    QVERIFY(!keyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Daemon\\A"));
}

void tst_Registry::spoiledPartHidesOnlyItsKey_data()
{
    // Whether the spoiled part file belongs to the user it names, or to uid 1 and gid 1.
    QTest::addColumn<bool>("byItsOwner");
    QTest::newRow("spoiled by its owner") << true;
    QTest::newRow("planted by another user") << false;
}

void tst_Registry::spoiledPartHidesOnlyItsKey()
{
    QFETCH(bool, byItsOwner);
    if (geteuid() != 0)
        QSKIP("files of other users need root");
    const passwd *entry = getpwnam("nobody");
    if (!entry)
        QSKIP("the account nobody is needed");
    const uid_t uid = entry->pw_uid;
    // The state must be reachable by the other user, as the platform root of a machine is.
    ::chmod(QFile::encodeName(m_root->path()).constData(), 0755);
    QCOMPARE(createGrantedKey(u"SOFTWARE\\Granted", u"nobody"), LSTATUS(ERROR_SUCCESS));
    // The other user writes one sub-key below its grant, which makes its part file.
    QCOMPARE(OtherUser::run(uid, entry->pw_gid, [] {
                 HKEY k = nullptr;
                 if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Granted\\Sub", 0, nullptr, 0, KEY_WRITE, nullptr,
                                     &k, nullptr)
                     != ERROR_SUCCESS)
                     return 1;
                 RegCloseKey(k);
                 return 0;
             }),
             0);
    const QFileInfoList parts = QDir(QFileInfo(Registry::userHivePath(uid)).path())
                                    .entryInfoList({QStringLiteral("user-%1-key-*.hive").arg(uid)}, QDir::Files);
    QCOMPARE(parts.size(), 1);
    const QByteArray part = QFile::encodeName(parts[0].filePath());
    // The part is removed and made again with 10 bytes that are not a hive, then given to the
    // owner chosen by the row.
    QVERIFY(::unlink(part.constData()) == 0);
    const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    QVERIFY(::write(fd, "not a hive", 10) == 10);
    QVERIFY(::fchown(fd, byItsOwner ? uid : 1, 1) == 0);
    ::close(fd);

    // The rest of the machine-wide hive reads as before for everyone else.
    QVERIFY(keyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE"));
    QVERIFY(keyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Granted"));
    // Only the key held in the spoiled part disappears; the rest of the machine-wide hive still
    // reads and takes writes.
    QVERIFY(!keyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Granted\\Sub"));
    HKEY key = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
             LSTATUS(ERROR_SUCCESS));
    RegCloseKey(key);
    // The spoiled file still holds its 10 bytes, so it was neither repaired nor replaced.
    QCOMPARE(QFile(parts[0].filePath()).size(), qint64(10));
    // Its owner is told, and what its owner had is not replaced.
    const LSTATUS told = byItsOwner ? ERROR_BADDB : ERROR_ACCESS_DENIED;
    // told is captured by value, because the lambda runs as the other user.
    QCOMPARE(OtherUser::run(uid, entry->pw_gid, [told] {
                 HKEY k = nullptr;
                 const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Granted", 0, KEY_READ, &k);
                 RegCloseKey(k);
                 return status == told ? 0 : 1;
             }),
             0);
}

void tst_Registry::writerKilledMidwayLeavesAReadableHive()
{
    // Big values make each write long, so the kill lands inside one.
    constexpr int kWrites = 2000;
    // 256 KiB per value over 2000 writes to 8 names cycling through i % 8.
    const QByteArray big(256 * 1024, 'x');
    const pid_t pid = fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        for (int i = 0; i < kWrites; ++i) {
            HKEY key = nullptr;
            // Return codes are ignored, because the child is expected to be killed before it ends.
            RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Busy", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
            const std::u16string name = wide(QStringLiteral("v%1").arg(i % 8));
            RegSetValueExW(key, name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE *>(big.constData()),
                           static_cast<DWORD>(big.size()));
            RegCloseKey(key);
        }
        _exit(0);
    }
    // Waits 300 ms, then kills the child without warning; if it had already finished, WIFSIGNALED
    // below fails.
    QTest::qWait(300);
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    QVERIFY(WIFSIGNALED(status));
    // The lock went with the writer and the hive is whole.
    HKEY key = nullptr;
    // The hive opens and holds at least one value, so a write cut short left no damaged state.
    QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Busy", 0, KEY_READ, &key), LSTATUS(ERROR_SUCCESS));
    DWORD values = 0;
    QCOMPARE(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                              nullptr, nullptr),
             LSTATUS(ERROR_SUCCESS));
    QVERIFY(values >= 1);
    RegCloseKey(key);
    // A new write succeeds, so the killed writer's lock does not block later writers.
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\After", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
             LSTATUS(ERROR_SUCCESS));
    RegCloseKey(key);
}

void tst_Registry::plantedFilesAreNotTrusted_data()
{
    // lock plants the ".lock" file instead of the hive, machine picks the machine-wide hive over
    // the user's, and fifo plants a FIFO instead of a link.
    QTest::addColumn<bool>("lock");
    QTest::addColumn<bool>("machine");
    QTest::addColumn<bool>("fifo");
    QTest::newRow("lock of the machine hive as a link") << true << true << false;
    QTest::newRow("machine hive as a link") << false << true << false;
    QTest::newRow("lock of the user's hive as a link") << true << false << false;
    QTest::newRow("user's hive as a link") << false << false << false;
    // Opened to read, a FIFO would wait for a writer that never comes.
    QTest::newRow("lock of the user's hive as a FIFO") << true << false << true;
    QTest::newRow("user's hive as a FIFO") << false << false << true;
}

void tst_Registry::plantedFilesAreNotTrusted()
{
    QFETCH(bool, lock);
    QFETCH(bool, machine);
    QFETCH(bool, fifo);
    // Every user may write in the users' folder, so a link or a FIFO may wait there.
    const QString hive = machine ? Registry::machineHivePath() : Registry::userHivePath(geteuid());
    // For example, with lock set on the user row the planted path is the user hive path plus
    // ".lock".
    const QString planted = hive + (lock ? QStringLiteral(".lock") : QString());
    // The link points to a file that does not exist yet, so any write that follows the link would
    // create it.
    const QString target = m_root->path() + QStringLiteral("/elsewhere");
    if (fifo) {
        // The chmod to 0444 sets the FIFO's final mode regardless of the umask applied by mkfifo.
        QVERIFY(::mkfifo(QFile::encodeName(planted).constData(), 0666) == 0);
        ::chmod(QFile::encodeName(planted).constData(), 0444);
    } else {
        QVERIFY(QFile::link(target, planted));
    }
    HKEY key = nullptr;
    const LSTATUS status = RegCreateKeyExW(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, u"SOFTWARE\\Planted", 0,
                                           nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    // Both roots use the same relative path; either way the planted file must make the write fail
    // with ERROR_ACCESS_DENIED.
    QCOMPARE(status, LSTATUS(ERROR_ACCESS_DENIED));
    // The link was not followed, since nothing was made at its target.
    QVERIFY(!QFile::exists(target));
}

// Runs the tests with a QCoreApplication, without a GUI; the moc include is needed because the
// test class is declared in this file.
QTEST_GUILESS_MAIN(tst_Registry)
#include "tst_Registry.moc"
