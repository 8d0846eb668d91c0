/*
 * Makes Explorer show an item, under a class id fixed at build time, that opens a given folder,
 * and on Windows 7 also places a shortcut to it in the user's Links folder. registerShellFolder
 * writes the class key and its subkeys under HKEY_CLASSES_ROOT, then the name-space entry under
 * HKEY_CURRENT_USER, then deletes the per-user Explorer state key for the class. Each step stops
 * at the first failed write and returns false, leaving in place whatever was already written.
 */
#include "ShellFolder.h"

#include "Registry.h"
#include "ShellLink.h"
#include "WindowsVersion.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTextCodec>

#ifndef KELVO_SHELL_FOLDER_CLSID
#error "KELVO_SHELL_FOLDER_CLSID must be defined by the build"
#endif
#ifndef KELVO_PROPERTY_SHEET_CLSID
#error "KELVO_PROPERTY_SHEET_CLSID must be defined by the build"
#endif

namespace {

// Explorer's class for folders that stand for a folder of the file system.
const char kFolderShortcutClass[] = "{0afaced1-e828-11d1-9187-b532f1e9575d}";
const char kNameSpaceKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\NameSpace\\";
const char kExplorerStateKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\CLSID\\";
constexpr DWORD kShellFolderAttributes = 0xF8801148u;

// Wraps an id in braces, the form that classId() and every key path below use.
QByteArray braced(const char *id)
{
    return QByteArray("{") + id + "}";
}

// The texts leave the program as the bytes of the C-string codec.
QByteArray gbk(const QString &text)
{
    // Looked up once and reused by every later call.
    static QTextCodec *const codec = QTextCodec::codecForName("GBK");
    return codec->fromUnicode(text);
}

// A key opened by one step, closed whichever way the step ends.
class Key
{
public:
    Key() = default;
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    ~Key() { close(); }

    bool create(HKEY parent, const QByteArray &subKey, REGSAM access)
    {
        // Any earlier handle is closed first, so one Key can step through several subkeys in turn.
        close();
        return RegCreateKeyExA(parent, subKey.constData(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                               &m_key, nullptr)
            == ERROR_SUCCESS;
    }
    void close()
    {
        if (m_key)
            RegCloseKey(m_key);
        m_key = nullptr;
    }
    HKEY handle() const { return m_key; }

    // Non-empty texts carry their terminating zero unless told otherwise.
    bool setText(const char *name, const QByteArray &bytes, bool terminated = true)
    {
        QByteArray data = bytes;
        // A terminated text gains one zero byte, so "Apartment" is written as 10 bytes, while an
        // empty text is written with size 0.
        if (terminated && !data.isEmpty())
            data.append('\0');
        return RegSetValueExA(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(data.constData()),
                              static_cast<DWORD>(data.size()))
            == ERROR_SUCCESS;
    }
    bool setNumber(const char *name, DWORD number)
    {
        // Bytes are laid out lowest first as REG_DWORD expects: 0x12345678 becomes 78 56 34 12.
        const BYTE data[4] = {BYTE(number), BYTE(number >> 8), BYTE(number >> 16), BYTE(number >> 24)};
        return RegSetValueExA(m_key, name, 0, REG_DWORD, data, sizeof data) == ERROR_SUCCESS;
    }

private:
    HKEY m_key = nullptr;
};

} // namespace

QString ShellFolder::classId()
{
    return QString::fromLatin1(braced(KELVO_SHELL_FOLDER_CLSID));
}

QByteArray ShellFolder::classKeyPath()
{
    return "CLSID\\" + braced(KELVO_SHELL_FOLDER_CLSID);
}

QByteArray ShellFolder::nameSpaceKeyPath()
{
    return kNameSpaceKey + braced(KELVO_SHELL_FOLDER_CLSID);
}

QByteArray ShellFolder::explorerStateKeyPath()
{
    return kExplorerStateKey + braced(KELVO_SHELL_FOLDER_CLSID);
}

QString ShellFolder::iconPath()
{
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QLatin1String("/kelvo.ico"));
}

QString ShellFolder::linksShortcutPath()
{
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::HomeLocation)
                                    + QStringLiteral("/Links/K盘.lnk"));
}

bool ShellFolder::registerShellFolder(const QString &folderPath)
{
    // Explorer on 64-bit Windows reads the 64-bit view, which a 32-bit
    // program reaches only by asking for it.
    BOOL wow64 = FALSE;
    const REGSAM access = (IsWow64Process(nullptr, &wow64) && wow64) ? (KEY_WRITE | KEY_WOW64_64KEY) : KEY_WRITE;

    Key classKey;
    if (!classKey.create(HKEY_CLASSES_ROOT, classKeyPath(), access))
        return false;
    // The display name and the tip are written without their terminating zero.
    if (!classKey.setText(nullptr, gbk(QStringLiteral("K盘")), false)
        || !classKey.setText("InfoTip", gbk(QStringLiteral("从这里进入KELVO文件夹")), false))
        return false;

    Key key;
    // The icon path is quoted so a folder name with spaces stays one path.
    if (!key.create(classKey.handle(), "DefaultIcon", access)
        || !key.setText(nullptr, gbk(QLatin1Char('"') + iconPath() + QLatin1Char('"'))))
        return false;
    if (!key.create(classKey.handle(), "InprocServer32", access) || !key.setText(nullptr, "shdocvw.dll")
        || !key.setText("ThreadingModel", "Apartment"))
        return false;
    // Instance names the folder-shortcut class, and InitPropertyBag's Target gives the folder the
    // item opens.
    if (!key.create(classKey.handle(), "Instance", access) || !key.setText("CLSID", kFolderShortcutClass))
        return false;
    if (!key.create(classKey.handle(), "Instance\\InitPropertyBag", access)
        || !key.setText("Target", gbk(folderPath)))
        return false;
    // Only created: the key's existence is the registration, and it holds no values.
    if (!key.create(classKey.handle(), "shellex\\PropertySheetHandlers\\" + braced(KELVO_PROPERTY_SHEET_CLSID), access))
        return false;
    // The three flags are written as empty texts of size 0, so only their presence is set.
    if (!key.create(classKey.handle(), "ShellFolder", access) || !key.setNumber("Attributes", kShellFolderAttributes)
        || !key.setText("PinToNameSpaceTree", QByteArray()) || !key.setText("QueryForOverlay", QByteArray())
        || !key.setText("wantsFORPARSING", QByteArray()))
        return false;
    key.close();
    classKey.close();

    // The name-space entry reuses the access mask chosen for HKEY_CLASSES_ROOT, and its default
    // value is empty.
    if (!key.create(HKEY_CURRENT_USER, nameSpaceKeyPath(), access) || !key.setText(nullptr, QByteArray()))
        return false;
    key.close();

    // If the state key does not exist, SHDeleteKeyA reports an error, and the result is false even
    // though every write succeeded.
    return SHDeleteKeyA(HKEY_CURRENT_USER, explorerStateKeyPath().constData()) == ERROR_SUCCESS;
}

bool ShellFolder::createLinksShortcut(const QString &folderPath)
{
    // Other Windows versions return true without touching anything.
    if (WindowsVersion::windowsVersion() != WindowsVersion::WV_WINDOWS7)
        return true;

    const QString linkPath = linksShortcutPath();
    // The old shortcut is removed and ShellLink::create writes a new one; COM then reopens that
    // file only to set its icon.
    QFile::remove(linkPath);
    ShellLink::create(linkPath, folderPath);

    // CoUninitialize is paired only with a successful CoInitialize, and S_FALSE counts as success
    // here. A thread already set to another model fails, so it is not uninitialised.
    const bool initialised = SUCCEEDED(CoInitialize(nullptr));
    IShellLinkW *link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<LPVOID *>(&link)))) {
        if (initialised)
            CoUninitialize();
        return false;
    }

    const std::u16string icon = iconPath().toStdU16String();
    const std::u16string file = linkPath.toStdU16String();
    IPersistFile *persist = nullptr;
    // The result reports only whether IPersistFile was obtained, not whether loading or saving
    // worked.
    const bool persistent = SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&persist)));
    if (persistent) {
        persist->Load(file.c_str(), STGM_READWRITE);
        link->SetIconLocation(icon.c_str(), 0);
        persist->Save(file.c_str(), TRUE);
        persist->Release();
    }
    link->Release();
    if (initialised)
        CoUninitialize();
    return persistent;
}
