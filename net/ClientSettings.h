#pragma once

#include <QString>
#include <QtGlobal>

// The host of the API server and the data server, filled once at start-up
// by ClientSettings::fillServerHost() and read by every connection attempt.
extern QString serverHost;

// The settings of kelvoserver.ini, group "config": beside the program file,
// else in the XDG configuration folders, else the one installed with the
// program. A missing file, key or unusable value takes the default.
class ClientSettings
{
public:
    static constexpr quint16 kDefaultApiPort = 8443;
    static constexpr quint16 kDefaultPlainPort = 10086;
    static constexpr quint16 kDefaultDataPort = 10087;
    static constexpr quint16 kDefaultLanPort = 10086;

    // Every key at its default.
    ClientSettings();

    static ClientSettings fromFile(const QString &iniPath);
    // kelvoserver.ini in the folder of the program file.
    static QString programFolderFile();
    // The file the client reads: the first that exists of the one beside
    // the program, "kelvo/kelvoserver.ini" in the XDG configuration folders
    // (the user's, then the system's), and the one installed with the
    // program below its installation prefix; the one beside the program
    // when there is none.
    static QString settingsFile();
    // The same for a program file in another folder.
    static QString settingsFileFor(const QString &programFolder);

    // The process-wide settings, loaded from settingsFile() on first use.
    static ClientSettings current();
    static void setCurrent(const ClientSettings &settings);
    // Copies the current "config/ip" into serverHost.
    static void fillServerHost();

    QString host() const { return m_host; }
    quint16 apiPort() const { return m_apiPort; }
    quint16 plainPort() const { return m_plainPort; }
    quint16 dataPort() const { return m_dataPort; }
    quint16 lanPort() const { return m_lanPort; }
    QString lanBroadcast() const { return m_lanBroadcast; }
    QString caFile() const { return m_caFile; }
    QString webHost() const { return m_webHost; }
    QString downloadHost() const { return m_downloadHost; }

private:
    QString m_host;
    quint16 m_apiPort;
    quint16 m_plainPort;
    quint16 m_dataPort;
    quint16 m_lanPort;
    QString m_lanBroadcast;
    QString m_caFile;
    QString m_webHost;
    QString m_downloadHost;
};
