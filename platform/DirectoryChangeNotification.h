#pragma once

#include <cstdint>

// Directory-change notification on a directory handle bound to an I/O
// completion port, with the names, codes and semantics the watcher relies
// on. On this system it is driven by inotify over the whole subtree.
//
// Supported: a directory opened with FILE_LIST_DIRECTORY and
// FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, bound to a completion
// port, read with overlapped ReadDirectoryChangesW (no completion routine).
// Anything else fails with ERROR_INVALID_PARAMETER.

typedef void *HANDLE;
typedef uint32_t DWORD;
typedef DWORD *LPDWORD;
typedef int BOOL;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR *PULONG_PTR;
typedef char16_t WCHAR;
typedef const WCHAR *LPCWSTR;
typedef WCHAR *LPWSTR;
typedef void *LPVOID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(~static_cast<uintptr_t>(0)))
constexpr DWORD INFINITE = 0xFFFFFFFFu;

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

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_NOACCESS = 998; // a change buffer that does not start on a four-byte boundary

DWORD GetLastError();
void SetLastError(DWORD errorCode);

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

// Closing a directory handle aborts its pending read (ERROR_OPERATION_ABORTED
// on the port); closing a port ends every wait on it.
BOOL CloseHandle(HANDLE hObject);

// Long-name expansion is the identity here: the path is copied when it
// exists. Returns the length without terminator, the needed size with
// terminator when the buffer is too small, or 0 when the path does not exist.
DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer);
