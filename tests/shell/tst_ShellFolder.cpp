/*
 * Tests ShellFolder's registration of the program's folder item in the registry and the shortcut
 * format and object of ShellLink. The class key is under HKEY_LOCAL_MACHINE; the name space and
 * Explorer's per-user state are under HKEY_CURRENT_USER. Helpers read values through the ANSI
 * functions, so stored bytes are compared raw, and snapshot dumps everything below the two
 * registration roots for before-and-after comparison. init and cleanup delete every key the tests
 * touch and reset the WOW64 flag and Windows version, so each test starts from the same empty
 * state. Two cases restrict rights, one with a denying ACL and one as another user, and check
 * which registration steps still got written.
 */
#include "AccessControl.h"
#include "OtherUser.h"
#include "Registry.h"
#include "ShellFolder.h"
#include "ShellLink.h"
#include "WindowsVersion.h"
#include "commonDialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

namespace {

// All four paths end in the same CLSID in braces; kClassKey32 is the class key under the
// WOW6432Node redirection, which must stay absent.
const QByteArray kClassKey = QByteArray("SOFTWARE\\Classes\\CLSID\\{") + KELVO_SHELL_FOLDER_CLSID + "}";
const QByteArray kClassKey32 = QByteArray("SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{") + KELVO_SHELL_FOLDER_CLSID + "}";
const QByteArray kNameSpaceKey = QByteArray("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\NameSpace\\{")
    + KELVO_SHELL_FOLDER_CLSID + "}";
const QByteArray kStateKey = QByteArray("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CLSID\\{")
    + KELVO_SHELL_FOLDER_CLSID + "}";

// Holds one value as read back; the defaults stand for a value that was never found.
struct RawValue
{
    LSTATUS status = ERROR_FILE_NOT_FOUND;
    DWORD type = REG_NONE;
    QByteArray bytes;
};

// The value as the ANSI functions give it back, bytes exactly as stored.
RawValue rawValue(HKEY root, const QByteArray &path, const char *name, REGSAM view = KEY_WOW64_64KEY)
{
    RawValue raw;
    HKEY key = nullptr;
    // Opens in the 64-bit view by default, so a read is never redirected to WOW6432Node.
    raw.status = RegOpenKeyExA(root, path.constData(), 0, KEY_READ | view, &key);
    if (raw.status != ERROR_SUCCESS)
        return raw;
    DWORD size = 0;
    // The first query passes no buffer and only learns the size; the second fills the buffer. For
    // REG_SZ the size includes the stored terminating null, which is why expected strings go
    // through terminated.
    raw.status = RegQueryValueExA(key, name, nullptr, &raw.type, nullptr, &size);
    if (raw.status == ERROR_SUCCESS) {
        raw.bytes.resize(int(size));
        raw.status = RegQueryValueExA(key, name, nullptr, &raw.type, reinterpret_cast<LPBYTE>(raw.bytes.data()), &size);
        // Trims the array to the size the second call actually reported.
        raw.bytes.resize(int(size));
    }
    RegCloseKey(key);
    return raw;
}

// Opens for reading only, so a key that exists but denies reading counts as missing.
bool keyExists(HKEY root, const QByteArray &path, REGSAM view = KEY_WOW64_64KEY)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.constData(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Every key and value below the key, one line each, in the registry's order.
void dump(HKEY key, const QString &prefix, QStringList *lines)
{
    // Lists the key's values first, then each subkey followed by its own contents, depth first. A
    // value line reads "path [name] type hexdata"; the default value shows as "[]". Only value
    // lines contain " [", which the repeated-call test counts.
    for (DWORD i = 0;; ++i) {
        WCHAR name[kRegistryMaxValueNameLength + 1];
        // The lengths are reset on every pass because RegEnumValueW overwrites them with the sizes
        // it returned.
        DWORD nameLength = kRegistryMaxValueNameLength + 1;
        DWORD type = 0;
        BYTE data[4096];
        DWORD size = sizeof data;
        // Enumeration stops at ERROR_NO_MORE_ITEMS or at any other failure.
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS)
            break;
        *lines << QStringLiteral("%1 [%2] %3 %4")
                      .arg(prefix, QString::fromUtf16(name, int(nameLength)))
                      .arg(type)
                      .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(data), int(size)).toHex()));
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[kRegistryMaxKeyNameLength + 1];
        DWORD nameLength = kRegistryMaxKeyNameLength + 1;
        if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        const QString child = QString::fromUtf16(name, int(nameLength));
        *lines << prefix + "\\" + child;
        HKEY sub = nullptr;
        // A subkey that cannot be opened is still listed, but its contents are not.
        if (RegOpenKeyExW(key, child.toStdU16String().c_str(), 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            dump(sub, prefix + "\\" + child, lines);
            RegCloseKey(sub);
        }
    }
}

QStringList snapshot()
{
    QStringList lines;
    // A root that cannot be opened yields a "missing" line instead, so an absent key still takes
    // part in the comparison.
    const QList<QPair<HKEY, QByteArray>> keys{{HKEY_LOCAL_MACHINE, kClassKey}, {HKEY_CURRENT_USER, kNameSpaceKey}};
    for (const auto &[root, path] : keys) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, path.constData(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
            lines << "missing " + QString::fromLatin1(path);
            continue;
        }
        dump(key, QString::fromLatin1(path), &lines);
        RegCloseKey(key);
    }
    return lines;
}

// Explorer's per-user state for the item, with something below it.
void makeExplorerState()
{
    HKEY key = nullptr;
    // A QCOMPARE failure here marks the test failed but returns only from this helper.
    QCOMPARE(RegCreateKeyExA(HKEY_CURRENT_USER, (kStateKey + "\\ShellFolder").constData(), 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
             LSTATUS(ERROR_SUCCESS));
    // The DWORD 1 in little-endian byte order.
    const BYTE one[4] = {1, 0, 0, 0};
    QCOMPARE(RegSetValueExA(key, "Attributes", 0, REG_DWORD, one, 4), LSTATUS(ERROR_SUCCESS));
    RegCloseKey(key);
}

QByteArray terminated(const QByteArray &bytes)
{
    // Appends the single null that a REG_SZ read returns; for example, "Apartment" becomes 10
    // bytes.
    return bytes + QByteArray(1, '\0');
}

QString folderPath()
{
    // Native separators match the form in which registration writes the target.
    return QDir::toNativeSeparators(QDir::tempPath() + QStringLiteral("/我的K盘"));
}

} // namespace

class tst_ShellFolder : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void writesEveryValue_data();
    void writesEveryValue();
    void resultFollowsExplorerState_data();
    void resultFollowsExplorerState();
    void repeatedCallKeepsContentAndReturnsFalse();
    void folderMoveRewritesTarget();
    void wow64WritesTheViewExplorerReads_data();
    void wow64WritesTheViewExplorerReads();
    void failingStepEndsTheRegistration();
    void withoutAdministratorRights_data();
    void withoutAdministratorRights();
    void linksShortcut_data();
    void linksShortcut();
    void shortcutFile_data();
    void shortcutFile();
    void shortcutObjectEditsAndSaves();

private:
    // Its platform subdirectory is opened to group and others in initTestCase so the daemon user
    // can reach it.
    QTemporaryDir m_root;
};

void tst_ShellFolder::initTestCase()
{
    // A platform root that another user can reach too, for the case that
    // runs without administrator rights.
    QVERIFY(m_root.isValid());
    const QString platform = m_root.path() + "/platform";
    QVERIFY(QDir().mkpath(platform));
    // Read and execute for group and others on both directories (mode 0755), so a process running
    // as another user can traverse into the platform root.
    QFile::setPermissions(m_root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                             | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(platform, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    // Set once for the whole run, before any test registers anything.
    qputenv("KELVO_PLATFORM_ROOT", QFile::encodeName(platform));
}

void tst_ShellFolder::init()
{
    // Clears the overrides that individual tests set, so one test's WOW64 or version setting never
    // carries into the next.
    Registry::setWow64Process(false);
    WindowsVersion::setWindowsVersion(WindowsVersion::WV_None);
    // Deletes both the 64-bit and the redirected class key; SHDeleteKeyA removes whole subtrees
    // and its error on an absent key is ignored.
    for (const QByteArray &path : {kClassKey, kClassKey32})
        SHDeleteKeyA(HKEY_LOCAL_MACHINE, path.constData());
    SHDeleteKeyA(HKEY_CURRENT_USER, kNameSpaceKey.constData());
    SHDeleteKeyA(HKEY_CURRENT_USER, kStateKey.constData());
}

void tst_ShellFolder::cleanup()
{
    // Running the same deletion after each test keeps registration keys from outliving the run.
    init();
}

void tst_ShellFolder::writesEveryValue_data()
{
    // Each row names one value the registration must write and the exact bytes expected there,
    // read from the hive perUser chooses.
    QTest::addColumn<bool>("perUser");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("name"); // empty: the default value
    QTest::addColumn<DWORD>("type");
    QTest::addColumn<QByteArray>("bytes");

    // The icon path is written in double quotes, with the terminating null.
    const QByteArray icon = terminated('"' + QDir::toNativeSeparators(QCoreApplication::applicationDirPath()).toUtf8()
                                       + "/kelvo.ico\"");
    const QByteArray k = kClassKey;
    // The expected name and info tip are given as raw bytes, not QStrings, because rawValue
    // returns bytes as stored through the ANSI functions.
    QTest::newRow("name, 3 GBK bytes") << false << k << QByteArray() << DWORD(REG_SZ) << QByteArray::fromHex("4bc5cc");
    QTest::newRow("info tip, 21 GBK bytes")
        << false << k << QByteArray("InfoTip") << DWORD(REG_SZ)
        << QByteArray::fromHex("b4d3d5e2c0efbdf8c8eb4b454c564fcec4bcfebcd0");
    QTest::newRow("icon in quotes") << false << k + "\\DefaultIcon" << QByteArray() << DWORD(REG_SZ) << icon;
    QTest::newRow("server") << false << k + "\\InprocServer32" << QByteArray() << DWORD(REG_SZ)
                            << terminated("shdocvw.dll");
    QTest::newRow("threading") << false << k + "\\InprocServer32" << QByteArray("ThreadingModel") << DWORD(REG_SZ)
                               << terminated("Apartment");
    QTest::newRow("instance class") << false << k + "\\Instance" << QByteArray("CLSID") << DWORD(REG_SZ)
                                    << terminated("{0afaced1-e828-11d1-9187-b532f1e9575d}");
    // Built from the temp path, a slash and the folder name as raw bytes, compared byte for byte.
    QTest::newRow("target in GBK") << false << k + "\\Instance\\InitPropertyBag" << QByteArray("Target")
                                   << DWORD(REG_SZ)
                                   << terminated(QDir::toNativeSeparators(QDir::tempPath()).toUtf8() + "/"
                                                 + QByteArray::fromHex("ced2b5c44bc5cc"));
    QTest::newRow("attributes") << false << k + "\\ShellFolder" << QByteArray("Attributes") << DWORD(REG_DWORD)
                                << QByteArray::fromHex("481180f8");
    // These three flags are present but empty: REG_SZ with no data bytes at all.
    for (const char *name : {"PinToNameSpaceTree", "QueryForOverlay", "wantsFORPARSING"})
        QTest::newRow(name) << false << k + "\\ShellFolder" << QByteArray(name) << DWORD(REG_SZ) << QByteArray();
    // The one per-user row: the name space's default value, also empty.
    QTest::newRow("name space") << true << kNameSpaceKey << QByteArray() << DWORD(REG_SZ) << QByteArray();
}

void tst_ShellFolder::writesEveryValue()
{
    QFETCH(bool, perUser);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, name);
    QFETCH(DWORD, type);
    QFETCH(QByteArray, bytes);

    // The return value is ignored here; only the written value is checked.
    ShellFolder::registerShellFolder(folderPath());
    const RawValue raw = rawValue(perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, key,
                                  name.isEmpty() ? nullptr : name.constData());
    QCOMPARE(raw.status, LSTATUS(ERROR_SUCCESS));
    QCOMPARE(raw.type, type);
    // Comparing hex makes a mismatch print readably.
    QCOMPARE(raw.bytes.toHex(), bytes.toHex());
}

void tst_ShellFolder::resultFollowsExplorerState_data()
{
    QTest::addColumn<bool>("explorerState");
    QTest::newRow("state there: deleted, true") << true;
    QTest::newRow("no state: false, all written") << false;
}

void tst_ShellFolder::resultFollowsExplorerState()
{
    QFETCH(bool, explorerState);
    if (explorerState)
        makeExplorerState();
    commonDialog dialog;
    // The result is true only when Explorer's state existed; in both rows the state is gone
    // afterwards and the name space and property sheet handler are written.
    QCOMPARE(dialog.registerShellFolder(folderPath()), explorerState);
    QVERIFY(!keyExists(HKEY_CURRENT_USER, kStateKey));
    QVERIFY(keyExists(HKEY_CURRENT_USER, kNameSpaceKey));
    // The macro is pasted by string-literal concatenation, so KELVO_PROPERTY_SHEET_CLSID must
    // expand to a string literal.
    QVERIFY(keyExists(HKEY_LOCAL_MACHINE, kClassKey + "\\shellex\\PropertySheetHandlers\\{" KELVO_PROPERTY_SHEET_CLSID "}"));
}

void tst_ShellFolder::repeatedCallKeepsContentAndReturnsFalse()
{
    makeExplorerState();
    // True here because the Explorer state exists and gets deleted.
    QVERIFY(ShellFolder::registerShellFolder(folderPath()));
    const QStringList first = snapshot();
    // The second call finds no state and returns false, yet must leave the registry exactly as the
    // first call wrote it.
    QVERIFY(!ShellFolder::registerShellFolder(folderPath()));
    QCOMPARE(snapshot(), first);
    // The eleven values of the class key and the name space's default.
    QCOMPARE(first.filter(" [").size(), 12);
    QVERIFY(first.contains(QString::fromLatin1(kClassKey) + "\\shellex\\PropertySheetHandlers\\{" KELVO_PROPERTY_SHEET_CLSID "}"));
}

void tst_ShellFolder::folderMoveRewritesTarget()
{
    // The second registration with another folder must overwrite Target. The moved path is ASCII,
    // so its UTF-8 bytes equal the stored ANSI bytes.
    ShellFolder::registerShellFolder(folderPath());
    const QString moved = QDir::toNativeSeparators(QDir::tempPath() + "/moved/KELVO");
    ShellFolder::registerShellFolder(moved);
    QCOMPARE(rawValue(HKEY_LOCAL_MACHINE, kClassKey + "\\Instance\\InitPropertyBag", "Target").bytes,
             terminated(moved.toUtf8()));
}

void tst_ShellFolder::wow64WritesTheViewExplorerReads_data()
{
    QTest::addColumn<bool>("wow64");
    QTest::newRow("32-bit program on 64-bit Windows") << true;
    QTest::newRow("native") << false;
}

void tst_ShellFolder::wow64WritesTheViewExplorerReads()
{
    QFETCH(bool, wow64);
    // The flag is set only around the registration call and reset before the checks, so the reads
    // below use the native view.
    Registry::setWow64Process(wow64);
    makeExplorerState();
    QVERIFY(ShellFolder::registerShellFolder(folderPath()));
    Registry::setWow64Process(false);
    QVERIFY(keyExists(HKEY_LOCAL_MACHINE, kClassKey + "\\Instance\\InitPropertyBag"));
    QCOMPARE(rawValue(HKEY_LOCAL_MACHINE, kClassKey + "\\ShellFolder", "Attributes").bytes.toHex(),
             QByteArray("481180f8"));
    QVERIFY2(!keyExists(HKEY_LOCAL_MACHINE, kClassKey32), "nothing lands under the 32-bit redirection");
}

void tst_ShellFolder::failingStepEndsTheRegistration()
{
    // A key no one may write values to, as a user's or a policy's doing.
    makeExplorerState();
    // Builds a DACL that denies KEY_SET_VALUE to Everyone, for the Instance key created below.
    EXPLICIT_ACCESS_W deny{};
    std::u16string everyone = u"Everyone";
    BuildExplicitAccessWithNameW(&deny, everyone.data(), KEY_SET_VALUE, DENY_ACCESS, NO_INHERITANCE);
    PACL acl = nullptr;
    QCOMPARE(SetEntriesInAclW(1, &deny, nullptr, &acl), DWORD(ERROR_SUCCESS));
    QByteArray descriptor(int(SECURITY_DESCRIPTOR_MIN_LENGTH), '\0');
    QVERIFY(InitializeSecurityDescriptor(descriptor.data(), SECURITY_DESCRIPTOR_REVISION));
    QVERIFY(SetSecurityDescriptorDacl(descriptor.data(), TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.data(), FALSE};
    HKEY key = nullptr;
    // mid(17) drops "SOFTWARE\Classes\", 17 characters, so the same key can be created through
    // HKEY_CLASSES_ROOT; the checks read it back under HKEY_LOCAL_MACHINE.
    QCOMPARE(RegCreateKeyExA(HKEY_CLASSES_ROOT, QByteArray(kClassKey.mid(17) + "\\Instance").constData(), 0,
                             nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, &attributes, &key, nullptr),
             LSTATUS(ERROR_SUCCESS));
    RegCloseKey(key);
    // The ACL is needed only while creating the key, so it is freed right after.
    LocalFree(acl);

    QVERIFY(!ShellFolder::registerShellFolder(folderPath()));
    // The steps before stay written; none after it ran.
    QCOMPARE(rawValue(HKEY_LOCAL_MACHINE, kClassKey + "\\InprocServer32", "ThreadingModel").bytes,
             terminated("Apartment"));
    // Writing Instance's CLSID is the refused step. InitPropertyBag, ShellFolder and the name
    // space come after it and stay absent. The Explorer state survives, so deleting it also comes
    // after the failing step.
    QVERIFY(rawValue(HKEY_LOCAL_MACHINE, kClassKey + "\\Instance", "CLSID").status != ERROR_SUCCESS);
    QVERIFY(!keyExists(HKEY_LOCAL_MACHINE, kClassKey + "\\Instance\\InitPropertyBag"));
    QVERIFY(!keyExists(HKEY_LOCAL_MACHINE, kClassKey + "\\ShellFolder"));
    QVERIFY(!keyExists(HKEY_CURRENT_USER, kNameSpaceKey));
    QVERIFY(keyExists(HKEY_CURRENT_USER, kStateKey));
}

void tst_ShellFolder::withoutAdministratorRights_data()
{
    QTest::addColumn<bool>("prepared"); // the class key made for the user beforehand
    QTest::newRow("key prepared for the user: written") << true;
    QTest::newRow("no key: refused at the class key") << false;
}

void tst_ShellFolder::withoutAdministratorRights()
{
    QFETCH(bool, prepared);
    // Running as another user needs root; without the daemon account the case is skipped too.
    if (geteuid() != 0)
        QSKIP("switching users needs root");
    const passwd *entry = getpwnam("daemon");
    if (!entry)
        QSKIP("the account daemon is needed");
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;

    // That user's own hive is HKEY_CURRENT_USER here while the variable is set.
    qputenv("KELVO_INVOKING_USER", "daemon");
    // Clears the name space in daemon's hive, so the check below reflects this run only;
    // makeExplorerState then writes the state there.
    SHDeleteKeyA(HKEY_CURRENT_USER, kNameSpaceKey.constData());
    makeExplorerState();
    if (prepared) {
        EXPLICIT_ACCESS_W grant{};
        std::u16string name = u"daemon";
        // Grants daemon full access, inherited by subkeys, on the class key created through
        // HKEY_CLASSES_ROOT.
        BuildExplicitAccessWithNameW(&grant, name.data(), KEY_ALL_ACCESS, SET_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
        PACL acl = nullptr;
        QCOMPARE(SetEntriesInAclW(1, &grant, nullptr, &acl), DWORD(ERROR_SUCCESS));
        QByteArray descriptor(int(SECURITY_DESCRIPTOR_MIN_LENGTH), '\0');
        QVERIFY(InitializeSecurityDescriptor(descriptor.data(), SECURITY_DESCRIPTOR_REVISION));
        QVERIFY(SetSecurityDescriptorDacl(descriptor.data(), TRUE, acl, FALSE));
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.data(), FALSE};
        HKEY key = nullptr;
        QCOMPARE(RegCreateKeyExA(HKEY_CLASSES_ROOT, kClassKey.mid(17).constData(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_WRITE, &attributes, &key, nullptr),
                 LSTATUS(ERROR_SUCCESS));
        RegCloseKey(key);
        LocalFree(acl);
    }

    const QString folder = folderPath();
    // Runs the registration as daemon's uid and gid and maps its boolean onto the exit value: 0
    // for true, 1 for false.
    const int result = OtherUser::run(uid, gid, [&folder] { return ShellFolder::registerShellFolder(folder) ? 0 : 1; });
    // With the key prepared everything is written and the state deleted; without it the
    // registration stops at the class key, nothing is written and the state stays.
    QCOMPARE(result, prepared ? 0 : 1);
    QCOMPARE(rawValue(HKEY_LOCAL_MACHINE, kClassKey + "\\Instance\\InitPropertyBag", "Target").status == ERROR_SUCCESS,
             prepared);
    QCOMPARE(keyExists(HKEY_CURRENT_USER, kNameSpaceKey), prepared);
    QCOMPARE(keyExists(HKEY_CURRENT_USER, kStateKey), !prepared);
    // This cleanup runs before the variable is unset, because afterwards HKEY_CURRENT_USER no
    // longer names daemon's hive and cleanup() would not reach it.
    SHDeleteKeyA(HKEY_CURRENT_USER, kNameSpaceKey.constData());
    SHDeleteKeyA(HKEY_CURRENT_USER, kStateKey.constData());
    qunsetenv("KELVO_INVOKING_USER");
}

void tst_ShellFolder::linksShortcut_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("linksFolder");
    QTest::addColumn<QString>("oldShortcut"); // content of a file already there
    QTest::addColumn<bool>("made");

    // A file in the format ShellLink parses, pointing somewhere else.
    const QString oldLink = "KelvoShellLink 1\ntarget=/old/place/KELVO\n";
    // Only Windows 7 with a Links folder gets a shortcut, replacing whatever file was there. Every
    // row expects createLinksShortcut to return true, even when nothing was made.
    QTest::newRow("7: made") << int(WindowsVersion::WV_WINDOWS7) << true << QString() << true;
    QTest::newRow("7: old shortcut replaced") << int(WindowsVersion::WV_WINDOWS7) << true << oldLink << true;
    QTest::newRow("7: foreign file replaced") << int(WindowsVersion::WV_WINDOWS7) << true << "not a shortcut" << true;
    QTest::newRow("7: no Links folder, unreported") << int(WindowsVersion::WV_WINDOWS7) << false << QString() << false;
    QTest::newRow("XP: nothing") << int(WindowsVersion::WV_XP) << true << QString() << false;
    QTest::newRow("Vista: old one kept") << int(WindowsVersion::WV_VISTA) << true << oldLink << false;
    QTest::newRow("8: nothing") << int(WindowsVersion::WV_WINDOWS8) << true << QString() << false;
}

void tst_ShellFolder::linksShortcut()
{
    QFETCH(int, version);
    QFETCH(bool, linksFolder);
    QFETCH(QString, oldShortcut);
    QFETCH(bool, made);

    WindowsVersion::setWindowsVersion(WindowsVersion::WinVersion(version));
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    const QString links = home + "/Links";
    // Each row starts without the Links folder unless the row asks for it.
    QDir(links).removeRecursively();
    if (linksFolder)
        QVERIFY(QDir().mkpath(links));
    const QString path = links + QStringLiteral("/K盘.lnk");
    // The path is the same whatever Windows version is set.
    QCOMPARE(ShellFolder::linksShortcutPath(), QDir::toNativeSeparators(path));
    if (!oldShortcut.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(oldShortcut.toUtf8());
    }

    commonDialog dialog;
    QVERIFY(dialog.createLinksShortcut(folderPath()));

    ShellLink::Contents contents;
    const bool readable = ShellLink::read(path, &contents);
    if (made) {
        QVERIFY(readable);
        QCOMPARE(contents.target, folderPath());
        QCOMPARE(contents.iconLocation, ShellFolder::iconPath());
        // Unlike the quoted DefaultIcon value in the registry, the shortcut's icon location must
        // carry no quotes.
        QVERIFY(!contents.iconLocation.contains('"'));
        QCOMPARE(contents.iconIndex, 0);
    } else if (!oldShortcut.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), oldShortcut);
    } else {
        QVERIFY(!QFile::exists(path));
    }
    QDir(links).removeRecursively();
}

void tst_ShellFolder::shortcutFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("iconIndex");

    // The format is a first line "KelvoShellLink 1" followed by name=value lines; iconIndex must
    // be a number, and unknown names are passed over.
    QTest::newRow("plain") << QByteArray("KelvoShellLink 1\ntarget=/a/b\niconIndex=3\n") << true << "/a/b" << 3;
    // The file text holds \\, \n and \r escapes, parsed to a backslash, a line feed and a carriage
    // return.
    QTest::newRow("escapes") << QByteArray("KelvoShellLink 1\ntarget=/a\\\\b\\nc\\r\n") << true
                             << "/a\\b\nc\r" << 0;
    QTest::newRow("Chinese in UTF-8") << QByteArray("KelvoShellLink 1\ntarget=/home/\xe6\x88\x91\n") << true
                                      << QString::fromUtf8("/home/我") << 0;
    QTest::newRow("later names passed over") << QByteArray("KelvoShellLink 1\nhotkey=5\ntarget=/x\n") << true << "/x" << 0;
    QTest::newRow("no first line") << QByteArray("target=/x\n") << false << "" << 0;
    QTest::newRow("other version") << QByteArray("KelvoShellLink 2\ntarget=/x\n") << false << "" << 0;
    QTest::newRow("empty") << QByteArray() << false << "" << 0;
    QTest::newRow("line without a name") << QByteArray("KelvoShellLink 1\n=x\n") << false << "" << 0;
    // Only the escapes \\, \n and \r are known, so \t makes the whole file invalid, as does a lone
    // backslash at the end.
    QTest::newRow("unknown escape") << QByteArray("KelvoShellLink 1\ntarget=a\\tb\n") << false << "" << 0;
    QTest::newRow("escape at the end") << QByteArray("KelvoShellLink 1\ntarget=a\\\n") << false << "" << 0;
    QTest::newRow("index not a number") << QByteArray("KelvoShellLink 1\niconIndex=x\n") << false << "" << 0;
}

void tst_ShellFolder::shortcutFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QFETCH(QString, target);
    QFETCH(int, iconIndex);

    ShellLink::Contents contents;
    // A sentinel shows that a failed parse leaves the contents untouched.
    contents.target = "untouched";
    QCOMPARE(ShellLink::parse(bytes, &contents), valid);
    if (!valid) {
        QCOMPARE(contents.target, QString("untouched"));
        return;
    }
    QCOMPARE(contents.target, target);
    QCOMPARE(contents.iconIndex, iconIndex);
    ShellLink::Contents again;
    // serialise must produce text that parse reads back to the same target, escapes included.
    QVERIFY(ShellLink::parse(ShellLink::serialise(contents), &again));
    QCOMPARE(again.target, target);
}

void tst_ShellFolder::shortcutObjectEditsAndSaves()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The UTF-16 path is what the COM Load call below takes.
    const std::u16string path = (dir.path() + "/a.lnk").toStdU16String();
    QVERIFY(ShellLink::create(dir.path() + "/a.lnk", "/to/folder"));
    QVERIFY2(!ShellLink::create(dir.path() + "/a.lnk", "/else"), "an existing file is never overwritten");

    // COM must be initialised before creating the shell link object and uninitialised only after
    // both interfaces are released.
    QVERIFY(SUCCEEDED(CoInitialize(nullptr)));
    IShellLinkW *link = nullptr;
    QCOMPARE(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<LPVOID *>(&link)),
             S_OK);
    IPersistFile *file = nullptr;
    QCOMPARE(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&file)), S_OK);
    // A missing file reports the Win32 file-not-found error wrapped as an HRESULT.
    QCOMPARE(file->Load(u"/no/such/file.lnk", STGM_READ), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    QCOMPARE(file->Load(path.c_str(), STGM_READWRITE), S_OK);
    // Freshly loaded is clean, changing the icon makes it dirty, and Save with a null name writes
    // to the loaded file and clears the flag.
    QCOMPARE(file->IsDirty(), S_FALSE);
    QCOMPARE(link->SetIconLocation(u"/opt/kelvo/kelvo.ico", 2), S_OK);
    QCOMPARE(file->IsDirty(), S_OK);
    QCOMPARE(file->Save(nullptr, TRUE), S_OK);
    QCOMPARE(file->IsDirty(), S_FALSE);

    WCHAR small[8];
    // "/to/folder" has ten characters; an eight-WCHAR buffer holds seven plus the terminator,
    // giving "/to/fol".
    QCOMPARE(link->GetPath(small, 8, nullptr, 0), S_OK);
    QCOMPARE(QString::fromUtf16(small), QString("/to/fol")); // cut to fit, terminated
    file->Release();
    link->Release();
    CoUninitialize();

    ShellLink::Contents contents;
    // ShellLink::read must see the icon set through COM, so both paths use one file format.
    QVERIFY(ShellLink::read(dir.path() + "/a.lnk", &contents));
    QCOMPARE(contents.target, QString("/to/folder"));
    QCOMPARE(contents.iconLocation, QString("/opt/kelvo/kelvo.ico"));
    QCOMPARE(contents.iconIndex, 2);
}

QTEST_MAIN(tst_ShellFolder)
#include "tst_ShellFolder.moc"
