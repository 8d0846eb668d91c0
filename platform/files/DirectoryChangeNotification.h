#pragma once

#include "WindowsBase.h"

// Directory-change notification on a directory handle bound to an I/O
// completion port, with the names, codes and semantics the watcher relies
// on. On this system it is driven by inotify over the whole subtree.
//
// Supported: a directory opened with FILE_LIST_DIRECTORY and
// FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, bound to a completion
// port, read with overlapped ReadDirectoryChangesW (no completion routine).
// Anything else fails with ERROR_INVALID_PARAMETER.

struct OVERLAPPED {
    ULONG_PTR Internal;     // status of the finished operation
    ULONG_PTR InternalHigh; // bytes transferred
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
typedef OVERLAPPED *LPOVERLAPPED;
typedef void (*LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD errorCode, DWORD bytes, LPOVERLAPPED overlapped);

// One record in the buffer of ReadDirectoryChangesW. Records start on
// four-byte boundaries; FileName is UTF-16, not terminated, relative to the
// watched folder with "\" separators.
struct FILE_NOTIFY_INFORMATION {
    DWORD NextEntryOffset; // bytes to the next record, 0 for the last
    DWORD Action;          // FILE_ACTION_*
    DWORD FileNameLength;  // in bytes
    WCHAR FileName[1];
};

constexpr DWORD FILE_ACTION_ADDED = 1;
constexpr DWORD FILE_ACTION_REMOVED = 2;
constexpr DWORD FILE_ACTION_MODIFIED = 3;
constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x008;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;

constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// With FileHandle INVALID_HANDLE_VALUE and no existing port: a new port.
// With a directory handle and an existing port: binds the handle to the
// port under CompletionKey and returns the port. NULL on failure.
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort, ULONG_PTR CompletionKey,
                              DWORD NumberOfConcurrentThreads);

// Opens an existing folder for change notification; INVALID_HANDLE_VALUE on
// failure (ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY for a file, ...).
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPVOID lpSecurityAttributes,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Queues one read of changes. Change collection starts with the first read
// on a handle. When changes are or become available they are written into
// the buffer and one completion packet (the byte count, the handle's key and
// lpOverlapped) goes to the port. A zero-byte completion means changes were
// lost: more arrived between reads than the handle can keep.
BOOL ReadDirectoryChangesW(HANDLE hDirectory, LPVOID lpBuffer, DWORD nBufferLength, BOOL bWatchSubtree,
                           DWORD dwNotifyFilter, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

// Waits for one completion packet. FALSE with *lpOverlapped NULL when the
// wait itself failed (time-out, port closed); FALSE with *lpOverlapped set
// when the operation it reports failed (GetLastError tells why).
BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred, PULONG_PTR lpCompletionKey,
                               LPOVERLAPPED *lpOverlapped, DWORD dwMilliseconds);

BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred, ULONG_PTR dwCompletionKey,
                                LPOVERLAPPED lpOverlapped);

// CloseHandle on a directory handle aborts its pending read
// (ERROR_OPERATION_ABORTED on the port); on a port it ends every wait on it.

// Long-name expansion is the identity here: the path is copied when it
// exists. Returns the length without terminator, the needed size with
// terminator when the buffer is too small, or 0 when the path does not exist.
DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer);
