/*
 * Maps a QSettings-style interface onto the Win32 registry functions. The constructor splits a
 * path into a root name and a base sub-key. Each call then turns its key into a sub-key below that
 * base plus a value name, opens the key for just the rights it needs, and closes it before
 * returning. value() and setValue() convert between QVariant types and registry types. Failures of
 * setValue() and remove() show in m_status, while read calls fall back to the default or an empty
 * list.
 */
#include "NativeSettings.h"

#include "Registry.h"

#include <QByteArray>

#include <string>

namespace {

// Matches full and short root names case-insensitively; any other name gives nullptr, which the
// constructor treats as an invalid path.
HKEY rootKey(const QString &name)
{
    if (name.compare(QLatin1String("HKEY_CURRENT_USER"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("HKCU"), Qt::CaseInsensitive) == 0)
        return HKEY_CURRENT_USER;
    if (name.compare(QLatin1String("HKEY_LOCAL_MACHINE"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("HKLM"), Qt::CaseInsensitive) == 0)
        return HKEY_LOCAL_MACHINE;
    if (name.compare(QLatin1String("HKEY_CLASSES_ROOT"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("HKCR"), Qt::CaseInsensitive) == 0)
        return HKEY_CLASSES_ROOT;
    return nullptr;
}

// Reads the bytes as UTF-16, so halving the size drops an odd trailing byte, and strips every
// trailing NUL so stored terminators do not show in the text.
QString fromWideBytes(const QByteArray &data)
{
    QString text = QString::fromUtf16(reinterpret_cast<const char16_t *>(data.constData()), data.size() / 2);
    while (text.endsWith(QChar(0)))
        text.chop(1);
    return text;
}

// Emits the string's UTF-16 code units, plus one two-byte terminator unless told otherwise.
QByteArray wideBytes(const QString &text, bool terminator = true)
{
    QByteArray bytes(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    if (terminator)
        bytes.append(2, '\0');
    return bytes;
}

} // namespace

// Both separators are normalized, so "HKCU/Software/App" gives root "HKCU" and base
// "Software\App". An empty path or an unknown root leaves m_valid false, so every later call fails
// or returns defaults.
NativeSettings::NativeSettings(const QString &path)
{
    QString normal = path;
    normal.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QStringList parts = normal.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || !rootKey(parts.first()))
        return;
    m_root = parts.first();
    m_path = parts.mid(1).join(QLatin1Char('\\'));
    m_valid = true;
}

// Everything before the key's last separator becomes a group appended to the base, and the rest is
// the value name. With base "Software\App", "Group/Sub/Name" gives "Software\App\Group\Sub" and
// "Name". A key with no separator gives the base and the whole key, since slash is -1 and mid(0)
// takes all of it.
bool NativeSettings::split(const QString &key, QString *subKey, QString *valueName) const
{
    if (!m_valid)
        return false;
    QString normal = key;
    normal.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const int slash = normal.lastIndexOf(QLatin1Char('/'));
    *subKey = m_path;
    if (slash >= 0) {
        const QString group = normal.left(slash).split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('\\'));
        if (!group.isEmpty())
            *subKey = subKey->isEmpty() ? group : *subKey + QLatin1Char('\\') + group;
    }
    *valueName = normal.mid(slash + 1);
    return true;
}

QVariant NativeSettings::value(const QString &key, const QVariant &defaultValue) const
{
    QString subKey;
    QString name;
    if (!split(key, &subKey, &name))
        return defaultValue;
    HKEY handle = nullptr;
    const std::u16string path = subKey.toStdU16String();
    if (RegOpenKeyExW(rootKey(m_root), path.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
        return defaultValue;
    const std::u16string valueName = name.toStdU16String();
    DWORD type = 0;
    DWORD size = 0;
    QVariant result = defaultValue;
    // The first query learns the size and type, and the second fills a buffer of that size; the
    // size it reports is then used to truncate the buffer.
    if (RegQueryValueExW(handle, valueName.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        QByteArray data(static_cast<int>(size), '\0');
        if (RegQueryValueExW(handle, valueName.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size)
            == ERROR_SUCCESS) {
            data.truncate(static_cast<int>(size));
            switch (type) {
            case REG_SZ:
            case REG_EXPAND_SZ:
                result = fromWideBytes(data);
                break;
            // Trailing NULs go first, so "a\0b\0\0" becomes "a\0b" and splits into ["a", "b"].
            case REG_MULTI_SZ:
                result = fromWideBytes(data).split(QChar(0));
                break;
            case REG_DWORD:
                // Data shorter than the type needs leaves the default in place.
                if (data.size() >= 4) {
                    qint32 number = 0;
                    memcpy(&number, data.constData(), 4);
                    result = int(number);
                }
                break;
            case REG_QWORD:
                if (data.size() >= 8) {
                    qint64 number = 0;
                    memcpy(&number, data.constData(), 8);
                    result = qlonglong(number);
                }
                break;
            default:
                result = data;
                break;
            }
        }
    }
    RegCloseKey(handle);
    return result;
}

void NativeSettings::setValue(const QString &key, const QVariant &value)
{
    QString subKey;
    QString name;
    // Starts as failed and is reset only once RegSetValueExW succeeds, so every early return
    // reports AccessError.
    m_status = QSettings::AccessError;
    if (!split(key, &subKey, &name))
        return;
    HKEY handle = nullptr;
    const std::u16string path = subKey.toStdU16String();
    if (RegCreateKeyExW(rootKey(m_root), path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr)
        != ERROR_SUCCESS)
        return;
    DWORD type = REG_SZ;
    QByteArray data;
    switch (value.typeId()) {
    case QMetaType::Int:
    // Both are stored as 32 bits, and value() reads them back as a signed int, so 4294967295 comes
    // back as -1.
    case QMetaType::UInt: {
        type = REG_DWORD;
        const quint32 number = value.toUInt();
        data = QByteArray(reinterpret_cast<const char *>(&number), 4);
        break;
    }
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        type = REG_QWORD;
        const quint64 number = value.toULongLong();
        data = QByteArray(reinterpret_cast<const char *>(&number), 8);
        break;
    }
    // Each item ends in its own terminator and one more closes the list, so ["a", "b"] takes 10
    // bytes and an empty list just 2.
    case QMetaType::QStringList: {
        type = REG_MULTI_SZ;
        for (const QString &item : value.toStringList())
            data += wideBytes(item);
        data.append(2, '\0');
        break;
    }
    case QMetaType::QByteArray:
        type = REG_BINARY;
        data = value.toByteArray();
        break;
    default:
        data = wideBytes(value.toString());
        break;
    }
    const std::u16string valueName = name.toStdU16String();
    if (RegSetValueExW(handle, valueName.c_str(), 0, type, reinterpret_cast<const BYTE *>(data.constData()),
                       static_cast<DWORD>(data.size()))
        == ERROR_SUCCESS)
        m_status = QSettings::NoError;
    RegCloseKey(handle);
}

void NativeSettings::remove(const QString &key)
{
    QString subKey;
    QString name;
    m_status = QSettings::AccessError;
    if (!split(key, &subKey, &name))
        return;
    HKEY handle = nullptr;
    const std::u16string path = subKey.toStdU16String();
    const LSTATUS opened = RegOpenKeyExW(rootKey(m_root), path.c_str(), 0, KEY_SET_VALUE, &handle);
    // A missing key has nothing to remove, which counts as success.
    if (opened == ERROR_FILE_NOT_FOUND) {
        m_status = QSettings::NoError;
        return;
    }
    if (opened != ERROR_SUCCESS)
        return;
    const std::u16string valueName = name.toStdU16String();
    // The name is tried both as a value and as a sub-key, and each counts as done when it succeeds
    // or does not exist. An empty name skips the sub-key deletion and removes only the key's
    // default value.
    const LSTATUS removed = RegDeleteValueW(handle, valueName.c_str());
    LSTATUS tree = ERROR_FILE_NOT_FOUND;
    if (!name.isEmpty())
        tree = SHDeleteKeyW(handle, valueName.c_str());
    RegCloseKey(handle);
    const bool gone = [](LSTATUS rc) { return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND; }(removed)
        && (tree == ERROR_SUCCESS || tree == ERROR_FILE_NOT_FOUND);
    if (gone)
        m_status = QSettings::NoError;
}

bool NativeSettings::contains(const QString &key) const
{
    // Looks up with a marker default; any other result, including a stored empty value, counts as
    // present.
    const QVariant missing(QStringLiteral("\x01missing\x01"));
    return value(key, missing) != missing;
}

// Lists values of the base key only; groups named inside keys passed to value() play no part.
QStringList NativeSettings::childKeys() const
{
    QStringList names;
    if (!m_valid)
        return names;
    HKEY handle = nullptr;
    const std::u16string path = m_path.toStdU16String();
    if (RegOpenKeyExW(rootKey(m_root), path.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        std::u16string name(kRegistryMaxValueNameLength + 1, u'\0');
        // The length goes in as the capacity including the terminator and comes out as the number
        // of characters copied. Enumeration stops at the first failure.
        DWORD length = kRegistryMaxValueNameLength + 1;
        if (RegEnumValueW(handle, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.append(QString::fromUtf16(name.data(), length));
    }
    RegCloseKey(handle);
    return names;
}

QStringList NativeSettings::childGroups() const
{
    QStringList names;
    if (!m_valid)
        return names;
    HKEY handle = nullptr;
    const std::u16string path = m_path.toStdU16String();
    if (RegOpenKeyExW(rootKey(m_root), path.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &handle) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[kRegistryMaxKeyNameLength + 1];
        DWORD length = kRegistryMaxKeyNameLength + 1;
        if (RegEnumKeyExW(handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.append(QString::fromUtf16(name, length));
    }
    RegCloseKey(handle);
    return names;
}
