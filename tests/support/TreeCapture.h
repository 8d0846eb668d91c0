#pragma once

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

class ApiTestClient;

// What one side of a sync says about the items below the root: the local
// folder, the service's tree or the client's `files` table, each as a
// sorted map from root-relative path ("/a/b.txt") to what is known of the
// item. Every sync test ends by comparing the three.
class TreeCapture
{
public:
    struct Item {
        bool folder = false;
        qint64 size = 0;
        QString sha1; // lower-case hexadecimal; empty for folders

        bool operator==(const Item &other) const;
        bool operator!=(const Item &other) const { return !(*this == other); }
        QString describe() const;
    };

    // Every file and folder below root, hidden names included, except the
    // client's cache folder ".kelvo.cache" at the top.
    static TreeCapture ofFolder(const QString &root);
    // The `files` table of a client database file, opened read-only on a
    // connection of its own (so another process's database can be read).
    static TreeCapture ofFilesTable(const QString &databaseFile);
    // The service's live items of the logged-in account (tombstones left out).
    static TreeCapture ofService(ApiTestClient &client);

    const QMap<QString, Item> &items() const { return m_items; }
    void insert(const QString &path, const Item &item) { m_items.insert(path, item); }
    bool isValid() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

    // Empty when every side describes the same items; otherwise one line per
    // path on which the sides disagree, naming each side's view.
    static QString differences(const QList<QPair<QString, TreeCapture>> &sides);

private:
    QMap<QString, Item> m_items;
    QString m_error;
};

// Ends a sync test: fails with the list of differences when the sides disagree.
#define KELVO_COMPARE_TREES(...)                                                                                       \
    do {                                                                                                               \
        const QString kelvoTreeDifferences = TreeCapture::differences({__VA_ARGS__});                                  \
        QVERIFY2(kelvoTreeDifferences.isEmpty(), qPrintable(kelvoTreeDifferences));                                    \
    } while (false)
