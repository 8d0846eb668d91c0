#pragma once

#include <QByteArray>
#include <QString>

// The KELVO folder as Explorer shows it: a shell folder "K盘" among the
// drives of the Computer view, described below the program's own class
// identifier, and on Windows 7 a shortcut in the user's Links folder.
// Both are rewritten in full on every call, so they follow the folder.
class ShellFolder
{
public:
    // True only when every registry step succeeded, the last being the
    // removal of Explorer's per-user state for the item, which a second call
    // in a row therefore finds gone.
    static bool registerShellFolder(const QString &folderPath);
    // True when not on Windows 7, or when the shortcut could be opened to
    // set its icon; what the file steps did is not looked at.
    static bool createLinksShortcut(const QString &folderPath);

    // Key paths, in braces, as the installer's custom actions use them too.
    static QString classId();
    static QByteArray classKeyPath();         // below HKEY_CLASSES_ROOT
    static QByteArray nameSpaceKeyPath();     // below HKEY_CURRENT_USER
    static QByteArray explorerStateKeyPath(); // below HKEY_CURRENT_USER
    static QString linksShortcutPath();
    // The icon file beside the program.
    static QString iconPath();
};
