#pragma once

#include "AccessControl.h"
#include "WindowsBase.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// One hive's tree of keys in memory, and the bytes it is kept as. Names
// compare ignoring letter case; sub-keys and values stay sorted by name.
struct RegistryHive
{
    // Deeper trees are refused, so that neither reading nor a walk can
    // exhaust the stack.
    static constexpr int kMaxDepth = 512;

    struct Value
    {
        QString name;
        DWORD type = 0;
        QByteArray data;
    };

    struct Key
    {
        QString name;
        quint64 id = 0;
        qint64 lastWrite = 0;
        QList<AccessControl::Entry> aces;
        QList<Value> values;
        std::vector<std::unique_ptr<Key>> subkeys;

        Key *child(const QString &childName) const;
        int valueIndex(const QString &valueName) const;
        Key *addChild(const QString &childName, quint64 childId);
        void removeChild(const Key *key);
        void sortValues();
    };

    std::unique_ptr<Key> root;
    quint64 nextId = 1;

    // The key at the path below the root; null when there is none.
    Key *find(const QStringList &path) const;

    // False when the bytes are not a whole hive.
    bool parse(const QByteArray &bytes);
    QByteArray serialise() const;
};
