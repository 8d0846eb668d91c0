#pragma once

#include "WindowsBase.h"

// The user's special folders, the temporary folder, file operations and
// path helpers. The current user is the invoking user (InvokingUser.h), so
// a program started through sudo sees the folders of the user who asked.
// Paths are Linux paths: the documents folder lies below the profile (the
// home folder), e.g. /home/name/Documents.

typedef uint16_t WORD;
typedef WORD FILEOP_FLAGS;

constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_PROFILE = 0x0028;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;

constexpr UINT FO_MOVE = 0x0001;
constexpr UINT FO_COPY = 0x0002;
constexpr UINT FO_DELETE = 0x0003;
constexpr UINT FO_RENAME = 0x0004;
constexpr FILEOP_FLAGS FOF_SILENT = 0x0004;
constexpr FILEOP_FLAGS FOF_RENAMEONCOLLISION = 0x0008;
constexpr FILEOP_FLAGS FOF_NOCONFIRMATION = 0x0010;
constexpr FILEOP_FLAGS FOF_ALLOWUNDO = 0x0040;
constexpr FILEOP_FLAGS FOF_NOERRORUI = 0x0400;

constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;

struct SHFILEOPSTRUCTW
{
    HWND hwnd;
    UINT wFunc;
    LPCWSTR pFrom; // one or more paths, each ended by a zero, the list by a second zero
    LPCWSTR pTo;
    FILEOP_FLAGS fFlags;
    BOOL fAnyOperationsAborted;
    LPVOID hNameMappings;
    LPCWSTR lpszProgressTitle;
};
typedef SHFILEOPSTRUCTW *LPSHFILEOPSTRUCTW;

// The path has room for MAX_PATH characters. E_FAIL when the folder is
// unknown or, without CSIDL_FLAG_CREATE, does not exist.
HRESULT SHGetFolderPathW(HWND window, int folder, HANDLE token, DWORD flags, LPWSTR path);
// The invoking user's own temporary folder with a closing "/": $TMPDIR when
// the process is that user and it is a folder of theirs that no one else may
// write, else "Temp" below the user's local application data. Its length, or
// the size needed when the buffer is too small; 0 when the user has none.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);

// 0 on success, else an error code. Every path is reached without following
// a link and works on entries of opened folders, so a link is never passed
// through. FO_DELETE removes files and folders with everything in them (a
// link as itself) and never uses a recycle bin; a file that is the
// program of a running process is in use and stays (ERROR_SHARING_VIOLATION),
// with everything else deleted. FO_RENAME renames one file or folder; with
// FOF_RENAMEONCOLLISION an existing target gives the new one a free name
// ("name (2).ext").
int SHFileOperationW(LPSHFILEOPSTRUCTW operation);

// Leaves only the file name of the path ("/" and "\" both separate).
void PathStripPathW(LPWSTR path);
