/*
 * Pushes file bytes to the disk with fdatasync and folder entries with fsync, and creates missing
 * folders so that each new name is synced into its parent. WriteBehind owns a thread that, until
 * its destructor runs, asks the kernel every 100 ms to start writing out the file, without waiting
 * for the write to finish.
 */
#include "Durable.h"

#include "RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

bool Durable::syncData(const QString &path)
{
    QFile file;
    // Opened through RegularFile, so a link, a non-regular file or a failed open yields false.
    return RegularFile::openForReading(file, path) && ::fdatasync(file.handle()) == 0;
}

bool Durable::syncFolderOf(const QString &path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool Durable::makePath(const QString &folder)
{
    QStringList missing;
    // Walks up until a name exists, and prepending makes creation run top-down. For /a/b/c with
    // only /a present, missing becomes /a/b then /a/b/c.
    for (QString at = QDir::cleanPath(folder); !QFileInfo::exists(at) && !QFileInfo(at).isSymLink();
         at = QFileInfo(at).absolutePath())
        missing.prepend(at);
    for (const QString &at : std::as_const(missing)) {
        // A folder made meanwhile by someone else counts as made.
        if (!QDir().mkdir(at) && !QFileInfo(at).isDir())
            return false;
        if (!syncFolderOf(at))
            return false;
    }
    return QFileInfo(folder).isDir();
}

// The thread starts here. m_thread is declared last, so the lock, the condition and the flag exist
// before run uses them.
Durable::WriteBehind::WriteBehind(const QString &path)
    : m_thread([this, encoded = QFile::encodeName(path)] { run(encoded); })
{
}

Durable::WriteBehind::~WriteBehind()
{
    {
        std::lock_guard<std::mutex> locker(m_lock);
        // Set under the lock so the wait predicate in run sees it, and the notify cuts the current
        // 100 ms wait short.
        m_end = true;
    }
    m_ended.notify_all();
    m_thread.join();
}

void Durable::WriteBehind::run(const QByteArray &path)
{
    std::unique_lock<std::mutex> locker(m_lock);
    while (!m_ended.wait_for(locker, std::chrono::milliseconds(kWriteBehindMs), [this] { return m_end; })) {
        // The lock is released during file work so the destructor never waits on a slow open.
        locker.unlock();
        // Opened anew each time, since the writer may replace the file; never through a link or into a FIFO.
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            ::close(fd);
        }
        locker.lock();
    }
}
