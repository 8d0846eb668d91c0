/*
 * Turns the watcher's signals into text lines with paths relative to the watched folder, and lets
 * a test wait until the changes it made have been delivered. Each signal is received through a
 * queued connection, so record() only runs while the recorder's thread spins its event loop, as
 * QTest::qWaitFor does. waitUntilQuiet() creates a numbered marker file and waits for its "added"
 * line, and changes() leaves marker lines out.
 */
#include "ChangeRecorder.h"

#include "FileSystemMonitor_win.h"

#include <QFile>
#include <QTest>

namespace {

// Shared by the marker names and the filter in changes(), so both always agree.
const QString kMarkerName = QStringLiteral(".quiet-marker-");
constexpr int kWaitMs = 10000;

} // namespace

ChangeRecorder::ChangeRecorder(FileSystemMonitor_win *watcher, const QString &folder) : m_folder(folder)
{
    // Queued, so the events reach the list in emission order in this thread, not in the watcher's.
    connect(watcher, &FileSystemMonitor_win::fileAdded, this,
            [this](const QString &path) { record(QStringLiteral("added ") + relative(path)); }, Qt::QueuedConnection);
    connect(watcher, &FileSystemMonitor_win::fileRemoved, this,
            [this](const QString &path) { record(QStringLiteral("removed ") + relative(path)); },
            Qt::QueuedConnection);
    connect(watcher, &FileSystemMonitor_win::fileModified, this,
            [this](const QString &path) { record(QStringLiteral("modified ") + relative(path)); },
            Qt::QueuedConnection);
    connect(watcher, &FileSystemMonitor_win::fileNameChanged, this,
            [this](const QString &from, const QString &to) {
                record(QStringLiteral("renamed ") + relative(from) + QStringLiteral(" -> ") + relative(to));
            },
            Qt::QueuedConnection);
}

QStringList ChangeRecorder::changes() const
{
    QStringList result;
    for (const QString &event : m_events) {
        if (!event.contains(kMarkerName))
            result << event;
    }
    return result;
}

bool ChangeRecorder::has(const QString &event) const
{
    return m_events.contains(event);
}

bool ChangeRecorder::waitUntilQuiet()
{
    // A fresh number per call, e.g. the second call makes ".quiet-marker-2", so a line from an
    // earlier marker cannot end this wait.
    const QString name = kMarkerName + QString::number(++m_markers);
    QFile marker(m_folder + QLatin1Char('/') + name);
    if (!marker.open(QIODevice::WriteOnly))
        return false;
    marker.close();
    // False if the marker's line has not arrived within 10 s.
    return QTest::qWaitFor([&] { return has(QStringLiteral("added ") + name); }, kWaitMs);
}

void ChangeRecorder::record(const QString &event)
{
    m_events << event;
}

QString ChangeRecorder::relative(const QString &path) const
{
    const QString prefix = m_folder + QLatin1Char('/');
    // A path outside the folder is kept whole, so a test sees it as wrong.
    return path.startsWith(prefix) ? path.mid(prefix.size()) : path;
}
