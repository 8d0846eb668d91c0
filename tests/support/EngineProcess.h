#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <sys/types.h>

class OtherUserProgram;
class ServerProcess;

// One kelvo-engine child process with a home, settings, data folder and
// sync folder of its own, pointed at a test's kelvo-server. Its standard
// output lines ("ready", "done PATH", "held PATH", "fail PATH", "idle", "error TEXT")
// are collected as they come.
class EngineProcess
{
public:
    static constexpr int kStartTimeoutMs = 20000;
    // Shortened dispatch, local and server delays: "dispatch,local,server" in milliseconds.
    static constexpr const char *kTestDelays = "300,100,300";
    // How long an "idle" must stand without a further line to count as settled.
    static constexpr int kSettleMs = 1500;

    EngineProcess();
    ~EngineProcess();

    // Writes the engine's kelvoserver.ini for that service (loopback broadcast).
    void pointAt(const ServerProcess &server);
    // The API connection goes to this port instead of the service's (a gate in between, say); 0 for the service's.
    void setApiPort(quint16 port) { m_apiPort = port; }
    // Transfers go to this port instead of the service's (a forwarder in between, say); 0 for the service's.
    void setDataPort(quint16 port) { m_dataPort = port; }
    // The LAN content server's port, for a test that talks to it; 0 for the default.
    void setLanPort(quint16 port) { m_lanPort = port; }
    // The descriptor limit the engine starts under at its next start; 0 keeps the test's own.
    void setDescriptorLimit(int limit) { m_descriptorLimit = limit; }
    QString configFile() const { return m_base.filePath(QStringLiteral("kelvoserver.ini")); }
    QString folder() const { return m_folder; }
    void setFolder(const QString &folder) { m_folder = folder; }
    // An environment variable for the next start (KELVO_ENGINE_TEST_LIMITS, say).
    void setEnvironment(const QString &name, const QString &value) { m_extraEnvironment.insert(name, value); }
    QString homeFolder() const { return m_base.filePath(QStringLiteral("home")); }
    QString databaseFile() const;
    // From its next start the engine runs as that user (the test must be
    // root): a copy of the program the user can run, and this engine's
    // folders, its sync folder included, handed to the user at every start.
    // Empty when that works, else why not (for a skip message).
    QString runAs(uid_t uid, gid_t gid);

    // Starts the engine; a non-empty password is written to its standard input.
    bool start(const QString &user, const QByteArray &password = {}, const QStringList &extraArguments = {});
    // Waits for "ready"; false when the engine ended or the time ran out.
    bool waitReady(int timeoutMs = kStartTimeoutMs);
    // Waits for the line (exactly) among those not yet waited for.
    bool waitForLine(const QString &line, int timeoutMs);
    // The same for a line that begins with the prefix (a conflict copy's "done", whose name holds the time).
    bool waitForLineStartingWith(const QString &prefix, int timeoutMs);
    // Waits until every one of the lines has come, in any order, among those not yet waited for.
    bool waitForLines(const QStringList &wanted, int timeoutMs);
    // Waits until the last line is "idle" and nothing follows for kSettleMs.
    bool waitSettled(int timeoutMs);
    // Waits for the process to end by itself; its exit code, or -1.
    int waitForExit(int timeoutMs);
    // SIGTERM and wait: the exit code, or -1 after a crash or time-out.
    int stop(int timeoutMs = 20000);
    void kill();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    qint64 processId() const { return m_process.processId(); }
    // Takes in what the engine printed, waiting at most that long for more.
    void poll(int timeoutMs);

    QStringList lines() const { return m_lines; }
    int count(const QString &line) const { return m_lines.count(line); }
    QString diagnostics() const { return QString::fromUtf8(m_errors); }

private:
    void readLines();
    void handOver() const;
    bool waitForMatch(const std::function<bool(const QString &)> &matches, int timeoutMs);

    QTemporaryDir m_base;
    QProcessEnvironment m_extraEnvironment;
    QString m_folder;
    quint16 m_apiPort = 0;
    quint16 m_dataPort = 0;
    quint16 m_lanPort = 0;
    int m_descriptorLimit = 0;
    std::unique_ptr<OtherUserProgram> m_program;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    QProcess m_process;
    QByteArray m_pending;
    QByteArray m_errors;
    QStringList m_lines;
    int m_waited = 0;
};
