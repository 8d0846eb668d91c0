/*
 * Serves overlapped directory reads for one folder from inotify. The first read opens an inotify
 * instance and an eventfd used to stop, watches the folder (and, for a subtree read, every real
 * folder below it), and starts a worker thread. The worker polls both descriptors and turns events
 * into pending records under the mutex. It hands the records to the pending read, which posts one
 * packet to the bound port. Watches are mapped both ways between descriptor and path relative to
 * the folder, the empty path being the folder itself, and folders that could not be watched wait
 * in a closed set for a mode change. close stops the worker before aborting the read and closing
 * descriptors.
 */
#include "DirectoryWatch.h"

#include <QFile>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes before FileName; a record is this plus the name's bytes, rounded up to four.
constexpr DWORD kRecordHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
// The worker's read buffer; one read takes as many whole inotify events as fit.
constexpr size_t kEventBufferSize = 64 * 1024;
constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

DWORD recordSize(const QString &name)
{
    // Adding 3 and clearing the two low bits rounds up to a multiple of four: a sum of 18 becomes
    // 20, while 16 stays 16.
    return (kRecordHeader + DWORD(name.size()) * sizeof(WCHAR) + 3u) & ~3u;
}

// Unlisted errno values, including ENOSPC when the watch limit is reached, are reported as
// ERROR_NOT_ENOUGH_MEMORY.
DWORD errorOf(int error)
{
    switch (error) {
    case ENOENT:
        return ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
        return ERROR_DIRECTORY;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    default:
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

uint32_t inotifyMask(DWORD filter)
{
    // Name events are always needed: the set of watched folders follows them;
    // so are attribute changes, which tell that a closed folder may be open now.
    uint32_t mask = kNameEvents | IN_ATTRIB | IN_DELETE_SELF | IN_EXCL_UNLINK;
    // IN_MODIFY is asked for only when size or write changes are wanted, which is why wanted()
    // passes every modified record.
    if (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE))
        mask |= IN_MODIFY;
    return mask;
}

// A changed modification time set by utime() arrives only as an attribute change.
bool attributesWanted(DWORD filter)
{
    return filter & (FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_ATTRIBUTES);
}

// DT_DIR decides at once; DT_UNKNOWN, which some file systems return for every entry, falls back
// to lstat so a link to a folder is not taken for a folder.
bool isRealFolder(const QByteArray &path, unsigned char type)
{
    if (type == DT_DIR)
        return true;
    if (type != DT_UNKNOWN)
        return false;
    struct stat info;
    return ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

DirectoryWatch::DirectoryWatch(const QString &folder) : m_folder(folder) {}

DirectoryWatch::~DirectoryWatch()
{
    close();
}

DWORD DirectoryWatch::bind(const std::shared_ptr<CompletionPort> &port, ULONG_PTR key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A watch is bound once and never after close; a second bind fails rather than moving it to
    // another port.
    if (m_port || m_closed)
        return ERROR_INVALID_PARAMETER;
    m_port = port;
    m_key = key;
    return ERROR_SUCCESS;
}

DWORD DirectoryWatch::read(void *buffer, DWORD length, bool subtree, DWORD filter, OVERLAPPED *overlapped)
{
    if (!buffer || !overlapped)
        return ERROR_INVALID_PARAMETER;
    // Records are written through FILE_NOTIFY_INFORMATION pointers from offset 0, so the buffer
    // must be aligned for that type.
    if (reinterpret_cast<uintptr_t>(buffer) % alignof(FILE_NOTIFY_INFORMATION) != 0)
        return ERROR_NOACCESS;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only one read may be pending, and a read before binding or after close is refused.
    if (!m_port || m_closed || m_read)
        return ERROR_INVALID_PARAMETER;
    // Once the watched folder itself is lost, every later read fails at once with the stored
    // error.
    if (m_deadError != ERROR_SUCCESS)
        return m_deadError;
    // Subtree flag and filter are fixed by the first read; later reads pass them but they are not
    // used.
    if (!m_started) {
        m_subtree = subtree;
        m_filter = filter;
        const DWORD error = startLocked();
        if (error != ERROR_SUCCESS)
            return error;
    }
    m_read = PendingRead{static_cast<char *>(buffer), length, overlapped};
    // Records gathered before this read are delivered at once, so its packet can be posted before
    // read returns.
    deliverLocked();
    return ERROR_SUCCESS;
}

void DirectoryWatch::close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return;
        m_closed = true;
        // The write makes the eventfd readable, which wakes the worker's poll and ends its loop.
        if (m_stop >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof one);
        }
    }
    // Joined outside the lock because the worker takes the mutex on every pass; holding it here
    // could deadlock.
    if (m_worker.joinable())
        m_worker.join();
    // With the worker gone nothing else touches the descriptors, so they can be closed and the
    // pending read aborted.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_read)
        completeLocked(0, ERROR_OPERATION_ABORTED);
    if (m_inotify >= 0)
        ::close(m_inotify);
    if (m_stop >= 0)
        ::close(m_stop);
    m_inotify = m_stop = -1;
    m_records.clear();
    m_pathOfWatch.clear();
    m_watchOfPath.clear();
    m_closedFolders.clear();
}

DWORD DirectoryWatch::startLocked()
{
    // Non-blocking so a read after poll cannot stall the worker.
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0)
        return errorOf(errno);
    m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stop < 0) {
        const DWORD error = errorOf(errno);
        ::close(m_inotify);
        m_inotify = -1;
        return error;
    }
    // The folder itself must be watchable or the read fails with nothing left open; subfolders
    // that fail go to the closed set instead.
    if (addWatch(QString()) < 0) {
        const DWORD error = errorOf(errno);
        ::close(m_inotify);
        ::close(m_stop);
        m_inotify = m_stop = -1;
        return error;
    }
    // The first scan only sets up watches, with reportContents false, so entries that already
    // exist are not reported.
    if (m_subtree)
        watchTree(QString(), false);
    m_started = true;
    // Started last, while the caller still holds the mutex, so the worker's first lock waits until
    // read has finished setting the pending read.
    m_worker = std::thread(&DirectoryWatch::run, this);
    return ERROR_SUCCESS;
}

void DirectoryWatch::run()
{
    std::vector<char> events(kEventBufferSize);
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_heldMove) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    m_heldMove->deadline - std::chrono::steady_clock::now());
                // One millisecond is added because the cast truncates: 2.6 ms left waits 3, so
                // poll does not wake before the deadline; a deadline already past gives 0.
                timeout = left.count() > 0 ? int(left.count()) + 1 : 0;
            }
        }
        pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stop, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        // On EINTR got stays 0, so the loop still settles an expired move and delivers before
        // polling again; any other poll error ends the worker.
        if (ready < 0 && errno != EINTR)
            return;
        // A stop request ends the thread at once, without reading events still queued in the
        // kernel.
        if (ready > 0 && fds[1].revents)
            return;
        ssize_t got = 0;
        if (ready > 0 && (fds[0].revents & POLLIN))
            got = ::read(m_inotify, events.data(), events.size());
        std::lock_guard<std::mutex> lock(m_mutex);
        if (got > 0)
            handleEvents(events.data(), size_t(got));
        if (m_heldMove && std::chrono::steady_clock::now() >= m_heldMove->deadline)
            settleHeldMove();
        deliverLocked();
    }
}

void DirectoryWatch::handleEvents(const char *data, size_t length)
{
    size_t at = 0;
    // Each event is a fixed header followed by event.len name bytes; the header is copied out so
    // no alignment of the byte buffer is assumed, and an event running past what was read is
    // dropped.
    while (at + sizeof(inotify_event) <= length) {
        inotify_event event;
        std::memcpy(&event, data + at, sizeof event);
        const char *rawName = data + at + sizeof(inotify_event);
        at += sizeof(inotify_event) + event.len;
        if (at > length)
            break;
        // The name is padded with nulls up to event.len, so strnlen finds its real end.
        const QString name = event.len ? QFile::decodeName(QByteArray(rawName, int(::strnlen(rawName, event.len))))
                                       : QString();
        handleEvent(event.wd, event.mask, event.cookie, name);
    }
}

void DirectoryWatch::handleEvent(int wd, uint32_t mask, uint32_t cookie, const QString &name)
{
    if (mask & IN_Q_OVERFLOW) {
        // Events were lost in the kernel: report the loss and pick up any
        // folder whose creation went missing.
        settleHeldMove();
        overflow();
        if (m_subtree)
            watchTree(QString(), false);
        return;
    }
    // Any event other than the matching IN_MOVED_TO ends the wait for a pair, and the held entry
    // is recorded as removed before this event, keeping records in order.
    if (m_heldMove && !((mask & IN_MOVED_TO) && cookie == m_heldMove->cookie))
        settleHeldMove();

    const auto found = m_pathOfWatch.find(wd);
    // Events for descriptors already forgotten, such as those still queued after a removal, are
    // ignored.
    if (found == m_pathOfWatch.end())
        return;
    const QString folder = found->second;
    if (mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
        // Losing the watched folder itself is final: pending records are dropped and every read
        // from now on fails with ERROR_ACCESS_DENIED.
        if (folder.isEmpty()) {
            m_deadError = ERROR_ACCESS_DENIED;
            m_records.clear();
            m_recordBytes = 0;
        }
        // IN_DELETE_SELF is followed by IN_IGNORED, and the descriptor is forgotten only then.
        if (mask & (IN_IGNORED | IN_UNMOUNT))
            forgetWatch(wd);
        return;
    }
    if (name.isEmpty())
        return; // the folder itself; its parent reports it
    const QString path = join(folder, name);
    const bool isFolder = mask & IN_ISDIR;

    if (mask & IN_CREATE) {
        addRecord(FILE_ACTION_ADDED, path, isFolder);
        // The new folder is watched and listed at once, with its contents reported, since entries
        // made in it before its watch existed would otherwise never be seen.
        if (isFolder && m_subtree)
            watchTree(path, true);
    } else if (mask & IN_DELETE) {
        addRecord(FILE_ACTION_REMOVED, path, isFolder);
        // The kernel drops watches of a deleted folder itself, so only the maps and the closed set
        // are cleared.
        if (isFolder)
            forgetTree(path, false);
    } else if (mask & IN_MOVED_FROM) {
        // A move out is held, not recorded: if an IN_MOVED_TO with the same cookie comes within
        // kMoveGrace the two become a rename, otherwise it settles as a removal.
        m_heldMove = HeldMove{cookie, path, isFolder, std::chrono::steady_clock::now() + kMoveGrace};
    } else if (mask & IN_MOVED_TO) {
        // A held move here always has a matching cookie, since a mismatch was settled above.
        if (m_heldMove) {
            addRecord(FILE_ACTION_RENAMED_OLD_NAME, m_heldMove->name, isFolder);
            addRecord(FILE_ACTION_RENAMED_NEW_NAME, path, isFolder);
            // Watches below a renamed folder stay valid in the kernel; only their paths change.
            if (isFolder)
                renameTree(m_heldMove->name, path);
            m_heldMove.reset();
        } else {
            addRecord(FILE_ACTION_ADDED, path, isFolder);
            if (isFolder && m_subtree)
                watchTree(path, true);
        }
    } else if ((mask & IN_ATTRIB) && isFolder && m_closedFolders.count(path)) {
        // A folder in the closed set whose mode changed is tried again.
        reopen(path);
    } else if ((mask & IN_MODIFY) || ((mask & IN_ATTRIB) && attributesWanted(m_filter))) {
        if (!m_records.empty() && m_records.back().action == FILE_ACTION_MODIFIED && m_records.back().name == path)
            return; // a stream of writes to one file is one change
        addRecord(FILE_ACTION_MODIFIED, path, isFolder);
    }
}

void DirectoryWatch::settleHeldMove()
{
    if (!m_heldMove)
        return;
    // It never arrived inside the tree: it left it.
    addRecord(FILE_ACTION_REMOVED, m_heldMove->name, m_heldMove->isFolder);
    // A folder moved out of the tree still exists and stays watched by the kernel, so its watches
    // are removed to stop events from its new place.
    if (m_heldMove->isFolder)
        forgetTree(m_heldMove->name, true);
    m_heldMove.reset();
}

void DirectoryWatch::watchTree(const QString &top, bool reportContents)
{
    // Depth-first walk with an explicit stack; the empty top is the watched folder itself, whose
    // watch already exists.
    std::vector<QString> folders{top};
    while (!folders.empty()) {
        const QString folder = folders.back();
        folders.pop_back();
        // Watch first, then list: what appears in between is reported twice
        // rather than not at all.
        if (!folder.isEmpty() && addWatch(folder) < 0) {
            // Kept in the closed set so an attribute change on it can bring a retry through
            // reopen.
            m_closedFolders.insert(folder);
            continue;
        }
        const QByteArray path = absolute(folder);
        DIR *listing = ::opendir(path.constData());
        if (!listing) {
            if (!folder.isEmpty())
                m_closedFolders.insert(folder);
            continue;
        }
        // A folder that lists leaves the closed set, which is how a reopened folder is cleared.
        m_closedFolders.erase(folder);
        while (const dirent *entry = ::readdir(listing)) {
            if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, ".."))
                continue;
            const QString child = join(folder, QFile::decodeName(entry->d_name));
            const bool isFolder = isRealFolder(path + '/' + entry->d_name, entry->d_type);
            // The folder's own record already tells the owner to look inside,
            // so contents that do not fit are not worth an overflow.
            if (reportContents && m_recordBytes + recordSize(child) <= kPendingLimitBytes)
                addRecord(FILE_ACTION_ADDED, child, isFolder);
            if (isFolder)
                folders.push_back(child);
        }
        ::closedir(listing);
    }
}

int DirectoryWatch::addWatch(const QString &relative)
{
    // IN_ONLYDIR makes the watch fail on anything but a folder; IN_DONT_FOLLOW on subfolders keeps
    // a link from being watched as its target.
    uint32_t mask = inotifyMask(m_filter) | IN_ONLYDIR;
    if (!relative.isEmpty())
        mask |= IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(m_inotify, absolute(relative).constData(), mask);
    if (wd < 0)
        return wd;
    // inotify returns the same descriptor when a folder is watched again; if it was known under
    // another path, the old path's entry is dropped so both maps agree, for example "a" dropped
    // when the same folder is added again as "b".
    const auto known = m_pathOfWatch.find(wd);
    if (known != m_pathOfWatch.end() && known->second != relative)
        m_watchOfPath.erase(known->second);
    m_pathOfWatch[wd] = relative;
    m_watchOfPath[relative] = wd;
    return wd;
}

void DirectoryWatch::reopen(const QString &relative)
{
    // Still closed: it stays where it is until its mode changes again.
    if (addWatch(relative) < 0)
        return;
    // Reported as new, with what it holds, as a folder moved in is: its owner
    // never saw inside it and scans an added folder.
    addRecord(FILE_ACTION_ADDED, relative, true);
    watchTree(relative, true);
}

void DirectoryWatch::forgetWatch(int wd)
{
    const auto found = m_pathOfWatch.find(wd);
    if (found == m_pathOfWatch.end())
        return;
    const auto path = m_watchOfPath.find(found->second);
    // The path entry is erased only if it still points at this descriptor, as the path may already
    // map to a newer watch.
    if (path != m_watchOfPath.end() && path->second == wd)
        m_watchOfPath.erase(path);
    m_pathOfWatch.erase(found);
}

void DirectoryWatch::forgetTree(const QString &relative, bool removeWatches)
{
    const QString below = relative + QLatin1Char('/');
    for (auto closed = m_closedFolders.lower_bound(relative);
         closed != m_closedFolders.end() && (*closed == relative || closed->startsWith(below));)
        closed = m_closedFolders.erase(closed);
    auto it = m_watchOfPath.lower_bound(relative);
    while (it != m_watchOfPath.end() && (it->first == relative || it->first.startsWith(below))) {
        // Watches are removed only for folders moved out, whose watches the kernel keeps; after a
        // deletion it drops them itself.
        if (removeWatches)
            ::inotify_rm_watch(m_inotify, it->second);
        m_pathOfWatch.erase(it->second);
        it = m_watchOfPath.erase(it);
    }
}

void DirectoryWatch::renameTree(const QString &from, const QString &to)
{
    const QString below = from + QLatin1Char('/');
    std::vector<std::pair<QString, int>> moved;
    auto it = m_watchOfPath.lower_bound(from);
    while (it != m_watchOfPath.end() && (it->first == from || it->first.startsWith(below))) {
        // Example: renaming "a" to "b" turns "a/c" into "b/c" by keeping the part after the old
        // name; entries are reinserted after the walk so none is renamed twice.
        moved.emplace_back(to + it->first.mid(from.size()), it->second);
        it = m_watchOfPath.erase(it);
    }
    for (const auto &[path, wd] : moved) {
        m_watchOfPath[path] = wd;
        m_pathOfWatch[wd] = path;
    }
    std::vector<QString> closed;
    for (auto it = m_closedFolders.lower_bound(from);
         it != m_closedFolders.end() && (*it == from || it->startsWith(below));) {
        closed.push_back(to + it->mid(from.size()));
        it = m_closedFolders.erase(it);
    }
    m_closedFolders.insert(closed.begin(), closed.end());
}

bool DirectoryWatch::wanted(DWORD action, bool isFolder) const
{
    if (action == FILE_ACTION_MODIFIED)
        return true; // the inotify mask already follows the filter
    // Name records pass only when the filter has the name flag for their kind, file or folder.
    return m_filter & (isFolder ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
}

void DirectoryWatch::addRecord(DWORD action, const QString &name, bool isFolder)
{
    if (m_deadError != ERROR_SUCCESS || !wanted(action, isFolder))
        return;
    const DWORD size = recordSize(name);
    // When the pending records would pass the limit, everything kept is dropped and an overflow is
    // flagged instead of adding this record.
    if (m_recordBytes + size > kPendingLimitBytes) {
        overflow();
        return;
    }
    m_records.push_back(Record{action, name});
    m_recordBytes += size;
}

void DirectoryWatch::overflow()
{
    // What was kept is lost; collecting starts afresh, behind the zero-byte
    // completion that tells the reader about the loss.
    m_records.clear();
    m_recordBytes = 0;
    m_overflowed = true;
}

void DirectoryWatch::deliverLocked()
{
    if (!m_read)
        return;
    // A lost folder fails the read first, a flagged overflow completes it with zero bytes next,
    // and only then are records copied.
    if (m_deadError != ERROR_SUCCESS) {
        completeLocked(0, m_deadError);
        return;
    }
    if (m_overflowed) {
        m_overflowed = false;
        completeLocked(0, ERROR_SUCCESS);
        return;
    }
    if (m_records.empty())
        return;

    // Whole records are copied from the front while they fit; the rest stay pending for the next
    // read.
    DWORD offset = 0;
    FILE_NOTIFY_INFORMATION *last = nullptr;
    while (!m_records.empty()) {
        const Record &record = m_records.front();
        const DWORD size = recordSize(record.name);
        if (offset + size > m_read->length)
            break;
        auto *info = reinterpret_cast<FILE_NOTIFY_INFORMATION *>(m_read->buffer + offset);
        info->Action = record.action;
        info->FileNameLength = DWORD(record.name.size()) * sizeof(WCHAR);
        WCHAR *out = reinterpret_cast<WCHAR *>(m_read->buffer + offset + kRecordHeader);
        for (const QChar c : record.name)
            *out++ = c == QLatin1Char('/') ? u'\\' : char16_t(c.unicode());
        // Each record points at the one after it; the last is set to zero after the loop.
        info->NextEntryOffset = size;
        last = info;
        offset += size;
        m_recordBytes -= size;
        m_records.pop_front();
    }
    if (!last) {
        // Not even one record fits: the caller's buffer overflowed.
        m_records.clear();
        m_recordBytes = 0;
        completeLocked(0, ERROR_SUCCESS);
        return;
    }
    last->NextEntryOffset = 0;
    completeLocked(offset, ERROR_SUCCESS);
}

void DirectoryWatch::completeLocked(DWORD bytes, DWORD error)
{
    OVERLAPPED *overlapped = m_read->overlapped;
    // The pending slot is freed before posting, so no read is pending once its packet is on the
    // port.
    m_read.reset();
    // The OVERLAPPED carries the same status and byte count as the packet.
    overlapped->Internal = error;
    overlapped->InternalHigh = bytes;
    m_port->post(CompletionPort::Packet{bytes, m_key, overlapped, error});
}

QByteArray DirectoryWatch::absolute(const QString &relative) const
{
    // The empty relative path names the watched folder itself.
    return QFile::encodeName(relative.isEmpty() ? m_folder : m_folder + QLatin1Char('/') + relative);
}

QString DirectoryWatch::join(const QString &folder, const QString &name)
{
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}
