#include "commonDialog.h"

#include "ShellFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>

namespace {

// The base has no meta-object of its own, so its texts name their context.
QString translated(const char *text)
{
    return QCoreApplication::translate("commonDialog", text);
}

} // namespace

commonDialog::commonDialog(QWidget *parent)
    : QDialog(parent)
{
}

commonDialog::~commonDialog() = default;

int commonDialog::showMessageBox(QWidget *parent, const QString &title, const QString &text,
                                 QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                 QMessageBox::StandardButtons defaultButton)
{
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setText(text);
    box.setIcon(icon);
    box.setAttribute(Qt::WA_QuitOnClose, false);

    const bool yes = buttons.testFlag(QMessageBox::Yes);
    QPushButton *first = nullptr;
    QPushButton *second = nullptr;
    if (buttons & (QMessageBox::Ok | QMessageBox::Yes)) {
        first = box.addButton(yes ? translated("是") : translated("确定"), QMessageBox::ActionRole);
        if (defaultButton & (QMessageBox::Ok | QMessageBox::Yes))
            box.setDefaultButton(first);
    }
    if (buttons & (QMessageBox::Cancel | QMessageBox::No)) {
        second = box.addButton(yes ? translated("否") : translated("取消"), QMessageBox::ActionRole);
        if (defaultButton & (QMessageBox::Cancel | QMessageBox::No))
            box.setDefaultButton(second);
    }
    // With action-role buttons only, the box takes a lone button as its
    // escape button and with two has none, so Escape and the close button
    // then do nothing.
    box.exec();

    QAbstractButton *clicked = box.clickedButton();
    if (clicked && clicked == first)
        return yes ? QMessageBox::Yes : QMessageBox::Ok;
    if (clicked && clicked == second)
        return buttons.testFlag(QMessageBox::No) ? QMessageBox::No : QMessageBox::Cancel;
    return QMessageBox::Ok;
}

QString commonDialog::chooseFolder(const QString &startFolder)
{
    QString path = QFileDialog::getExistingDirectory(
        this, QString(), startFolder, QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (path.isEmpty())
        return QString();
    if (!path.endsWith(QLatin1String("KELVO"), Qt::CaseInsensitive))
        path += QDir::separator() + QLatin1String("KELVO");
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

bool commonDialog::createSharedFolder(const QString &path)
{
    if (QFileInfo::exists(path)) {
        const int answer = showMessageBox(
            this, translated("Kelvo"),
            translated("此位置下已经有一个叫做 KELVO 的文件夹，您确定要使用它来作为该帐户的文件夹吗？"),
            QMessageBox::Information, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
        if (answer == QMessageBox::No)
            return false;
    }
    if (QDir().mkpath(path))
        return true;
    showMessageBox(this, translated("Kelvo"), translated("在你选择的位置建立共享文件夹失败,请重新选择。"),
                   QMessageBox::Information, QMessageBox::Ok, QMessageBox::NoButton);
    return false;
}

QString commonDialog::formatSize(double bytes)
{
    static const char *const units[] = {"B", "KB", "MB", "GB", "TB"};
    constexpr int lastUnit = 4;
    int unit = 0;
    double value = bytes;
    while (value >= 1024 && unit < lastUnit) {
        value *= 0.0009765625;
        ++unit;
    }
    return QString::number(value, 'f', unit == 0 ? 0 : 2) + QLatin1String(units[unit]);
}

bool commonDialog::registerShellFolder(const QString &folderPath)
{
    return ShellFolder::registerShellFolder(folderPath);
}

bool commonDialog::createLinksShortcut(const QString &folderPath)
{
    return ShellFolder::createLinksShortcut(folderPath);
}
