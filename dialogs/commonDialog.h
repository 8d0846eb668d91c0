#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QUrl>

// Base of the program's own dialogs and home of the helpers they and the
// controller share: the one message box, the folder chooser and creation
// of the KELVO folder, the size format and the Explorer shell folder.
class commonDialog : public QDialog
{
public:
    explicit commonDialog(QWidget *parent = nullptr);
    ~commonDialog() override;

    // Answers with the standard-button value of the button pressed; only
    // Ok, Yes, No and Cancel of the flags give buttons.
    static int showMessageBox(QWidget *parent, const QString &title, const QString &text,
                              QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                              QMessageBox::StandardButtons defaultButton = QMessageBox::NoButton);

    // The chosen folder with "KELVO" appended unless it already ends so,
    // cleaned and with native separators; empty when cancelled.
    QString chooseFolder(const QString &startFolder);

    // True when the folder is there and may be used; the user is asked
    // about an existing one and told of a failure.
    bool createSharedFolder(const QString &path);

    static QString formatSize(double bytes);

    // An address from the service is handed to the desktop only when it is
    // a web address: the desktop would open any scheme it names (local
    // files, programs).
    static bool isWebAddress(const QUrl &url);

    // Opens a local folder in the file manager; when nothing can open it,
    // the user is told so in a message box. True when it was handed over.
    static bool openFolder(const QString &path);

    // The folder as a shell folder "K盘" in Explorer, and on Windows 7 as a
    // shortcut in the Links folder; the callers pass the folder's path and
    // need not look at the result (see ShellFolder).
    bool registerShellFolder(const QString &folderPath);
    bool createLinksShortcut(const QString &folderPath);
};
