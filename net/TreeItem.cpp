/*
 * Implements an implicitly shared file record: copies point at one reference-counted payload,
 * getters read it directly, and every setter calls detach first so a change lands in a private
 * copy. The count rises with each copy and assignment, and whichever holder's release takes it to
 * zero deletes the payload.
 */
#include "TreeItem.h"

#include "TreeItemData.h"

TreeItem::TreeItem()
    : d(new TreeItemData)
{
    // A new payload's atomic count starts at zero, so this first holder takes it to one.
    d->ref.ref();
}

TreeItem::TreeItem(const TreeItem &other)
    : d(other.d)
{
    d->ref.ref();
}

TreeItem &TreeItem::operator=(const TreeItem &other)
{
    // Assigning from an item that already shares this payload changes nothing and must leave the
    // count alone.
    if (other.d == d)
        return *this;
    // Take the new share before dropping the old one, so assigning from an
    // item that only the old payload keeps alive stays safe.
    other.d->ref.ref();
    TreeItemData *old = d;
    d = other.d;
    if (!old->ref.deref())
        delete old;
    return *this;
}

TreeItem::~TreeItem()
{
    if (!d->ref.deref())
        delete d;
}

QString TreeItem::path() const { return d->path; }
QString TreeItem::sha1() const { return d->sha1; }
qint64 TreeItem::size() const { return d->size; }
qint64 TreeItem::mtime() const { return d->mtime; }
qint64 TreeItem::revision() const { return d->revision; }
bool TreeItem::isFolder() const { return d->isFolder; }
bool TreeItem::isDeleted() const { return d->isDeleted; }

void TreeItem::setPath(const QString &path)
{
    detach();
    d->path = path;
}

void TreeItem::setSha1(const QString &sha1)
{
    detach();
    d->sha1 = sha1;
}

void TreeItem::setSize(qint64 size)
{
    detach();
    d->size = size;
}

void TreeItem::setMtime(qint64 mtime)
{
    detach();
    d->mtime = mtime;
}

void TreeItem::setRevision(qint64 revision)
{
    detach();
    d->revision = revision;
}

void TreeItem::setIsFolder(bool isFolder)
{
    detach();
    d->isFolder = isFolder;
}

void TreeItem::setIsDeleted(bool isDeleted)
{
    detach();
    d->isDeleted = isDeleted;
}

bool TreeItem::operator==(const TreeItem &other) const
{
    // Only the SHA-1 text decides equality, so items with different paths but one digest compare
    // equal.
    return d->sha1.compare(other.d->sha1, Qt::CaseInsensitive) == 0;
}

int TreeItem::shareCount() const
{
    return d->ref.loadAcquire();
}

bool TreeItem::sharesPayloadWith(const TreeItem &other) const
{
    return d == other.d;
}

void TreeItem::detach()
{
    // A sole holder changes the payload in place; with two or more holders every field is copied
    // into a new payload whose count is one.
    if (d->ref.loadAcquire() <= 1)
        return;
    TreeItemData *copy = new TreeItemData;
    copy->path = d->path;
    copy->sha1 = d->sha1;
    copy->size = d->size;
    copy->mtime = d->mtime;
    copy->revision = d->revision;
    copy->isDeleted = d->isDeleted;
    copy->isFolder = d->isFolder;
    copy->ref.ref();
    // Another holder may have let go meanwhile, so the old payload can still
    // end with us.
    if (!d->ref.deref())
        delete d;
    d = copy;
}
