#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include <sys/types.h>

class OtherUserProgram;

// A kelvo-server child process with its own data folder and a configuration
// that binds every port to 0 on loopback; the bound ports are read back from
// the data folder once the service listens.
class ServerProcess
{
public:
    ServerProcess();
    ~ServerProcess();

    // Extra "key=value" lines for the [server] group of the configuration.
    void setConfig(const QStringList &lines) { m_config = lines; }
    bool start(const QStringList &extraArguments = {});
    // SIGTERM, then waits; true when the service ended cleanly with status 0.
    bool stop();
    void kill();
    // Runs an operator command against the same data folder; returns its exit status.
    int command(const QStringList &arguments, QByteArray *output = nullptr, const QByteArray &input = {});
    // Later commands run as this user (from root), to meet files they may not
    // write, through a copy of the service that user can reach; false, with
    // the reason, when the user cannot run it.
    bool setCommandUser(uid_t uid, gid_t gid, QString *whyNot);
    // The arguments that point a kelvo-server at this data folder and configuration.
    QStringList arguments() const { return baseArguments(); }

    // Puts a content into the service's store for an account, as a finished
    // upload on the data port does; returns its SHA-1 (hex), empty on failure.
    QByteArray storeContent(const QByteArray &username, const QByteArray &content);

    QString dataFolder() const { return m_dir.filePath(QStringLiteral("data")); }
    QByteArray caPem() const;
    quint16 apiPort() const { return m_api; }
    quint16 plainPort() const { return m_plain; }
    quint16 webPort() const { return m_web; }
    quint16 dataPort() const { return m_data; }
    // What the service has logged since its last start.
    QByteArray log() const;
    QString logFile() const;
    QProcess &process() { return m_process; }

private:
    QStringList baseArguments() const;
    bool writeConfig();

    QTemporaryDir m_dir;
    QStringList m_config;
    QProcess m_process;
    quint16 m_api = 0;
    quint16 m_plain = 0;
    quint16 m_web = 0;
    quint16 m_data = 0;
    std::unique_ptr<OtherUserProgram> m_commandProgram;
};
