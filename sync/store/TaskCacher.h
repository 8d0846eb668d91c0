#pragma once

#include <QObject>
#include <QString>

// The `tasks` table: the data server's task id of an upload by content, so
// that an interrupted upload of the same content resumes.
class TaskCacher : public QObject
{
    Q_OBJECT

public:
    explicit TaskCacher(QObject *parent = nullptr);

    qint64 getCacheTaskId(const QString &sha1);
    void setCacheTaskId(const QString &sha1, qint64 taskId);
    void removeCache(const QString &sha1);
};
