#pragma once

#include <QString>

class FileObject;
class TreeItem;

// Between the server's FileObject (holding folder plus name) and the
// program's TreeItem (one root-relative path).
class FileObjectConverter
{
public:
    // Fills every field but last_modified; the item's mtime is not sent.
    static void toFileObject(const TreeItem &item, FileObject *object);
    // Sets path, sha1, size, revision and both flags; returns false and
    // leaves the item untouched when the object names no usable path or
    // carries a content digest that is not hexadecimal.
    static bool toTreeItem(const FileObject &object, TreeItem *item);

    // A path the client may write or delete under its root: "/" first, one
    // or more non-empty components other than "." and "..", and no
    // backslash or control character.
    static bool isSafePath(const QString &path);
    // Hexadecimal digits only (possibly none): the digest names the file a
    // download lands in, so it must never carry a separator or a dot.
    static bool isSafeDigest(const QString &sha1);
};
