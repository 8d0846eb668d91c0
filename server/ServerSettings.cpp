#include "ServerSettings.h"

#include <QFileInfo>
#include <QSettings>

#include <limits>

namespace {

bool readPort(const QSettings &ini, const char *key, quint16 *port, QString *error)
{
    if (!ini.contains(QLatin1String(key)))
        return true;
    bool ok = false;
    const uint value = ini.value(QLatin1String(key)).toString().toUInt(&ok);
    if (!ok || value > 65535) {
        *error = QStringLiteral("invalid port for %1").arg(QLatin1String(key));
        return false;
    }
    *port = quint16(value);
    return true;
}

template <typename T>
bool readNumber(const QSettings &ini, const char *key, T *number, T minimum, QString *error)
{
    if (!ini.contains(QLatin1String(key)))
        return true;
    bool ok = false;
    const qlonglong value = ini.value(QLatin1String(key)).toString().toLongLong(&ok);
    if (!ok || value < qlonglong(minimum) || value > qlonglong(std::numeric_limits<T>::max())) {
        *error = QStringLiteral("invalid value for %1").arg(QLatin1String(key));
        return false;
    }
    *number = T(value);
    return true;
}

bool readBool(const QSettings &ini, const char *key, bool *flag)
{
    if (ini.contains(QLatin1String(key)))
        *flag = ini.value(QLatin1String(key)).toBool();
    return true;
}

} // namespace

bool ServerSettings::load(const QString &file, QString *error)
{
    if (!QFileInfo(file).isReadable()) {
        *error = QStringLiteral("cannot read configuration file %1").arg(file);
        return false;
    }
    QSettings ini(file, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        *error = QStringLiteral("malformed configuration file %1").arg(file);
        return false;
    }
    ini.beginGroup(QStringLiteral("server"));
    if (ini.contains(QStringLiteral("listen"))) {
        const QHostAddress address(ini.value(QStringLiteral("listen")).toString());
        if (address.isNull()) {
            *error = QStringLiteral("invalid listen address");
            return false;
        }
        listenAddress = address;
    }
    return readPort(ini, "api_port", &apiPort, error)
        && readBool(ini, "plain_enabled", &plainEnabled)
        && readPort(ini, "plain_port", &plainPort, error)
        && readPort(ini, "data_port", &data.port, error)
        && readNumber(ini, "data_max_connections", &data.maxConnections, 1, error)
        && readNumber(ini, "data_idle_timeout_ms", &data.idleTimeoutMs, 100, error)
        && readNumber(ini, "data_request_timeout_ms", &data.requestTimeoutMs, 100, error)
        && readNumber(ini, "data_max_content_bytes", &data.maxContentSize, qint64(0), error)
        && readNumber(ini, "data_partial_max_age_seconds", &data.partialMaxAgeSeconds, qint64(1), error)
        && readNumber(ini, "data_cleanup_interval_ms", &data.cleanupIntervalMs, 1000, error)
        && readBool(ini, "web_enabled", &webEnabled)
        && readPort(ini, "web_port", &webPort, error)
        && readNumber(ini, "current_version", &currentVersion, std::numeric_limits<qint32>::min(), error)
        && readNumber(ini, "minimal_version", &minimalVersion, std::numeric_limits<qint32>::min(), error)
        && readNumber(ini, "default_quota_bytes", &defaultQuotaBytes, qint64(0), error)
        && readNumber(ini, "max_frame_bytes", &maxFrameBytes, 64, error)
        && readNumber(ini, "max_write_buffer_bytes", &maxWriteBufferBytes, qint64(4096), error)
        && readNumber(ini, "max_connections", &maxConnections, 1, error)
        && readNumber(ini, "max_items_per_request", &maxItemsPerRequest, 1, error)
        && readNumber(ini, "idle_timeout_ms", &idleTimeoutMs, 100, error)
        && readNumber(ini, "handshake_timeout_ms", &handshakeTimeoutMs, 100, error)
        && readNumber(ini, "frame_timeout_ms", &frameTimeoutMs, 100, error)
        && readNumber(ini, "web_request_timeout_ms", &webRequestTimeoutMs, 100, error)
        && readNumber(ini, "web_max_connections", &webMaxConnections, 1, error)
        && readNumber(ini, "password_iterations", &passwordIterations, 1000, error)
        && [&] {
               webUrl = ini.value(QStringLiteral("web_url"), webUrl).toString();
               releaseNotesFile = ini.value(QStringLiteral("release_notes_file"), releaseNotesFile).toString();
               setupFile = ini.value(QStringLiteral("setup_file"), setupFile).toString();
               return true;
           }();
}

QString ServerSettings::effectiveWebUrl() const
{
    if (!webUrl.isEmpty())
        return webUrl.endsWith(QLatin1Char('/')) ? webUrl.chopped(1) : webUrl;
    return QStringLiteral("http://127.0.0.1:%1").arg(webPort);
}
