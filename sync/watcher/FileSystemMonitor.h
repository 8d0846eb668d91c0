#pragma once

#include "FilesAccess.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>

class FileSystemMonitor_win;
class SyncPaths;

// Turns what happens in the KELVO folder into root-relative paths: at every
// start a scan against the files table finds what changed while nobody
// watched, then the watcher's reports are collected and handed over as one
// batch once they have been quiet for a moment.
class FileSystemMonitor : public QObject
{
    Q_OBJECT

public:
    // Quiet time after the last change before its batch goes out.
    static constexpr int kDelayMs = 500;

    enum ChangeKind { kAdded = 1, kModified = 2, kRemoved = 3 };

    explicit FileSystemMonitor(QObject *parent = nullptr);
    ~FileSystemMonitor() override;

    bool start();
    void stop();

    int delayInterval() const;
    // Test-only: a shorter quiet time, used from the next start on.
    void setDelayForTest(int milliseconds);

signals:
    void fileSystemAction(QList<QString> paths);
    void fileRemoved(QString path);

public slots:
    void onFileNameChanged(const QString &oldFilepath, const QString &newFilepath);
    void onFileAdded(const QString &filepath);
    void onFileRemoved(const QString &filepath);
    void onFileModified(const QString &filepath);
    void onDelayTimeOut();

private:
    void addChange(const QString &path, ChangeKind kind);
    // Records a path found without a report of its own: no removal signal.
    void addPending(const QString &path);
    // Puts the path into the batch under its key; the latest spelling wins.
    void pend(const QString &key, const QString &path);
    struct LocalEntry {
        QString path; // root-relative, letter case as on disk
        qint64 mtime; // whole seconds since 1970, UTC
    };
    void scanFolder(const QString &folder);
    // Everything below an opened folder (the descriptor is taken over), keyed by path key; `tainted` when a
    // folder above holds a backslash in its name.
    void walk(int folderDescriptor, const QString &relativeFolder, bool tainted, QHash<QString, LocalEntry> &local);
    // The root-relative path, empty for a name holding a backslash.
    QString relativeOf(const QString &absolutePath);

    QTimer m_delayTimer;
    int m_delayMs = kDelayMs;
    SyncPaths *m_syncPaths;
    FilesAccess m_filesAccess;
    QMap<QString, QString> m_pendingChanges;
    QSet<QString> m_reportedBackslashNames;
    std::unique_ptr<FileSystemMonitor_win> m_watcher;
};
