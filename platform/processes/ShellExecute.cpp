/*
 * Starts programs for the ShellExecute and WinExec entry points. The wide and ANSI entry points
 * turn their text into QString and pass through shellExecute or straight to startCommand.
 * startCommand sends a bare "runas" name to startRunAs and every other name to
 * ShellExecution::start. start resolves the program, prepares the invoking user's ids, groups and
 * environment when rights are to be dropped, then forks twice so the program runs detached, and
 * learns of a failed exec through a close-on-exec pipe. errno values become Windows error codes,
 * which shellExecute turns into SE_ERR results.
 */
#include "ShellExecute.h"

#include "CodePage.h"
#include "InvokingUser.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// ShellExecute's codes travel in a pointer-typed HINSTANCE, so the int is widened through intptr_t
// before the cast.
HINSTANCE shellResult(int code)
{
    return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(code));
}

// Maps the errno that the child reports from its setup or from execve. Anything not listed becomes
// ERROR_INVALID_PARAMETER, which shellExecute then reports with the ERROR_BAD_FORMAT value.
DWORD errorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOEXEC:
        return ERROR_BAD_FORMAT;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

// Only the last path component counts, with or without ".exe" and in any letter case:
// "/usr/bin/RunAs.EXE" matches "runas".
bool isProgramName(const QString &program, const char *name)
{
    const QString base = QFileInfo(program).fileName();
    return base.compare(QLatin1String(name), Qt::CaseInsensitive) == 0
        || base.compare(QLatin1String(name) + QLatin1String(".exe"), Qt::CaseInsensitive) == 0;
}

// The file to run for a program name; empty when there is none.
QString resolveProgram(const QString &program)
{
    // Only a bare name means the layer's Explorer. Its file is whatever the variable holds, and an
    // unset variable gives an empty result, which start reports as not found.
    if (isProgramName(program, "explorer") && !program.contains(QLatin1Char('/')))
        return qEnvironmentVariable(ShellExecution::kExplorerEnvironmentVariable);
    // A name with a slash is used as given, without checking that it exists; execve reports a
    // missing file later.
    if (program.contains(QLatin1Char('/')))
        return program;
    // A bare name is searched on PATH; findExecutable gives an empty string when nothing matches.
    return QStandardPaths::findExecutable(program);
}

// A command line whose unquoted program name has blanks names the
// shortest leading part that is a file, as a process start would take it.
QStringList programAndArguments(const QString &commandLine)
{
    // Example: for "/opt/my app/run -x", "/opt/my" is not a file but "/opt/my app/run" is, so the
    // result is ["/opt/my app/run", "-x"].
    const QString trimmed = commandLine.trimmed();
    if (!trimmed.startsWith(QLatin1Char('"'))) {
        for (int blank = trimmed.indexOf(QLatin1Char(' ')); blank > 0;
             blank = trimmed.indexOf(QLatin1Char(' '), blank + 1)) {
            const QString candidate = trimmed.left(blank);
            // Only a candidate with a slash is probed, so a bare name with blanks is never looked
            // up this way.
            if (candidate.contains(QLatin1Char('/')) && QFileInfo(candidate).isFile())
                return QStringList{candidate} + ShellExecution::splitCommandLine(QStringLiteral("x ") + trimmed.mid(blank)).mid(1);
        }
        // The whole line is one file name that has blanks and no arguments.
        if (QFileInfo(trimmed).isFile())
            return QStringList{trimmed};
    }
    // Quoted program names, and lines where no leading part is a file, follow the ordinary split.
    return ShellExecution::splitCommandLine(trimmed);
}

// "runas /trustlevel:0x20000 <command line>"; anything else is refused.
DWORD startRunAs(const QStringList &arguments, const QString &folder)
{
    // The list must be [runas, option, command line], so the program's whole command line has to
    // arrive as one quoted argument.
    if (arguments.size() != 3)
        return ERROR_INVALID_PARAMETER;
    const QString option = arguments[1];
    const QString prefix = QStringLiteral("/trustlevel:");
    if (!option.startsWith(prefix, Qt::CaseInsensitive)
        || option.mid(prefix.size()).compare(QLatin1String(ShellExecution::kBasicUserTrustLevel), Qt::CaseInsensitive)
            != 0)
        return ERROR_INVALID_PARAMETER;
    // The inner command line is split again here, so it may itself name a path with blanks.
    const QStringList command = programAndArguments(arguments[2]);
    if (command.isEmpty())
        return ERROR_INVALID_PARAMETER;
    const DWORD error = ShellExecution::start(command, folder, true);
    // Like the console program it stands for, runas says why nothing started.
    if (error == ERROR_NO_SUCH_USER)
        qWarning("runas: \"%s\" not started: no user to run it as", qPrintable(command[0]));
    else if (error != ERROR_SUCCESS)
        qWarning("runas: \"%s\" not started: error %u", qPrintable(command[0]), error);
    // Callers never see ERROR_NO_SUCH_USER; through ShellExecute it becomes SE_ERR_ACCESSDENIED.
    return error == ERROR_NO_SUCH_USER ? DWORD(ERROR_ACCESS_DENIED) : error;
}

DWORD startCommand(const QStringList &arguments, const QString &folder)
{
    // A blank command line, as WinExec can pass, splits to an empty list and counts as not found.
    if (arguments.isEmpty())
        return ERROR_FILE_NOT_FOUND;
    // Only a bare "runas" is the layer's own; "/usr/bin/runas" runs as an ordinary program.
    if (isProgramName(arguments[0], "runas") && !arguments[0].contains(QLatin1Char('/')))
        return startRunAs(arguments, folder);
    // Ordinary starts keep the caller's identity, even when the caller is root.
    return ShellExecution::start(arguments, folder, false);
}

QString fromWide(LPCWSTR text)
{
    // A null pointer becomes a null QString, which the isEmpty checks below treat like an empty
    // one.
    return text ? QString::fromUtf16(text) : QString();
}

HINSTANCE shellExecute(const QString &operation, const QString &file, const QString &parameters,
                       const QString &folder)
{
    // A null or empty verb means "open"; any other verb gives SE_ERR_NOASSOC.
    if (!operation.isEmpty() && operation.compare(QLatin1String("open"), Qt::CaseInsensitive) != 0)
        return shellResult(SE_ERR_NOASSOC);
    if (file.isEmpty())
        return shellResult(SE_ERR_FNF);
    // The file is never split, so it may contain blanks. The parameters supply the remaining
    // arguments: file "runas" with parameters `/trustlevel:0x20000 "prog arg"` gives ["runas",
    // "/trustlevel:0x20000", "prog arg"].
    const DWORD error = startCommand(QStringList{file} + ShellExecution::splitCommandLine(parameters), folder);
    switch (error) {
    case ERROR_SUCCESS:
        // Any value above 32 means the program started.
        return shellResult(42);
    case ERROR_FILE_NOT_FOUND:
        return shellResult(SE_ERR_FNF);
    case ERROR_PATH_NOT_FOUND:
        return shellResult(SE_ERR_PNF);
    case ERROR_ACCESS_DENIED:
        return shellResult(SE_ERR_ACCESSDENIED);
    case ERROR_NOT_ENOUGH_MEMORY:
        return shellResult(SE_ERR_OOM);
    // Every other error, ERROR_INVALID_PARAMETER included, comes back with the ERROR_BAD_FORMAT
    // value.
    default:
        return shellResult(static_cast<int>(ERROR_BAD_FORMAT));
    }
}

} // namespace

QStringList ShellExecution::splitCommandLine(const QString &commandLine)
{
    QStringList arguments;
    int i = 0;
    const int n = commandLine.size();
    // Only space and tab separate arguments.
    auto isBlank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (i < n && isBlank(commandLine[i]))
        ++i;
    // A blank or empty line gives an empty list, not one empty program name.
    if (i >= n)
        return arguments;
    // The program name ends at the closing quote or the first blank; it
    // has no escapes.
    QString program;
    // A quoted program name runs to the next quote with backslashes kept literally; an unclosed
    // quote takes the rest of the line.
    if (commandLine[i] == QLatin1Char('"')) {
        ++i;
        while (i < n && commandLine[i] != QLatin1Char('"'))
            program += commandLine[i++];
        if (i < n)
            ++i;
    } else {
        while (i < n && !isBlank(commandLine[i]))
            program += commandLine[i++];
    }
    // The program is appended even when empty: the line `""` gives [""].
    arguments.append(program);
    while (true) {
        while (i < n && isBlank(commandLine[i]))
            ++i;
        if (i >= n)
            break;
        QString argument;
        bool quoted = false;
        // Quotes may open and close inside an argument, and blanks inside them are kept: a"b c"d
        // gives "ab cd".
        while (i < n && (quoted || !isBlank(commandLine[i]))) {
            if (commandLine[i] == QLatin1Char('\\')) {
                int slashes = 0;
                while (i < n && commandLine[i] == QLatin1Char('\\')) {
                    ++slashes;
                    ++i;
                }
                // Before a quote, 2n backslashes give n backslashes and the quote toggles quoting;
                // 2n+1 give n backslashes and a literal quote. Backslashes elsewhere, as in a
                // trailing "dir\", stay as written.
                if (i < n && commandLine[i] == QLatin1Char('"')) {
                    argument += QString(slashes / 2, QLatin1Char('\\'));
                    if (slashes % 2) {
                        argument += QLatin1Char('"');
                        ++i;
                    }
                } else {
                    argument += QString(slashes, QLatin1Char('\\'));
                }
            } else if (commandLine[i] == QLatin1Char('"')) {
                // Inside quotes, a doubled quote gives one literal quote and quoting stays on.
                if (quoted && i + 1 < n && commandLine[i + 1] == QLatin1Char('"')) {
                    argument += QLatin1Char('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += commandLine[i++];
            }
        }
        arguments.append(argument);
    }
    return arguments;
}

DWORD ShellExecution::start(const QStringList &arguments, const QString &folder, bool asInvokingUser)
{
    // All checks that need no child process run before anything is forked; an empty folder means
    // the current one.
    if (arguments.isEmpty())
        return ERROR_FILE_NOT_FOUND;
    const QString program = resolveProgram(arguments[0]);
    if (program.isEmpty())
        return ERROR_FILE_NOT_FOUND;
    if (!folder.isEmpty() && !QFileInfo(folder).isDir())
        return ERROR_PATH_NOT_FOUND;

    // Root with nobody to act for has no lower rights to drop to.
    if (asInvokingUser && geteuid() == 0 && InvokingUser::uid() == 0)
        return ERROR_NO_SUCH_USER;
    // A caller that is not root asking for the invoking user simply runs the program as itself.
    const bool dropRights = asInvokingUser && geteuid() == 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (dropRights) {
        uid = InvokingUser::uid();
        gid = InvokingUser::gid();
        // getgrouplist needs the user's name, so an empty name is refused.
        const QByteArray name = InvokingUser::name().toLocal8Bit();
        if (name.isEmpty())
            return ERROR_ACCESS_DENIED;
        // When 64 slots are too few, getgrouplist returns -1 and sets count to the number it
        // needs; the second call fills the enlarged buffer, and the final resize trims to the real
        // count.
        int count = 64;
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(name.constData(), gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            getgrouplist(name.constData(), gid, groups.data(), &count);
        }
        groups.resize(static_cast<size_t>(count));
        // The child's environment names the invoking user, and the variables that mark a run under
        // sudo or pkexec are removed.
        environment.insert(QStringLiteral("HOME"), InvokingUser::homeFolder());
        environment.insert(QStringLiteral("USER"), InvokingUser::name());
        environment.insert(QStringLiteral("LOGNAME"), InvokingUser::name());
        for (const char *variable : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND", "PKEXEC_UID"})
            environment.remove(QString::fromLatin1(variable));
    }

    // Everything the child needs is made before fork, which copies one thread.
    std::vector<QByteArray> argumentBytes;
    // execve does no PATH search, so argv[0] is the resolved path in file-name encoding; the other
    // arguments use the local 8-bit encoding.
    argumentBytes.push_back(QFile::encodeName(program));
    for (int i = 1; i < arguments.size(); ++i)
        argumentBytes.push_back(arguments[i].toLocal8Bit());
    std::vector<char *> argv;
    // argv points into argumentBytes, and envp into environmentBytes, so neither vector may change
    // size from here until execve.
    for (QByteArray &argument : argumentBytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> environmentBytes;
    for (const QString &entry : environment.toStringList())
        environmentBytes.push_back(entry.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &entry : environmentBytes)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const QByteArray folderBytes = QFile::encodeName(folder);

    int report[2];
    // Close-on-exec: a successful execve closes the write end without writing, so the parent reads
    // zero bytes; a failure writes its errno. A pipe that cannot be made is reported as out of
    // memory.
    if (pipe2(report, O_CLOEXEC) != 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    const pid_t middle = fork();
    if (middle < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (middle == 0) {
        // The middle process ends at once, so the program is nobody's
        // child and leaves no zombie behind.
        ::close(report[0]);
        // A new session detaches the program from the caller's terminal and process group.
        setsid();
        const pid_t grandchild = fork();
        // The middle process exits 0 when the second fork worked and 1 when it failed; the parent
        // reads this as the exit status.
        if (grandchild != 0)
            _exit(grandchild < 0 ? 1 : 0);
        int error = 0;
        // Standard input comes from /dev/null; if that cannot be opened, the inherited input
        // stays.
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
            if (devNull != STDIN_FILENO)
                ::close(devNull);
        }
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives fork and execve, so it is cleared and the program starts with
        // no signals blocked.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dropRights) {
            // Groups and gid are set while still root, since setuid gives up the right to change
            // them. A setuid(0) that succeeds afterwards would mean root could be regained, so it
            // counts as failure.
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0
                || setuid(0) == 0)
                error = EPERM;
        }
        if (!error && !folderBytes.isEmpty() && chdir(folderBytes.constData()) != 0)
            error = errno;
        if (!error) {
            execve(argv[0], argv.data(), envp.data());
            error = errno;
        }
        // This point is reached only on failure; the errno goes to the parent and the child ends
        // with 127.
        const ssize_t written = ::write(report[1], &error, sizeof error);
        (void)written;
        _exit(127);
    }
    ::close(report[1]);
    int status = 0;
    // Only the middle process is waited for, and it ends at once; the wait is retried when a
    // signal interrupts it.
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got = 0;
    do {
        // The read returns once every write end has closed, at the grandchild's exec or exit, so
        // it waits for the start but not for the program to end.
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // A middle process that crashed or could not fork counts as out of memory.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    // A whole errno means the grandchild failed; zero or a partial read means the exec succeeded.
    if (got == sizeof error)
        return errorFromErrno(error);
    return ERROR_SUCCESS;
}

HINSTANCE ShellExecuteW(HWND window, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        int showCommand)
{
    return shellExecute(fromWide(operation), fromWide(file), fromWide(parameters), fromWide(directory));
}

HINSTANCE ShellExecuteA(HWND window, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        int showCommand)
{
    // ANSI text is converted through the code page, and a null pointer stays a null string.
    auto ansi = [](LPCSTR text) { return text ? CodePage::fromAnsi(QByteArray(text)) : QString(); };
    return shellExecute(ansi(operation), ansi(file), ansi(parameters), ansi(directory));
}

UINT WinExec(LPCSTR commandLine, UINT showCommand)
{
    // A null command line is refused.
    if (!commandLine)
        return ERROR_INVALID_PARAMETER;
    bool ok = false;
    const QString command = CodePage::fromAnsi(QByteArray(commandLine), &ok);
    // Text that the code page cannot convert is refused as well.
    if (!ok)
        return ERROR_INVALID_PARAMETER;
    // The whole line is split with the program first and runs in the current folder; a leading
    // "runas" is handled here too.
    const DWORD error = startCommand(ShellExecution::splitCommandLine(command), QString());
    if (error == ERROR_SUCCESS)
        return 33;
    // On failure the Windows error code itself is returned.
    return error;
}
