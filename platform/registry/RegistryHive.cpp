/*
 * Holds one hive in memory as a tree of owned keys, each with its access entries, values and
 * sub-keys, and turns it into bytes and back. parse and serialise frame the tree with a magic
 * number and the next id to hand out. Keys are then written pre-order: each key's fields and
 * counted lists come first, then its sub-keys recursively. Lookups compare names ignoring case.
 * addChild keeps sub-keys sorted by inserting in place, while values stay sorted only through
 * sortValues.
 */
#include "RegistryHive.h"

#include <QDataStream>
#include <QDateTime>
#include <QIODevice>

#include <algorithm>

namespace {

constexpr quint32 kHiveMagic = 0x4b524731; // "KRG1"

using Key = RegistryHive::Key;
using Value = RegistryHive::Value;

// The layout must match readKey field for field; the quint32 counts and casts fix the widths
// whatever the in-memory types are.
void writeKey(QDataStream &out, const Key &key)
{
    out << key.name << key.id << key.lastWrite;
    out << quint32(key.aces.size());
    for (const AccessControl::Entry &e : key.aces)
        out << e.sid << quint32(e.mask) << quint32(e.inheritance) << e.allow;
    out << quint32(key.values.size());
    for (const Value &v : key.values)
        out << v.name << quint32(v.type) << v.data;
    out << quint32(key.subkeys.size());
    for (const auto &subkey : key.subkeys)
        writeKey(out, *subkey);
}

bool readKey(QDataStream &in, Key *key, int depth)
{
    // The root is read at depth 0, so keys down to kMaxDepth levels below it are accepted.
    if (depth > RegistryHive::kMaxDepth)
        return false;
    quint32 count = 0;
    in >> key->name >> key->id >> key->lastWrite >> count;
    // A stream error, or more than 4096 access entries, refuses the hive.
    if (in.status() != QDataStream::Ok || count > 4096)
        return false;
    for (quint32 i = 0; i < count; ++i) {
        AccessControl::Entry e;
        quint32 mask = 0;
        quint32 inheritance = 0;
        in >> e.sid >> mask >> inheritance >> e.allow;
        e.mask = mask;
        e.inheritance = inheritance;
        key->aces.append(e);
    }
    in >> count;
    if (in.status() != QDataStream::Ok)
        return false;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        Value v;
        quint32 type = 0;
        in >> v.name >> type >> v.data;
        v.type = type;
        key->values.append(v);
    }
    in >> count;
    if (in.status() != QDataStream::Ok)
        return false;
    for (quint32 i = 0; i < count; ++i) {
        auto subkey = std::make_unique<Key>();
        // A failing sub-key fails the whole read; the partial sub-key is destroyed with its
        // unique_ptr.
        if (!readKey(in, subkey.get(), depth + 1))
            return false;
        key->subkeys.push_back(std::move(subkey));
    }
    return in.status() == QDataStream::Ok;
}

} // namespace

RegistryHive::Key *RegistryHive::Key::child(const QString &childName) const
{
    for (const auto &subkey : subkeys) {
        if (subkey->name.compare(childName, Qt::CaseInsensitive) == 0)
            return subkey.get();
    }
    return nullptr;
}

int RegistryHive::Key::valueIndex(const QString &valueName) const
{
    for (int i = 0; i < values.size(); ++i) {
        if (values[i].name.compare(valueName, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

RegistryHive::Key *RegistryHive::Key::addChild(const QString &childName, quint64 childId)
{
    auto key = std::make_unique<Key>();
    key->name = childName;
    key->id = childId;
    key->lastWrite = QDateTime::currentMSecsSinceEpoch();
    Key *raw = key.get();
    // lower_bound on the case-insensitive order keeps sub-keys sorted. A name equal ignoring case
    // lands before the existing one, because addChild itself does not refuse a duplicate.
    auto at = std::lower_bound(subkeys.begin(), subkeys.end(), childName,
                               [](const std::unique_ptr<Key> &k, const QString &n) {
                                   return k->name.compare(n, Qt::CaseInsensitive) < 0;
                               });
    subkeys.insert(at, std::move(key));
    return raw;
}

void RegistryHive::Key::removeChild(const Key *key)
{
    // Erasing the unique_ptr destroys the key and its whole subtree, so any pointer into it is
    // invalid afterwards.
    subkeys.erase(std::remove_if(subkeys.begin(), subkeys.end(),
                                 [key](const std::unique_ptr<Key> &k) { return k.get() == key; }),
                  subkeys.end());
}

void RegistryHive::Key::sortValues()
{
    // stable_sort keeps names that are equal ignoring case in their existing order.
    std::stable_sort(values.begin(), values.end(), [](const Value &a, const Value &b) {
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
}

RegistryHive::Key *RegistryHive::find(const QStringList &path) const
{
    // An empty path yields the root itself; root must be set.
    Key *key = root.get();
    for (const QString &name : path) {
        key = key->child(name);
        if (!key)
            return nullptr;
    }
    return key;
}

bool RegistryHive::parse(const QByteArray &bytes)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint32 magic = 0;
    in >> magic >> nextId;
    if (in.status() != QDataStream::Ok || magic != kHiveMagic)
        return false;
    // root is replaced before the tree is read, so after a false return it holds only what was
    // read.
    root = std::make_unique<Key>();
    // atEnd refuses bytes left over after the tree.
    return readKey(in, root.get(), 0) && in.atEnd();
}

QByteArray RegistryHive::serialise() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The stream version is fixed here and in parse, so strings and byte arrays are encoded the
    // way parse reads them.
    out.setVersion(QDataStream::Qt_6_0);
    out << kHiveMagic << nextId;
    writeKey(out, *root);
    return bytes;
}
