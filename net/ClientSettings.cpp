/*
 * Reads the client's connection settings from the config group of an INI file, keeping the
 * built-in default for any key that is missing, blank or out of range. One copy for the whole
 * process is loaded from the first settings file found when first asked for, and setCurrent can
 * replace it; one mutex guards both. A non-blank KELVO_LAN_BROADCAST environment variable
 * overrides the broadcast address from any file.
 */
#include "ClientSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QStandardPaths>

#include <optional>

#ifndef KELVO_DEFAULT_HOST
#define KELVO_DEFAULT_HOST "127.0.0.1"
#endif
// The installed settings file, relative to the folder of the installed program.
#ifndef KELVO_INSTALLED_SETTINGS
#define KELVO_INSTALLED_SETTINGS "../share/kelvo/kelvoserver.ini"
#endif

// The host as a global, written only by fillServerHost; it changes only when that is called again.
QString serverHost;

namespace {

const char kBroadcastOverride[] = "KELVO_LAN_BROADCAST";

// Function-local statics are built on first use, so the lock and the cache exist before any caller
// needs them, whatever order static objects are initialised in.
QMutex &currentLock()
{
    static QMutex lock;
    return lock;
}

std::optional<ClientSettings> &currentSettings()
{
    // Stays empty until current() loads a file or setCurrent stores settings.
    static std::optional<ClientSettings> settings;
    return settings;
}

quint16 readPort(const QSettings &ini, const char *key, quint16 fallback)
{
    bool ok = false;
    // The value is trimmed and parsed as a decimal integer: " 8443 " gives 8443, while "0",
    // "70000" or "abc" fall back to the default.
    const int port = ini.value(QLatin1String(key)).toString().trimmed().toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return fallback;
    return quint16(port);
}

QString readText(const QSettings &ini, const char *key, const QString &fallback)
{
    // A blank or whitespace-only value falls back, so an empty key never clears a default.
    const QString value = ini.value(QLatin1String(key)).toString().trimmed();
    return value.isEmpty() ? fallback : value;
}

} // namespace

ClientSettings::ClientSettings()
    : m_host(QStringLiteral(KELVO_DEFAULT_HOST))
    , m_apiPort(kDefaultApiPort)
    , m_plainPort(kDefaultPlainPort)
    , m_dataPort(kDefaultDataPort)
    , m_lanPort(kDefaultLanPort)
    , m_lanBroadcast(QStringLiteral("255.255.255.255"))
    , m_webHost(QStringLiteral("127.0.0.1:8080"))
    , m_downloadHost(QStringLiteral("127.0.0.1:8080"))
{
    // Test and demo environments keep the LAN broadcast on this machine
    // whatever the file says.
    const QString broadcast = qEnvironmentVariable(kBroadcastOverride).trimmed();
    if (!broadcast.isEmpty())
        m_lanBroadcast = broadcast;
}

ClientSettings ClientSettings::fromFile(const QString &iniPath)
{
    ClientSettings s;
    QSettings ini(iniPath, QSettings::IniFormat);
    // Every key below is read from this group, so "ip" means config/ip.
    ini.beginGroup(QStringLiteral("config"));
    s.m_host = readText(ini, "ip", s.m_host);
    s.m_apiPort = readPort(ini, "api_port", s.m_apiPort);
    s.m_plainPort = readPort(ini, "plain_port", s.m_plainPort);
    s.m_dataPort = readPort(ini, "data_port", s.m_dataPort);
    s.m_lanPort = readPort(ini, "lan_port", s.m_lanPort);
    // The constructor has already applied the override; skipping the file's value here keeps it
    // from being overwritten.
    if (qEnvironmentVariable(kBroadcastOverride).trimmed().isEmpty())
        s.m_lanBroadcast = readText(ini, "lan_broadcast", s.m_lanBroadcast);
    const QString caFile = readText(ini, "ca_file", QString());
    // A relative ca_file is resolved against the INI file's folder, not the working directory.
    if (!caFile.isEmpty())
        s.m_caFile = QFileInfo(iniPath).absoluteDir().absoluteFilePath(caFile);
    s.m_webHost = readText(ini, "web_host", s.m_webHost);
    s.m_downloadHost = readText(ini, "download_host", s.m_downloadHost);
    return s;
}

QString ClientSettings::programFolderFile()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/kelvoserver.ini");
}

QString ClientSettings::settingsFile()
{
    return settingsFileFor(QCoreApplication::applicationDirPath());
}

QString ClientSettings::settingsFileFor(const QString &programFolder)
{
    // Search order: a file beside the program, then kelvo/kelvoserver.ini in the generic config
    // locations, then the installed file. If none exists, the path beside the program is returned
    // anyway, and fromFile then yields the defaults.
    const QString beside = programFolder + QStringLiteral("/kelvoserver.ini");
    if (QFileInfo::exists(beside))
        return beside;
    // An installed program lives in a shared folder where no settings
    // belong; the user's or the machine's configuration names the service,
    // and the file installed with the program names the one chosen at
    // installation.
    const QString configured = QStandardPaths::locate(QStandardPaths::GenericConfigLocation,
                                                      QStringLiteral("kelvo/kelvoserver.ini"));
    if (!configured.isEmpty())
        return configured;
    // cleanPath folds away the "../": /usr/bin plus ../share/kelvo/kelvoserver.ini gives
    // /usr/share/kelvo/kelvoserver.ini.
    const QString installed = QDir::cleanPath(programFolder + QLatin1Char('/') + QStringLiteral(KELVO_INSTALLED_SETTINGS));
    return QFileInfo::exists(installed) ? installed : beside;
}

ClientSettings ClientSettings::current()
{
    QMutexLocker locker(&currentLock());
    // The file is loaded under the lock, so callers racing on first use read it only once; every
    // call returns a copy of the cached value.
    if (!currentSettings())
        currentSettings() = fromFile(settingsFile());
    return *currentSettings();
}

void ClientSettings::setCurrent(const ClientSettings &settings)
{
    QMutexLocker locker(&currentLock());
    // Replaces any cached settings; later current() calls return these without reading a file.
    currentSettings() = settings;
}

void ClientSettings::fillServerHost()
{
    // current() loads the settings file here if nothing has been loaded or set yet.
    serverHost = current().host();
}
