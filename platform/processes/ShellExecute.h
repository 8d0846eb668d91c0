#pragma once

#include "WindowsBase.h"

#include <QString>
#include <QStringList>

// Starting programs: ShellExecute and WinExec. A command line is split by
// the usual rules of Windows command lines (double quotes group, backslashes
// escape only quotes). Programs start detached, with standard input from
// /dev/null, and are never waited for.
//
// Two program names are the layer's own. "runas" takes
// "/trustlevel:0x20000" (the basic-user level) and the program's command
// line: a root caller's program then runs as the invoking user
// (InvokingUser.h) with that user's groups, home and name; other trust
// levels are refused. "explorer.exe" (any letter case, with or without
// ".exe") is the program that KELVO_EXPLORER_PROGRAM names; without it
// Explorer is not found.

struct HINSTANCE__;
typedef HINSTANCE__ *HINSTANCE;

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOW = 5;

// ShellExecute's results at or below 32 are errors.
constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_PNF = 3;
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;
constexpr int SE_ERR_NOASSOC = 31;
constexpr UINT ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_NO_SUCH_USER = 1317;

// The verb is null or "open". The result is above 32 when the program started.
HINSTANCE ShellExecuteW(HWND window, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        int showCommand);
HINSTANCE ShellExecuteA(HWND window, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        int showCommand);
// The command line is in the ANSI code page. Above 31 when the program started.
UINT WinExec(LPCSTR commandLine, UINT showCommand);

namespace ShellExecution {

inline constexpr const char *kExplorerEnvironmentVariable = "KELVO_EXPLORER_PROGRAM";
inline constexpr const char *kBasicUserTrustLevel = "0x20000";

// The arguments of a command line, the program first.
QStringList splitCommandLine(const QString &commandLine);

// Starts the program with its arguments in the folder (empty: the current
// one), as the invoking user when asked and the caller is root. 0 when it
// started, else an error code (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED...);
// ERROR_NO_SUCH_USER when root is asked to start as the invoking user and
// acts for nobody.
DWORD start(const QStringList &arguments, const QString &folder, bool asInvokingUser);

} // namespace ShellExecution
