#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

// What QSettings in native format does on Windows: settings kept as values
// of a registry key, named by a path such as
// "HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run".
// A key with "/" names a value of a sub-key. Texts are kept as strings,
// whole numbers of 32 bits as numbers (REG_DWORD), longer ones as REG_QWORD,
// lists of texts as REG_MULTI_SZ, bytes as REG_BINARY and anything else as
// its text. Writes go to the registry at once.
class NativeSettings
{
public:
    // The path starts with HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE or
    // HKEY_CLASSES_ROOT (or HKCU, HKLM, HKCR); "/" and "\" both separate.
    explicit NativeSettings(const QString &path);

    QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const;
    void setValue(const QString &key, const QVariant &value);
    // Removes the value, or the sub-key with everything in it.
    void remove(const QString &key);
    bool contains(const QString &key) const;
    QStringList childKeys() const;
    QStringList childGroups() const;

    // NoError, or AccessError after the last call failed.
    QSettings::Status status() const { return m_status; }

private:
    bool split(const QString &key, QString *subKey, QString *valueName) const;

    QString m_root;
    QString m_path;
    bool m_valid = false;
    mutable QSettings::Status m_status = QSettings::NoError;
};
