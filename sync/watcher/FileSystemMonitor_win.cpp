/*
 * Watches one folder tree by keeping a single ReadDirectoryChangesW read pending on an overlapped
 * directory handle tied to an I/O completion port, and turns each batch of change records into
 * signals with absolute paths. start opens the port and the folder, issues the first read and only
 * then launches the thread. stop posts an empty completion that ends the thread, joins it and
 * closes both handles. Between completions only the thread touches the buffer: it parses a batch,
 * then issues the next read. A rename whose new name lands in the next batch is carried over by
 * keeping its old-name record at the buffer's start and reading in behind it.
 */
#include "FileSystemMonitor_win.h"

#include <QDebug>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// FileName's offset is the fixed part of every record, made of three DWORD fields, so 12 bytes.
constexpr DWORD kRecordHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);

// The room a kept record takes: its name plus one WCHAR, rounded up to four bytes so that the next
// batch starts aligned. For a five-character name that is (12 + 10 + 2 + 3) & ~3 = 24.
DWORD alignedRecordSize(DWORD nameBytes)
{
    return (kRecordHeader + nameBytes + sizeof(WCHAR) + 3u) & ~3u;
}

QString recordName(const FILE_NOTIFY_INFORMATION *record)
{
    // FileNameLength counts bytes and the name has no terminator, so the length is halved into
    // UTF-16 units.
    QString name = QString::fromUtf16(record->FileName, qsizetype(record->FileNameLength / sizeof(WCHAR)));
    // The records use "\" between names; "/" is this system's separator.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return name;
}

} // namespace

FileSystemMonitor_win::FileSystemMonitor_win(QObject *parent) : QObject(parent) {}

FileSystemMonitor_win::~FileSystemMonitor_win()
{
    stop();
}

void FileSystemMonitor_win::setChangeBufferSizeForTest(DWORD bytes)
{
    // The buffer may not change while a read is writing into it, so the call does nothing while
    // the thread runs.
    if (m_thread)
        return;
    m_bufferSize = bytes;
    // Dropped so that the next start allocates a buffer of the new size.
    m_buffer.reset();
}

bool FileSystemMonitor_win::start(const QString &folder)
{
    // A second start while watching is refused; stop must come first.
    if (m_thread)
        return false;
    m_folder = folder;

    m_completionPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (!m_completionPort) {
        qDebug() << "FileSystemMonitor_win::start" << "CreateIoCompletionPort" << GetLastError();
        return false;
    }
    // Backup semantics let a folder be opened as a handle, and overlapped mode makes reads
    // complete through the port instead of blocking.
    m_directory = CreateFileW(reinterpret_cast<LPCWSTR>(folder.utf16()), FILE_LIST_DIRECTORY,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (m_directory == INVALID_HANDLE_VALUE) {
        qDebug() << "FileSystemMonitor_win::start" << "CreateFileW" << folder << GetLastError();
        // Cleared before closeHandles, which would otherwise pass the invalid value to
        // CloseHandle.
        m_directory = nullptr;
        closeHandles();
        return false;
    }
    // The directory handle doubles as the completion key; the thread never reads the key.
    if (!CreateIoCompletionPort(m_directory, m_completionPort, reinterpret_cast<ULONG_PTR>(m_directory), 0)) {
        qDebug() << "FileSystemMonitor_win::start" << "CreateIoCompletionPort" << GetLastError();
        closeHandles();
        return false;
    }
    // Rounded up to whole DWORDs: 4096 bytes give 1024 elements, and a 10-byte test size gives 3
    // (12 bytes). The buffer is kept across restarts.
    if (!m_buffer)
        m_buffer.reset(new DWORD[(m_bufferSize + sizeof(DWORD) - 1) / sizeof(DWORD)]());
    if (!m_overlapped)
        m_overlapped.reset(new OVERLAPPED());
    // The first read must be pending before the thread starts waiting on the port.
    if (!issueRead(0)) {
        qDebug() << "FileSystemMonitor_win::start" << "ReadDirectoryChangesW" << GetLastError();
        closeHandles();
        return false;
    }
    m_thread = std::make_unique<std::thread>(&FileSystemMonitor_win::watcherThread, this);
    return true;
}

void FileSystemMonitor_win::stop()
{
    if (!m_thread)
        return;
    // A completion without an OVERLAPPED tells the thread to return. The handles are closed only
    // after the join, because the thread still uses them until then.
    PostQueuedCompletionStatus(m_completionPort, 0, 0, nullptr);
    m_thread->join();
    m_thread.reset();
    closeHandles();
}

void FileSystemMonitor_win::closeHandles()
{
    if (m_directory)
        CloseHandle(m_directory);
    if (m_completionPort)
        CloseHandle(m_completionPort);
    m_directory = nullptr;
    m_completionPort = nullptr;
}

bool FileSystemMonitor_win::issueRead(DWORD offset)
{
    char *buffer = reinterpret_cast<char *>(m_buffer.get());
    // TRUE watches the whole subtree. A non-zero offset makes the system write the next batch
    // behind a kept record, into the remaining space.
    return ReadDirectoryChangesW(m_directory, buffer + offset, m_bufferSize - offset, TRUE, m_notifyFilter, nullptr,
                                 m_overlapped.get(), nullptr);
}

QString FileSystemMonitor_win::longForm(const QString &path)
{
    // No fixed path limit here: the buffer is sized to what the call asks for.
    std::vector<WCHAR> longPath(size_t(path.size()) + 1);
    const LPCWSTR shortPath = reinterpret_cast<LPCWSTR>(path.utf16());
    DWORD length = GetLongPathNameW(shortPath, longPath.data(), DWORD(longPath.size()));
    if (length >= longPath.size()) {
        longPath.resize(length);
        length = GetLongPathNameW(shortPath, longPath.data(), DWORD(longPath.size()));
    }
    // 0 means the lookup failed, for example on a name that is already gone; the input is then
    // passed on unchanged.
    if (length == 0 || length >= longPath.size())
        return path;
    return QString::fromUtf16(longPath.data(), length);
}

void FileSystemMonitor_win::watcherThread()
{
    QString prefix = m_folder;
    if (prefix.isEmpty())
        return;
    // Record names are relative to the watched folder, so a trailing '/' makes prefix plus name an
    // absolute path.
    prefix.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');

    char *const buffer = reinterpret_cast<char *>(m_buffer.get());
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED *overlapped = nullptr;
        // Ends on a failed wait and on stop's empty post, which carries no OVERLAPPED.
        if (!GetQueuedCompletionStatus(m_completionPort, &bytes, &key, &overlapped, INFINITE) || !overlapped)
            return;

        // Where the next read starts writing; it is non-zero only while an old name is kept.
        DWORD readOffset = 0;
        if (bytes != 0) {
            // Records are written by the layer below, but a walk past the
            // buffer must never happen whatever it wrote.
            const auto recordAt = [&](quint64 offset) -> FILE_NOTIFY_INFORMATION * {
                // Offsets are summed in 64 bits so a large NextEntryOffset cannot wrap. With a
                // 4096-byte buffer, a record at 4090 has no room for its 12-byte header and ends
                // the walk.
                if (offset + kRecordHeader > m_bufferSize)
                    return nullptr;
                auto *record = reinterpret_cast<FILE_NOTIFY_INFORMATION *>(buffer + offset);
                return offset + kRecordHeader + record->FileNameLength <= m_bufferSize ? record : nullptr;
            };
            quint64 at = 0;
            while (FILE_NOTIFY_INFORMATION *record = recordAt(at)) {
                const QString path = prefix + recordName(record);
                switch (record->Action) {
                case FILE_ACTION_ADDED:
                    // These signals are emitted from this plain thread, so receivers living in
                    // other threads get them as queued calls.
                    emit fileAdded(longForm(path));
                    break;
                case FILE_ACTION_REMOVED:
                    // A removed name has nothing left on disk to expand, so it is passed on as
                    // reported.
                    emit fileRemoved(path);
                    break;
                case FILE_ACTION_MODIFIED:
                    emit fileModified(longForm(path));
                    break;
                case FILE_ACTION_RENAMED_OLD_NAME:
                    if (record->NextEntryOffset != 0) {
                        FILE_NOTIFY_INFORMATION *newName = recordAt(at + record->NextEntryOffset);
                        if (!newName)
                            break;
                        // Steps onto the new-name record so that the walk goes on after the pair.
                        at += record->NextEntryOffset;
                        record = newName;
                        emit fileNameChanged(path, prefix + recordName(newName));
                    } else {
                        // The new name comes in the next batch: keep this record
                        // at the start of the buffer and read in behind it.
                        const DWORD kept = alignedRecordSize(record->FileNameLength);
                        // A record too large to leave room behind it is dropped together with the
                        // rename's second half.
                        if (kept < m_bufferSize) {
                            std::memmove(buffer, record, kRecordHeader + record->FileNameLength);
                            // Linking it to the offset where the next batch begins makes the next
                            // walk pair it with that batch's first record.
                            reinterpret_cast<FILE_NOTIFY_INFORMATION *>(buffer)->NextEntryOffset = kept;
                            readOffset = kept;
                        }
                    }
                    break;
                default:
                    break;
                }
                // The walk stops after the last record, or as soon as an old name has been kept at
                // the start.
                if (readOffset != 0 || record->NextEntryOffset == 0)
                    break;
                at += record->NextEntryOffset;
            }
        }
        // A zero-byte completion means the changes of that period were lost;
        // an old name kept from before goes with them.
        if (!issueRead(readOffset))
            return;
    }
}
