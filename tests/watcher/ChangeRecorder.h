#pragma once

#include <QObject>
#include <QStringList>

class FileSystemMonitor_win;

// Collects the watcher's signals in the test's own thread, the way its
// owner receives them, as lines "added P", "removed P", "modified P" and
// "renamed OLD -> NEW" with paths relative to the watched folder.
class ChangeRecorder : public QObject
{
    Q_OBJECT

public:
    ChangeRecorder(FileSystemMonitor_win *watcher, const QString &folder);

    // The events whose paths are not the settle markers of waitUntilQuiet().
    QStringList changes() const;
    bool has(const QString &event) const;

    // Creates a marker file and waits until it is reported: every change made
    // before it has been reported by then, as the watcher keeps their order.
    bool waitUntilQuiet();

private:
    void record(const QString &event);
    QString relative(const QString &path) const;

    QString m_folder;
    QStringList m_events;
    int m_markers = 0;
};
