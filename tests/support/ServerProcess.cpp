/*
 * Runs kelvo-server as a child process with a private temporary folder holding its configuration,
 * log and data folder. start writes server.ini, with the defaults overlaid by the test's lines,
 * and launches the binary. It then waits for ports.ini to appear in the data folder and reads the
 * bound ports from it. stop sends SIGTERM and falls back to kill. command runs the same binary
 * once, optionally as another user through an OtherUserProgram copy. storeContent writes an upload
 * through ServerDatabase and ContentStore on the same data folder without touching the network.
 */
#include "ServerProcess.h"

#include "ContentStore.h"
#include "OtherUserProgram.h"
#include "ServerDatabase.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace {
constexpr int kStartTimeoutMs = 15000;
constexpr int kStopTimeoutMs = 15000;
}

ServerProcess::ServerProcess()
{
    // Separate channels keep standard output apart from standard error, which start redirects to
    // the log file.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // A service outlives a test that was killed or aborted (a time-out, a crash) unless told to follow it.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

ServerProcess::~ServerProcess()
{
    // Killing and waiting in the destructor keeps the child from outliving the object.
    kill();
}

QStringList ServerProcess::baseArguments() const
{
    // start and command both use these arguments, so operator commands see the same data and
    // configuration as the running service.
    return {QStringLiteral("--data"), dataFolder(), QStringLiteral("--config"), m_dir.filePath(QStringLiteral("server.ini"))};
}

bool ServerProcess::writeConfig()
{
    QFile config(m_dir.filePath(QStringLiteral("server.ini")));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Every port is chosen by the system, and passwords hash quickly, unless a test says otherwise.
    QStringList lines = {QStringLiteral("api_port=0"), QStringLiteral("web_port=0"), QStringLiteral("data_port=0"),
                         QStringLiteral("plain_port=0"), QStringLiteral("password_iterations=1000")};
    for (const QString &line : m_config) {
        const QString key = line.section(QLatin1Char('='), 0, 0);
        // A test line replaces any line with the same key: "api_port=4000" removes "api_port=0"
        // and is appended, and a key not among the defaults is simply added.
        lines.removeIf([&key](const QString &base) { return base.startsWith(key + QLatin1Char('=')); });
        lines.append(line);
    }
    const QByteArray text = "[server]\n" + lines.join(QLatin1Char('\n')).toUtf8() + '\n';
    // The file is one [server] group, and a short write counts as failure.
    return config.write(text) == text.size();
}

bool ServerProcess::start(const QStringList &extraArguments)
{
    if (!writeConfig())
        return false;

    const QString ports = QDir(dataFolder()).filePath(QStringLiteral("ports.ini"));
    // The file is removed first so that one left by an earlier start is not mistaken for the new
    // service's ports.
    QFile::remove(ports);
    // The log goes to a file: a pipe that nobody drains while a test blocks
    // on its own sockets would fill and stall the service.
    m_process.setStandardErrorFile(logFile(), QIODevice::Truncate);
    m_process.start(QStringLiteral(KELVO_SERVER_BINARY), baseArguments() + extraArguments);
    if (!m_process.waitForStarted(kStartTimeoutMs))
        return false;
    const QDeadlineTimer deadline(kStartTimeoutMs);
    // waitForReadyRead serves as a wait of up to 20 ms between checks; the loop gives up when the
    // deadline passes or the process is no longer running.
    while (!QFile::exists(ports)) {
        if (deadline.hasExpired() || m_process.state() != QProcess::Running) {
            // A short wait lets a service that is ending finish before its log is printed.
            m_process.waitForFinished(100);
            qWarning("kelvo-server did not start:\n%s", log().constData());
            return false;
        }
        m_process.waitForReadyRead(20);
    }
    QSettings bound(ports, QSettings::IniFormat);
    m_api = quint16(bound.value(QStringLiteral("ports/api")).toUInt());
    m_plain = quint16(bound.value(QStringLiteral("ports/plain")).toUInt());
    m_web = quint16(bound.value(QStringLiteral("ports/web")).toUInt());
    m_data = quint16(bound.value(QStringLiteral("ports/data")).toUInt());
    // Only the API port decides success; any port missing from ports.ini reads as 0.
    return m_api != 0;
}

bool ServerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return false;
    m_process.terminate();
    // On a time-out the service is killed and the stop counts as failed.
    if (!m_process.waitForFinished(kStopTimeoutMs)) {
        kill();
        return false;
    }
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

void ServerProcess::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(kStopTimeoutMs);
}

int ServerProcess::command(const QStringList &arguments, QByteArray *output, const QByteArray &input)
{
    if (!writeConfig())
        return -1;
    QProcess process;
    QString program = QStringLiteral(KELVO_SERVER_BINARY);
    // With a command user set, the checked copy runs instead of the build's binary, started as
    // that user.
    if (m_commandProgram) {
        m_commandProgram->runAs(process);
        program = m_commandProgram->path();
    }
    process.start(program, baseArguments() + arguments);
    if (!process.waitForStarted(kStartTimeoutMs))
        return -1;
    if (!input.isEmpty())
        process.write(input);
    // Closing the write channel gives the command end of input, so one that reads standard input
    // does not wait for more.
    process.closeWriteChannel();
    if (!process.waitForFinished(kStopTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = process.readAllStandardOutput() + process.readAllStandardError();
    // A crash gives -1, as do a failed start and a time-out.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool ServerProcess::setCommandUser(uid_t uid, gid_t gid, QString *whyNot)
{
    // The new copy is made and checked before it replaces anything, so on failure a previously set
    // command user stays in place.
    auto program = std::make_unique<OtherUserProgram>(QStringLiteral(KELVO_SERVER_BINARY), uid, gid);
    *whyNot = program->whyNot();
    if (!whyNot->isEmpty())
        return false;
    m_commandProgram = std::move(program);
    return true;
}

QString ServerProcess::logFile() const
{
    return m_dir.filePath(QStringLiteral("server.log"));
}

QByteArray ServerProcess::log() const
{
    QFile file(logFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray ServerProcess::caPem() const
{
    QFile file(QDir(dataFolder()).filePath(QStringLiteral("ca.pem")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray ServerProcess::storeContent(const QByteArray &username, const QByteArray &content)
{
    ServerDatabase db;
    QString error;
    if (!db.open(QDir(dataFolder()).filePath(QStringLiteral("kelvo-server.db")), &error))
        return {};
    const std::optional<ServerDatabase::Account> account = db.findAccount(QString::fromLatin1(username));
    if (!account)
        return {};
    // The content is keyed by its hex SHA-1, which is also what the caller receives.
    const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
    ContentStore store(QDir(dataFolder()).filePath(QStringLiteral("store")));
    qint64 offset = -1;
    const qint64 task = store.beginUpload(account->id, QString::fromLatin1(digest), content.size(), 0, &offset);
    // A task id of 0, an offset other than 0, or any failed store step makes the result empty.
    if (task == 0 || offset != 0 || !store.appendUpload(task, content) || !store.finishUpload(task))
        return {};
    return digest;
}
