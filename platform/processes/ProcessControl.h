#pragma once

#include "ShellExecute.h"
#include "WindowsBase.h"

#include <QString>

#include <sys/types.h>

// Processes: Toolhelp snapshots, opening and terminating processes, and
// the modules a process has loaded, all read from /proc. A process's
// program name is the file name of its program (a script's own name for a
// script); its modules are the files mapped into it, the program first.
// Termination is SIGKILL, so nothing of the process runs after it.
//
// KELVO_PROCESS_SCOPE, when set, confines all of this to the processes
// whose environment holds the same KELVO_PROCESS_SCOPE value: a test sets
// it and can never reach a process that it did not start.

typedef HINSTANCE HMODULE;

constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_PARTIAL_COPY = 299;

struct PROCESSENTRY32W
{
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
};
typedef PROCESSENTRY32W *LPPROCESSENTRY32W;

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// dwSize must be set to the entry's size. FALSE with ERROR_NO_MORE_FILES
// after the last process.
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);

// The pseudo handle that names the calling process.
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
// ERROR_INVALID_PARAMETER for a process that does not exist (or lies
// outside the scope); ERROR_ACCESS_DENIED for another user's process when
// the caller is not root.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// Needs PROCESS_TERMINATE; a process that ended since it was opened, or
// whose number was taken by a new process, is not touched.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// Needs PROCESS_QUERY_INFORMATION and PROCESS_VM_READ. The handles fill at
// most bytes / sizeof(HMODULE) places; *bytesNeeded tells how many exist.
BOOL EnumProcessModules(HANDLE process, HMODULE *modules, DWORD bytes, LPDWORD bytesNeeded);
// The module's full path, cut to the buffer; 0 when there is no such module.
DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size);

namespace ProcessControl {

inline constexpr const char *kScopeEnvironmentVariable = "KELVO_PROCESS_SCOPE";

// The program name that a snapshot shows for the process; empty when it
// does not exist.
QString programName(pid_t pid);

} // namespace ProcessControl
