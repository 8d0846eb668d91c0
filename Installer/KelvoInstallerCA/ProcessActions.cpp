/*
 * Stops processes, restarts the shell and launches a program with a lowered trust level for the
 * installer; it also defines EnableDebugPrivilege and ShellFolderClassId for the other groups.
 * Every process scan goes through walkProcesses, which takes a Toolhelp snapshot and hands each
 * visitor a process ID and the bare program name. The terminating exports first try to enable the
 * debug privilege, then open and kill each match. The library's constructor and destructor forward
 * load and unload to DllMain with the attach and detach reasons.
 */
#include "KelvoInstallerCA.h"

#include "AccessControl.h"
#include "AnsiArgument.h"
#include "CodePage.h"
#include "CustomActions.h"
#include "ProcessControl.h"
#include "ShellFolders.h"
#include "ShellExecute.h"

#include <QString>

#include <algorithm>

namespace {

// At most this many module handles are fetched, so a process with more modules has only its first
// 1024 checked.
constexpr DWORD kMaxModules = 1024;
constexpr int kCommandLength = 512;
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;

// upperNeedle must already be in upper case, because only text is upper-cased before the substring
// test.
bool containsUpper(const WCHAR *text, const char *upperNeedle)
{
    return QString::fromUtf16(text).toUpper().contains(QLatin1String(upperNeedle));
}

// True when any module path of the process contains either extension DLL name, case ignored; false
// when the modules cannot be listed.
bool ProcessHasShellExtension(HANDLE process)
{
    HMODULE modules[kMaxModules];
    DWORD needed = 0;
    if (!EnumProcessModules(process, modules, sizeof modules, &needed))
        return false;
    // needed reports the full size even when the array was too small, so the count is capped; for
    // example, 1500 modules give 1500 entries, which is capped to 1024.
    const DWORD count = std::min<DWORD>(needed / sizeof(HMODULE), kMaxModules);
    for (DWORD i = 0; i < count; ++i) {
        WCHAR name[MAX_PATH] = {};
        if (GetModuleFileNameExW(process, modules[i], name, MAX_PATH) == 0)
            continue;
        if (containsUpper(name, "KELVOWSE.DLL") || containsUpper(name, "KELVOWSE64.DLL"))
            return true;
    }
    return false;
}

// Calls the visitor with every process of a snapshot and its program name
// without folders; false when no snapshot could be taken.
template<typename Visit>
bool walkProcesses(Visit visit)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        WCHAR name[MAX_PATH];
        // The name is copied so PathStripPathW can edit it, and it is terminated at the last unit
        // in case the copy has no terminator.
        std::copy(std::begin(entry.szExeFile), std::end(entry.szExeFile), name);
        name[MAX_PATH - 1] = 0;
        PathStripPathW(name);
        // A visitor that returns false ends the walk early; the snapshot is closed either way and
        // the call still returns true.
        if (!visit(entry.th32ProcessID, name))
            break;
    }
    CloseHandle(snapshot);
    return true;
}

// The client's program file here is "kelvo", without the Windows suffix; only
// that exact name is the client, since kelvo-engine, kelvo-server or a
// kelvo.sh are other programs that merely begin like it.
bool isClientProgram(const WCHAR *name)
{
    // The suffixed form is a substring test, so "KELVO.exe" matches, and so does any longer name
    // that contains it; "kelvo-engine" matches neither test.
    const QString upper = QString::fromUtf16(name).toUpper();
    return upper.contains(QLatin1String("KELVO.EXE")) || upper == QLatin1String("KELVO");
}

template<typename Match>
void TerminateProcessesByName(Match matches)
{
    // The result is ignored, so termination is tried with whatever rights the token already has;
    // processes that cannot be opened are skipped.
    EnableDebugPrivilege();
    walkProcesses([&matches](DWORD processId, const WCHAR *name) {
        if (!matches(name))
            return true;
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, processId);
        if (process) {
            TerminateProcess(process, 0);
            CloseHandle(process);
        }
        return true;
    });
}

} // namespace

bool EnableDebugPrivilege()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return false;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool enabled = false;
    if (LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &privileges.Privileges[0].Luid)) {
        // AdjustTokenPrivileges can succeed while assigning nothing and report that through the
        // last error, so the outcome is read from GetLastError.
        AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr);
        enabled = GetLastError() == ERROR_SUCCESS;
    }
    CloseHandle(token);
    return enabled;
}

std::u16string ShellFolderClassId()
{
    // Wraps the identifier in braces, the form the registry paths below use as a key name.
    return u"{" + QStringLiteral(KELVO_SHELL_FOLDER_CLSID).toStdU16String() + u"}";
}

// The library's entry: nothing to set up or tear down.
extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    return TRUE;
}

// Opens each process with full access and kills those that have loaded an extension DLL. Processes
// that cannot be opened this way are left running, and the function always returns 0.
int TreminateAllProcess(void)
{
    EnableDebugPrivilege();
    walkProcesses([](DWORD processId, const WCHAR *) {
        HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, processId);
        if (process) {
            if (ProcessHasShellExtension(process))
                TerminateProcess(process, 0);
            CloseHandle(process);
        }
        return true;
    });
    return 0;
}

int TreminateExplorer(void)
{
    // A substring match with case ignored, so any program whose name contains EXPLORER.EXE is
    // ended too.
    TerminateProcessesByName([](const WCHAR *name) { return containsUpper(name, "EXPLORER.EXE"); });
    return 0;
}

int TreminateKelvoProcess(void)
{
    TerminateProcessesByName(isClientProgram);
    return 0;
}

// Starts EXPLORER.EXE only when no process name contains it. When no snapshot can be taken, it
// returns 0 without starting anything.
int RestartExplorer(void)
{
    EnableDebugPrivilege();
    bool running = false;
    if (!walkProcesses([&running](DWORD, const WCHAR *name) {
            running = containsUpper(name, "EXPLORER.EXE");
            // Returning false on the first match stops the walk, so running stays true.
            return !running;
        }))
        return 0;
    if (!running)
        WinExec("EXPLORER.EXE", SW_SHOW);
    return 0;
}

void RunAsCurrentUser(const char *programPath)
{
    AnsiArgument path;
    if (!path.convert(programPath))
        return;
    // The quoted path is handed to runas with a trust level. The wide command is cut to 511 units,
    // plus the terminator, before it is converted back for WinExec.
    const std::u16string command = u"runas /trustlevel:0x20000 \"" + path.string() + u"\"";
    WCHAR wide[kCommandLength] = {};
    std::copy_n(command.c_str(), std::min<size_t>(command.size(), kCommandLength - 1), wide);
    char ansi[kCommandLength * 2] = {};
    // The ANSI buffer holds 1024 bytes, two per wide unit; if conversion fails, nothing is run.
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, sizeof ansi, nullptr, nullptr) == 0)
        return;
    WinExec(ansi, SW_HIDE);
}

namespace {

// The loader's attach and detach reach the entry as they would on Windows.
__attribute__((constructor)) void attach()
{
    // DllMain receives a null instance and a null reserved pointer here.
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void detach()
{
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
}

} // namespace
