/*
 * Converts between the server's FileObject, which splits a path into folder and name, and
 * TreeItem, which holds one root-relative path. toFileObject splits the item's path at its last
 * slash. toTreeItem joins folder and name back together and screens the result with isSafePath and
 * isSafeDigest. The item is written only after every check passes, so a refused object leaves it
 * unchanged.
 */
#include "FileObjectConverter.h"

#include "Kel.pb.h"
#include "TreeItem.h"
#include "WireText.h"

#include <QStringList>

void FileObjectConverter::toFileObject(const TreeItem &item, FileObject *object)
{
    const QString path = item.path();
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // A slash at index 0, or no slash at all, gives the folder "/". For example, "/a.txt" splits
    // into "/" and "a.txt", and "/d/a.txt" into "/d" and "a.txt". With no slash, mid(0) keeps the
    // whole path as the name.
    const QString folder = slash <= 0 ? QStringLiteral("/") : path.left(slash);
    object->set_pathname(WireText::toUtf8(folder));
    object->set_filename(WireText::toUtf8(path.mid(slash + 1)));
    object->set_is_folder(item.isFolder());
    object->set_sha1_checksum(WireText::toGbk(item.sha1()));
    object->set_size(item.size());
    object->set_revision(item.revision());
    object->set_is_deleted(item.isDeleted());
}

bool FileObjectConverter::toTreeItem(const FileObject &object, TreeItem *item)
{
    const QString folder = WireText::fromUtf8(object.pathname());
    const QString name = WireText::fromUtf8(object.filename());
    if (folder.isEmpty())
        return false;
    // A name holding "/" would reach a deeper item than the one the server
    // named, and would not split back into the same folder and name.
    if (name.contains(QLatin1Char('/')))
        return false;
    // A folder of "/" already ends in a slash, so "/" and "a.txt" join to "/a.txt", not "//a.txt".
    QString path = folder;
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    path += name;
    const QString sha1 = WireText::fromGbk(object.sha1_checksum());
    if (!isSafePath(path) || !isSafeDigest(sha1))
        return false;
    item->setPath(path);
    item->setSha1(sha1);
    item->setSize(object.size());
    item->setIsFolder(object.is_folder());
    item->setRevision(object.revision());
    item->setIsDeleted(object.is_deleted());
    return true;
}

bool FileObjectConverter::isSafePath(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')))
        return false;
    for (const QChar c : path) {
        const ushort u = c.unicode();
        // Backslashes and control characters are refused. Below 0x20 covers the C0 range, and 0x7f
        // to 0x9f covers DEL and the C1 range.
        if (u == '\\' || u < 0x20 || (u >= 0x7f && u <= 0x9f))
            return false;
    }
    // The leading slash is skipped before splitting, so empty components catch "//" and a trailing
    // slash. For example, "/d/" gives "d" and "", and "/" alone gives one empty component, so both
    // fail.
    const QStringList components = path.mid(1).split(QLatin1Char('/'));
    for (const QString &component : components) {
        if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
            return false;
    }
    return true;
}

bool FileObjectConverter::isSafeDigest(const QString &sha1)
{
    for (const QChar c : sha1) {
        const ushort u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex)
            return false;
    }
    return true;
}
