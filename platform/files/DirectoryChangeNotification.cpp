/*
 * Implements the Win32 calls the watcher uses on top of the shared handle table, turning each into
 * a call on a DirectoryWatch or CompletionPort found by its handle. The order these calls need is:
 * make a port, open a folder, bind the folder to the port, then queue reads and take their
 * packets. Failures set the last error and return the call's own failure value.
 */
#include "DirectoryChangeNotification.h"

#include "CompletionPort.h"
#include "DirectoryWatch.h"
#include "HandleTable.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <memory>

#include <unistd.h>

namespace {

// Lets BOOL calls fail in one statement; handle-returning calls ignore the result and return their
// own failure value.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

QString fromWide(LPCWSTR text)
{
    return QString::fromUtf16(text);
}

} // namespace

HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                              DWORD NumberOfConcurrentThreads)
{
    HandleTable &table = HandleTable::instance();
    // INVALID_HANDLE_VALUE asks for a new port, which is allowed only when no existing port is
    // given.
    if (FileHandle == INVALID_HANDLE_VALUE) {
        if (ExistingCompletionPort) {
            fail(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return table.add(std::make_shared<CompletionPort>());
    }
    const auto directory = table.find<DirectoryWatch>(FileHandle);
    if (!directory) {
        fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Binding to a new port in one call is not needed by anyone here.
    const auto port = table.find<CompletionPort>(ExistingCompletionPort);
    if (!port) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // bind refuses a watch that already has a port or was closed, so each directory handle is
    // bound at most once.
    const DWORD error = directory->bind(port, CompletionKey);
    if (error != ERROR_SUCCESS) {
        fail(error);
        return nullptr;
    }
    return ExistingCompletionPort;
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPVOID lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    const DWORD required = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED;
    // Share mode and security attributes are not checked; everything else must match the one way
    // of opening a folder that this layer supports.
    if (!lpFileName || !(dwDesiredAccess & FILE_LIST_DIRECTORY) || dwCreationDisposition != OPEN_EXISTING
        || (dwFlagsAndAttributes & required) != required || hTemplateFile) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    QString path = fromWide(lpFileName);
    // Backslash separators from Windows-style callers become slashes before QFileInfo resolves the
    // path.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists()) {
        fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!info.isDir()) {
        fail(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    const QString folder = info.absoluteFilePath();
    // Read and search permission are both checked here, so an unreadable folder fails at open with
    // ERROR_ACCESS_DENIED rather than at its first read.
    if (::access(QFile::encodeName(folder).constData(), R_OK | X_OK) != 0) {
        fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return HandleTable::instance().add(std::make_shared<DirectoryWatch>(folder));
}

BOOL ReadDirectoryChangesW(HANDLE hDirectory, LPVOID lpBuffer, DWORD nBufferLength, BOOL bWatchSubtree,
                           DWORD dwNotifyFilter, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    const auto directory = HandleTable::instance().find<DirectoryWatch>(hDirectory);
    if (!directory)
        return fail(ERROR_INVALID_HANDLE);
    if (lpCompletionRoutine)
        return fail(ERROR_INVALID_PARAMETER);
    const DWORD error = directory->read(lpBuffer, nBufferLength, bWatchSubtree, dwNotifyFilter, lpOverlapped);
    if (error != ERROR_SUCCESS)
        return fail(error);
    if (lpBytesReturned)
        *lpBytesReturned = 0; // an overlapped read tells its size through the port
    return TRUE;
}

BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred, PULONG_PTR lpCompletionKey,
                               LPOVERLAPPED *lpOverlapped, DWORD dwMilliseconds)
{
    // *lpOverlapped is cleared before anything else can fail, so a FALSE return with it null means
    // the wait itself failed.
    if (!lpNumberOfBytesTransferred || !lpCompletionKey || !lpOverlapped)
        return fail(ERROR_INVALID_PARAMETER);
    *lpOverlapped = nullptr;
    // The global qualifier is needed because the parameter named CompletionPort hides the class.
    const auto port = HandleTable::instance().find<::CompletionPort>(CompletionPort);
    if (!port)
        return fail(ERROR_INVALID_HANDLE);
    ::CompletionPort::Packet packet;
    switch (port->wait(&packet, dwMilliseconds)) {
    case ::CompletionPort::WaitResult::TimedOut:
        return fail(WAIT_TIMEOUT);
    case ::CompletionPort::WaitResult::Closed:
        // Packets still queued at close were dropped, so the waiter learns only that the port is
        // gone.
        return fail(ERROR_ABANDONED_WAIT_0);
    case ::CompletionPort::WaitResult::Packet:
        break;
    }
    *lpNumberOfBytesTransferred = packet.bytes;
    *lpCompletionKey = packet.key;
    *lpOverlapped = packet.overlapped;
    // A failed operation still fills every out value, so the caller can tell which read failed,
    // for example one aborted by closing its directory handle.
    if (packet.error != ERROR_SUCCESS)
        return fail(packet.error);
    return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred, ULONG_PTR dwCompletionKey,
                                LPOVERLAPPED lpOverlapped)
{
    const auto port = HandleTable::instance().find<::CompletionPort>(CompletionPort);
    if (!port)
        return fail(ERROR_INVALID_HANDLE);
    port->post(::CompletionPort::Packet{dwNumberOfBytesTransferred, dwCompletionKey, lpOverlapped, ERROR_SUCCESS});
    return TRUE;
}

DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer)
{
    if (!lpszShortPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const QString path = fromWide(lpszShortPath);
    if (!QFileInfo::exists(path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const DWORD length = DWORD(path.size());
    // Example: for a three-character path, cchBuffer 3 returns 4 and copies nothing, while
    // cchBuffer 4 copies the three characters plus terminator and returns 3.
    if (!lpszLongPath || cchBuffer <= length)
        return length + 1;
    std::copy(path.utf16(), path.utf16() + length, lpszLongPath);
    lpszLongPath[length] = 0;
    return length;
}
