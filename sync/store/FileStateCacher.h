#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// The `filestate` table: root-relative paths that are queued or being
// synchronised, kept for readers outside the client.
class FileStateCacher : public QObject
{
    Q_OBJECT

public:
    explicit FileStateCacher(QObject *parent = nullptr);

    void insert(const QStringList &paths);
    void insert(const QString &path);
    void remove(const QString &path);
    void clear();

private:
    bool insertRow(const QString &path);
};
