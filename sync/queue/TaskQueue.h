#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

class SyncPaths;

// Root-relative paths waiting to be synchronised, each queued once by its
// path key; a priority list lets a requested path overtake the rest.
class TaskQueue : public QObject
{
    Q_OBJECT

public:
    explicit TaskQueue(QObject *parent = nullptr);

    void push(const QString &path);
    void prioritize(const QString &path);
    QString pop(bool &fromPriority);
    bool contains(const QString &path) const;
    bool isEmpty() const;
    void clear();

private:
    // Below this many entries a queue keeps whatever room it has.
    static constexpr qsizetype kKeptRoom = 1024;
    void giveBackRoom();

    SyncPaths *m_syncPaths;
    QStringList m_priority;
    QStringList m_normal;
    // Ordered by key only for the room its nodes take: they fit the holes a just-collected batch leaves.
    QMap<QString, QString> m_paths;
};
