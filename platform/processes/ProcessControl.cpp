/*
 * Builds the Windows process calls on /proc. A snapshot reads the numbered /proc directories once,
 * keeps the live in-scope processes and hands them out through a cursor. OpenProcess stores the
 * pid, its start time and the requested rights in a table handle; TerminateProcess and the module
 * calls test those rights and read /proc again on each call. A module handle is the address of its
 * file's first mapping, which GetModuleFileNameExW matches against a fresh read.
 */
#include "ProcessControl.h"

#include "AccessControl.h"
#include "HandleTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QVector>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One process as a snapshot holds it, taken when the snapshot was made and never refreshed.
struct ProcessInfo
{
    pid_t pid = 0;
    pid_t parent = 0;
    int threads = 0;
    // Clock ticks since boot (stat field 22); with the pid it tells a process apart from a later
    // one that reuses the number.
    quint64 startTime = 0;
    QString name;
};

class SnapshotObject : public HandleObject
{
public:
    void close() override {}
    QVector<ProcessInfo> processes;
    int next = 0;
};

class ProcessObject : public HandleObject
{
public:
    void close() override {}
    pid_t pid = 0;
    quint64 startTime = 0;
    // The rights asked for in OpenProcess; each call that needs a right tests its bit here.
    DWORD access = 0;
};

QByteArray readProcFile(pid_t pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Parent, thread count and start time from /proc/<pid>/stat; the name in
// parentheses may hold blanks and parentheses of its own.
bool readStat(pid_t pid, ProcessInfo *info)
{
    const QByteArray stat = readProcFile(pid, "stat");
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // Fields after the name start at the state (field 3). A process that
    // has ended is gone, even while nobody has collected its exit status.
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return false;
    // Stat field N sits at fields[N - 3] once ") " is skipped: the parent is field 4, the thread
    // count field 20 and the start time field 22.
    info->parent = fields[1].toInt();
    info->threads = fields[17].toInt();
    info->startTime = fields[19].toULongLong();
    return true;
}

QString nameOf(pid_t pid)
{
    // The exe link can't be read for processes the caller may not inspect, which leaves only comm,
    // a name the kernel cuts to 15 characters.
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    QString comm = QString::fromLocal8Bit(readProcFile(pid, "comm")).trimmed();
    QString base = QFileInfo(exe).fileName();
    base.remove(QStringLiteral(" (deleted)"));
    if (base.isEmpty())
        return comm;
    // A script runs as its interpreter; the kernel names it after the script.
    if (!comm.isEmpty() && !base.startsWith(comm))
        return comm;
    // Comm being a prefix of the file name covers that cut: a program "installer-helper-x" has
    // comm "installer-helpe" and keeps its full name.
    return base;
}

bool inScope(pid_t pid)
{
    const QByteArray scope = qgetenv(ProcessControl::kScopeEnvironmentVariable);
    if (scope.isEmpty())
        return true;
    const QByteArray wanted = QByteArray(ProcessControl::kScopeEnvironmentVariable) + '=' + scope;
    // Environ holds NUL-separated NAME=value entries; an unreadable or empty one leaves the
    // process out of scope.
    const QList<QByteArray> environment = readProcFile(pid, "environ").split('\0');
    return environment.contains(wanted);
}

bool processExists(pid_t pid, quint64 *startTime)
{
    ProcessInfo info;
    if (!readStat(pid, &info))
        return false;
    if (startTime)
        *startTime = info.startTime;
    return true;
}

uid_t ownerOf(pid_t pid)
{
    struct stat st;
    if (::stat(QStringLiteral("/proc/%1").arg(pid).toLocal8Bit().constData(), &st) != 0)
        return static_cast<uid_t>(-1);
    return st.st_uid;
}

void fillEntry(const ProcessInfo &info, LPPROCESSENTRY32W entry)
{
    // Clears every field but dwSize, which the caller set, so fields not filled here read as 0 and
    // the copied name keeps a terminator.
    const DWORD size = entry->dwSize;
    std::memset(entry, 0, sizeof *entry);
    entry->dwSize = size;
    entry->th32ProcessID = static_cast<DWORD>(info.pid);
    entry->th32ParentProcessID = static_cast<DWORD>(info.parent);
    entry->cntThreads = static_cast<DWORD>(info.threads);
    const QString name = info.name.left(MAX_PATH - 1);
    std::memcpy(entry->szExeFile, name.utf16(), static_cast<size_t>(name.size()) * sizeof(WCHAR));
}

std::shared_ptr<ProcessObject> processObject(HANDLE process)
{
    // The pseudo handle gets a fresh object with full rights that is never added to the table.
    if (process == GetCurrentProcess()) {
        auto self = std::make_shared<ProcessObject>();
        self->pid = getpid();
        processExists(self->pid, &self->startTime);
        self->access = PROCESS_ALL_ACCESS;
        return self;
    }
    return HandleTable::instance().find<ProcessObject>(process);
}

// The modules loaded in the process, the program first, each with the
// address where its file's first mapping starts. A module is a file with
// an executable mapping, as the loader makes; a file mapped only to be read
// (by an indexer, say) is no module.
QVector<QPair<quintptr, QString>> modulesOf(pid_t pid)
{
    QVector<QPair<quintptr, QString>> files;
    QSet<QString> executable;
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    const QList<QByteArray> lines = readProcFile(pid, "maps").split('\n');
    for (const QByteArray &line : lines) {
        // A maps line holds address range, permissions, offset, device, inode and path; inode 0
        // marks an anonymous mapping with no file.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[4] == "0")
            continue;
        // The path is taken from the raw line at its first slash, so names with blanks survive,
        // which the split fields would cut.
        const int pathStart = line.indexOf('/');
        if (pathStart < 0)
            continue;
        const QString path = QFile::decodeName(line.mid(pathStart));
        // Any executable mapping marks the whole file as a module, even when its first mapping is
        // read-only.
        if (fields[1].contains('x'))
            executable.insert(path);
        bool ok = false;
        const quintptr start = fields[0].split('-').value(0).toULongLong(&ok, 16);
        // Maps lists mappings by ascending address, so the first start kept for a path is its
        // lowest; later mappings of that file are dropped.
        if (!ok || std::any_of(files.cbegin(), files.cend(), [&](const auto &file) { return file.second == path; }))
            continue;
        files.append({start, path});
    }
    QVector<QPair<quintptr, QString>> modules;
    for (const auto &file : std::as_const(files)) {
        if (!executable.contains(file.second))
            continue;
        if (file.second == exe)
            modules.prepend(file);
        else
            modules.append(file);
    }
    return modules;
}

} // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId)
{
    // A request without TH32CS_SNAPPROCESS is refused; other flag bits beside it are not looked
    // at.
    if (!(flags & TH32CS_SNAPPROCESS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto snapshot = std::make_shared<SnapshotObject>();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        if (!numeric || !inScope(pid))
            continue;
        ProcessInfo info;
        info.pid = pid;
        // A process that ended after the listing, or is a zombie, fails readStat and is left out.
        if (!readStat(pid, &info))
            continue;
        info.name = nameOf(pid);
        snapshot->processes.append(info);
    }
    return HandleTable::instance().add(snapshot);
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry)
{
    auto object = HandleTable::instance().find<SnapshotObject>(snapshot);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->next = 0;
    return Process32NextW(snapshot, entry);
}

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry)
{
    auto object = HandleTable::instance().find<SnapshotObject>(snapshot);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (object->next >= object->processes.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    // The cursor moves only on success, so a too-small entry can be retried at the same position.
    fillEntry(object->processes[object->next++], entry);
    return TRUE;
}

HANDLE GetCurrentProcess()
{
    return INVALID_HANDLE_VALUE;
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId)
{
    const pid_t pid = static_cast<pid_t>(processId);
    quint64 startTime = 0;
    // A DWORD above 0x7FFFFFFF turns negative in the cast and is refused, as is 0; processExists
    // also supplies the start time kept for TerminateProcess.
    if (pid <= 0 || !processExists(pid, &startTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Another user's environment is closed to the caller, so rights come first.
    if (!AccessControl::callerIsAdministrator() && ownerOf(pid) != geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // An out-of-scope process reads as nonexistent, the same way the snapshot leaves it out.
    if (!inScope(pid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<ProcessObject>();
    object->pid = pid;
    object->startTime = startTime;
    object->access = desiredAccess == PROCESS_ALL_ACCESS ? PROCESS_ALL_ACCESS : desiredAccess;
    return HandleTable::instance().add(object);
}

BOOL TerminateProcess(HANDLE process, UINT exitCode)
{
    auto object = processObject(process);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(object->access & PROCESS_TERMINATE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    quint64 startTime = 0;
    // A different start time means the pid now belongs to another process, which is left alone.
    if (!processExists(object->pid, &startTime) || startTime != object->startTime) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::kill(object->pid, SIGKILL) != 0) {
        // ESRCH means the process ended between the check and the signal.
        SetLastError(errno == ESRCH ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL EnumProcessModules(HANDLE process, HMODULE *modules, DWORD bytes, LPDWORD bytesNeeded)
{
    auto object = processObject(process);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((object->access & (PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)) != (PROCESS_QUERY_INFORMATION | PROCESS_VM_READ)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!bytesNeeded || (bytes > 0 && !modules)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto list = modulesOf(object->pid);
    if (list.isEmpty()) {
        SetLastError(ERROR_PARTIAL_COPY);
        return FALSE;
    }
    *bytesNeeded = static_cast<DWORD>(list.size() * sizeof(HMODULE));
    // With 8-byte handles, 3 modules and bytes 16: room is 2, two handles are written,
    // *bytesNeeded is 24 and the call still succeeds.
    const int room = static_cast<int>(bytes / sizeof(HMODULE));
    for (int i = 0; i < room && i < list.size(); ++i)
        modules[i] = reinterpret_cast<HMODULE>(list[i].first);
    return TRUE;
}

DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size)
{
    auto object = processObject(process);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!fileName || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto list = modulesOf(object->pid);
    for (const auto &entry : list) {
        // The module handle must be a start address EnumProcessModules gave out; the list is read
        // again, so a module unloaded since then is not found.
        if (entry.first != reinterpret_cast<quintptr>(module))
            continue;
        // A size of 10 copies at most 9 units plus the terminator; the return counts units without
        // it.
        const QString path = entry.second.left(static_cast<int>(size) - 1);
        std::memcpy(fileName, path.utf16(), static_cast<size_t>(path.size()) * sizeof(WCHAR));
        fileName[path.size()] = 0;
        return static_cast<DWORD>(path.size());
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

QString ProcessControl::programName(pid_t pid)
{
    if (!processExists(pid, nullptr))
        return {};
    return nameOf(pid);
}
