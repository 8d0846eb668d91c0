#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

class ServerDatabase;

// What the service finds wrong with its content store, changing nothing:
// SQLite's own check of the small contents' database, and every live file
// whose content is not held at its size. Such files stay in the tree as
// they are, so no computer that still holds one deletes or replaces it;
// their downloads are refused, and the operator learns of them at start
// and from the lost-contents command.
class StoreCheck
{
public:
    struct LostFile {
        QString username;
        QString path;
        qint64 size = 0;
        QString sha1;
    };

    StoreCheck(ServerDatabase &db, const QString &storeFolder);

    // False, with the reason, when the database cannot list the tree.
    bool run(QString *error);

    // Ordered by account, then content.
    const QList<LostFile> &lost() const { return m_lost; }
    // What is wrong with the small contents' database, empty when nothing:
    // a missing one is damage when a lost file could have been held in it.
    QString smallStoreProblem() const { return m_smallProblem; }
    // Sound, or absent with nothing lost that it could have held (a first start).
    bool smallStoreWritable() const { return m_smallProblem.isEmpty(); }
    bool sound() const { return m_lost.isEmpty() && m_smallProblem.isEmpty(); }
    // One line for the operator: the problem, how many files lost their
    // content and how to list them.
    QString summary(const QString &dataFolder) const;

private:
    ServerDatabase &m_db;
    QString m_folder;
    QList<LostFile> m_lost;
    int m_accounts = 0;
    QString m_smallProblem;
};
