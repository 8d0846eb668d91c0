#include "commonDialog.h"

#include "ShellFolder.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPushButton>

namespace {

// The base has no meta-object of its own, so its texts name their context.
QString translated(const char *text)
{
    return QCoreApplication::translate("commonDialog", text);
}

// Icons and types from an entry's name and kind alone. The toolkit's own
// provider reads the first bytes of a file whose name tells nothing, and the
// read of a special file such as /proc/kmsg waits for good, so the chooser
// hung as soon as it showed such a folder.
class NameOnlyIconProvider : public QFileIconProvider
{
public:
    using QFileIconProvider::icon;

    QIcon icon(const QFileInfo &info) const override
    {
        return QFileIconProvider::icon(info.isDir() ? QFileIconProvider::Folder : QFileIconProvider::File);
    }

    QString type(const QFileInfo &info) const override
    {
        // Folders, links and special files are told apart by their kind alone.
        if (!info.isFile())
            return QFileIconProvider::type(info);
        const QMimeType mime = QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
        return mime.comment().isEmpty() ? mime.name() : mime.comment();
    }
};

// The folder itself when it exists, else its parent when that exists (a
// KELVO folder still to be made), else the home folder: never the folder
// the toolkit remembers from the last time it was shown.
QString existingFolderOf(const QString &folder)
{
    if (!folder.isEmpty()) {
        const QFileInfo info(QDir::cleanPath(QDir::fromNativeSeparators(folder)));
        if (info.isDir())
            return info.absoluteFilePath();
        if (QFileInfo(info.absolutePath()).isDir())
            return info.absolutePath();
    }
    return QDir::homePath();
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
    // Declared first: the chooser's file model uses it until the chooser is gone.
    NameOnlyIconProvider icons;
    QFileDialog chooser(this);
    chooser.setFileMode(QFileDialog::Directory);
    // The toolkit's own chooser, so its texts are the program's language and
    // its entries are typed without reading them.
    chooser.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks | QFileDialog::DontUseNativeDialog);
    chooser.setIconProvider(&icons);
    chooser.setDirectory(existingFolderOf(startFolder));
    if (chooser.exec() != QDialog::Accepted)
        return QString();
    QString path = chooser.selectedFiles().value(0);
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

bool commonDialog::isWebAddress(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

bool commonDialog::openFolder(const QString &path)
{
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        return true;
    showMessageBox(nullptr, translated("KELVO"),
                   translated("无法打开文件夹“%1”：这台电脑上没有可以打开文件夹的程序（xdg-open）。")
                       .arg(QDir::toNativeSeparators(path)),
                   QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok);
    return false;
}

bool commonDialog::registerShellFolder(const QString &folderPath)
{
    return ShellFolder::registerShellFolder(folderPath);
}

bool commonDialog::createLinksShortcut(const QString &folderPath)
{
    return ShellFolder::createLinksShortcut(folderPath);
}
