/*
 * Runs one engine binary as a child process inside a temporary folder of its own and turns its
 * standard output into lines a test can wait on. pointAt writes the settings file, and start
 * builds an environment that keeps home, settings, data and cache under that folder before
 * launching. The readyRead connections and readLines gather output as it arrives. All the wait
 * methods share one cursor, m_waited, so each wait looks only at lines that no earlier wait has
 * passed. runAs must come before start, because only start hands the folders over and launches the
 * copied program.
 */
#include "EngineProcess.h"

#include "OtherUser.h"
#include "OtherUserProgram.h"
#include "ServerProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

EngineProcess::EngineProcess()
    : m_folder(m_base.filePath(QStringLiteral("Kelvo")))
{
    // An engine outlives a test that was killed (a time-out, a crash) unless told to follow it.
    m_process.setChildProcessModifier([this] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The soft and hard limits both get the value, and 0 keeps the inherited limits.
        if (m_descriptorLimit > 0) {
            const rlimit limit = {rlim_t(m_descriptorLimit), rlim_t(m_descriptorLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // The switch happens in the child only, after setrlimit, so the test keeps its own user; a
        // failed switch ends the child with OtherUser::kSwitchFailed before the engine runs.
        if (m_program && !OtherUser::become(m_uid, m_gid))
            ::_exit(OtherUser::kSwitchFailed);
    });
    // Output is also taken in whenever the event loop runs, not only inside the wait methods;
    // standard error is kept whole for diagnostics().
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
    QObject::connect(&m_process, &QProcess::readyReadStandardError,
                     [this] { m_errors += m_process.readAllStandardError(); });
}

EngineProcess::~EngineProcess()
{
    if (isRunning()) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

void EngineProcess::pointAt(const ServerProcess &server)
{
    QFile ini(configFile());
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    QString ca = QDir(server.dataFolder()).filePath(QStringLiteral("ca.pem"));
    if (m_program) {
        // The service's folder is the test's own; the other user reads a copy.
        const QString copy = m_base.filePath(QStringLiteral("ca.pem"));
        QFile::remove(copy);
        QFile::copy(ca, copy);
        ca = copy;
    }
    ini.write(QStringLiteral("[config]\nip=127.0.0.1\napi_port=%1\ndata_port=%2\nca_file=%3\n"
                             "lan_broadcast=127.255.255.255\n")
                  .arg(m_apiPort != 0 ? m_apiPort : server.apiPort())
                  .arg(m_dataPort != 0 ? m_dataPort : server.dataPort())
                  .arg(ca)
                  .toUtf8());
    if (m_lanPort != 0)
        ini.write(QStringLiteral("lan_port=%1\n").arg(m_lanPort).toUtf8());
}

QString EngineProcess::runAs(uid_t uid, gid_t gid)
{
    // The program is kept only when whyNot is empty, so a failed runAs leaves the engine running
    // as the test's user.
    auto program = std::make_unique<OtherUserProgram>(QStringLiteral(KELVO_ENGINE_BINARY), uid, gid);
    if (!program->whyNot().isEmpty())
        return program->whyNot();
    m_program = std::move(program);
    m_uid = uid;
    m_gid = gid;
    return QString();
}

void EngineProcess::handOver() const
{
    const auto give = [this](const QString &path) { ::lchown(QFile::encodeName(path).constData(), m_uid, m_gid); };
    // Both the temporary base and the sync folder are walked, with hidden and system entries
    // included, because setFolder may place the sync folder elsewhere.
    for (const QString &top : {m_base.path(), m_folder}) {
        give(top);
        QDirIterator entries(top, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDirIterator::Subdirectories);
        while (entries.hasNext())
            give(entries.next());
    }
}

QString EngineProcess::databaseFile() const
{
    return m_base.filePath(QStringLiteral("data/kelvo/KELVO/kelvo.db"));
}

bool EngineProcess::start(const QString &user, const QByteArray &password, const QStringList &extraArguments)
{
    QDir().mkpath(homeFolder());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), homeFolder());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_base.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_base.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_base.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("KELVO_PLATFORM_ROOT"), m_base.filePath(QStringLiteral("platform")));
    environment.insert(QStringLiteral("KELVO_LAN_BROADCAST"), QStringLiteral("127.255.255.255"));
    environment.insert(QStringLiteral("KELVO_ENGINE_TEST_DELAYS"), QString::fromLatin1(kTestDelays));
    // This is inserted last, so a variable from setEnvironment overrides the defaults above, and
    // it stays in effect for every later start.
    environment.insert(m_extraEnvironment);
    m_process.setProcessEnvironment(environment);
    // Each start begins with an empty line list and cursor, so lines from an earlier run of this
    // object are dropped.
    m_lines.clear();
    m_pending.clear();
    m_waited = 0;
    QStringList arguments = {QStringLiteral("--config"), configFile(), QStringLiteral("--folder"), m_folder,
                             QStringLiteral("--user"), user};
    if (!password.isEmpty())
        arguments << QStringLiteral("--password-stdin");
    arguments << extraArguments;
    if (m_program)
        handOver();
    m_process.start(m_program ? m_program->path() : QStringLiteral(KELVO_ENGINE_BINARY), arguments);
    if (!m_process.waitForStarted(kStartTimeoutMs))
        return false;
    if (!password.isEmpty())
        m_process.write(password + '\n');
    // Standard input is closed even when no password was written, so the engine always reaches end
    // of input.
    m_process.closeWriteChannel();
    return true;
}

void EngineProcess::poll(int timeoutMs)
{
    m_process.waitForReadyRead(timeoutMs);
    readLines();
}

// A trailing piece without a newline stays in m_pending until the rest of its line arrives.
void EngineProcess::readLines()
{
    m_pending += m_process.readAllStandardOutput();
    int end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_pending.left(end));
        m_pending.remove(0, end + 1);
    }
}

bool EngineProcess::waitReady(int timeoutMs)
{
    return waitForLine(QStringLiteral("ready"), timeoutMs);
}

bool EngineProcess::waitForLine(const QString &line, int timeoutMs)
{
    return waitForMatch([&line](const QString &candidate) { return candidate == line; }, timeoutMs);
}

bool EngineProcess::waitForLineStartingWith(const QString &prefix, int timeoutMs)
{
    return waitForMatch([&prefix](const QString &candidate) { return candidate.startsWith(prefix); }, timeoutMs);
}

// Scanning starts at m_waited and leaves the cursor just past the first match, so lines skipped on
// the way are hidden from later waits too. For example, with lines ready, idle and done a and
// m_waited at 0, waiting for idle leaves m_waited at 2.
bool EngineProcess::waitForMatch(const std::function<bool(const QString &)> &matches, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        for (; m_waited < m_lines.size(); ++m_waited) {
            if (matches(m_lines.at(m_waited))) {
                ++m_waited;
                return true;
            }
        }
        if (deadline.hasExpired() || !isRunning())
            return false;
        m_process.waitForReadyRead(50);
        readLines();
    }
}

// Each wanted line is looked up from m_waited on its own, and the cursor then moves past the
// latest one found. For example, with done a, idle and done b, wanting done b and done a gives
// positions 2 and 0, so m_waited becomes 3 and idle is passed over.
bool EngineProcess::waitForLines(const QStringList &wanted, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readLines();
        int last = -1;
        bool all = true;
        for (const QString &line : wanted) {
            const int at = m_lines.indexOf(line, m_waited);
            if (at < 0) {
                all = false;
                break;
            }
            last = qMax(last, at);
        }
        if (all) {
            m_waited = last + 1;
            return true;
        }
        if (deadline.hasExpired() || !isRunning())
            return false;
        m_process.waitForReadyRead(50);
    }
}

// The quiet clock restarts whenever the line count changes; on success every line so far counts as
// waited for.
bool EngineProcess::waitSettled(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    int seen = -1;
    QElapsedTimer quiet;
    for (;;) {
        readLines();
        if (m_lines.size() != seen) {
            seen = m_lines.size();
            quiet.start();
        }
        if (!m_lines.isEmpty() && m_lines.last() == QLatin1String("idle") && quiet.elapsed() >= kSettleMs) {
            m_waited = m_lines.size();
            return true;
        }
        if (deadline.hasExpired() || !isRunning())
            return false;
        m_process.waitForReadyRead(50);
    }
}

// Returns -1 after a time-out or a crash, and takes in whatever output and standard error
// remained.
int EngineProcess::waitForExit(int timeoutMs)
{
    if (isRunning() && !m_process.waitForFinished(timeoutMs))
        return -1;
    readLines();
    m_errors += m_process.readAllStandardError();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

// An engine that has already ended reports its earlier exit code through waitForExit(0).
int EngineProcess::stop(int timeoutMs)
{
    if (!isRunning())
        return waitForExit(0);
    m_process.terminate();
    return waitForExit(timeoutMs);
}

void EngineProcess::kill()
{
    m_process.kill();
    m_process.waitForFinished(5000);
    readLines();
}
