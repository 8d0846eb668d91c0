/*
 * Loads the [server] group of an INI file into the ServerSettings fields, where each key is
 * optional and an absent key leaves its field at its prior value. A local Reader marks every key
 * it is asked about as known, so once all reads are done the group's remaining keys can be listed
 * as unknown. load runs the numeric and flag reads as one short-circuit chain that stops at the
 * first bad value with its message in `error`, then reads the strings, applies a cross-field
 * limit, and finally turns unknown keys, foreign groups and keys outside any group into warnings.
 */
#include "ServerSettings.h"

#include <QFileInfo>
#include <QSet>
#include <QSettings>

#include <limits>

namespace {

// Reads the keys of the [server] group and remembers which it knows, so the
// rest can be reported as unknown.
class Reader
{
public:
    // `error` is written only when a read fails; `file` appears only in the flag message.
    Reader(QSettings &ini, const QString &file, QString *error) : m_ini(ini), m_file(file), m_error(error) {}

    bool has(const char *key)
    {
        // The key is marked known before the lookup, so a recognised key counts as known whether
        // or not the file sets it.
        m_known.insert(QLatin1String(key));
        return m_ini.contains(QLatin1String(key));
    }
    QString text(const char *key) { return m_ini.value(QLatin1String(key)).toString(); }

    bool port(const char *key, quint16 *port)
    {
        if (!has(key))
            return true;
        bool ok = false;
        // toUInt rejects signs and non-digits; 0 passes, and 65536 fails the range check.
        const uint value = text(key).toUInt(&ok);
        if (!ok || value > 65535)
            return fail(QStringLiteral("invalid port for %1").arg(QLatin1String(key)));
        *port = quint16(value);
        return true;
    }

    template <typename T>
    bool number(const char *key, T *number, T minimum)
    {
        if (!has(key))
            return true;
        bool ok = false;
        const qlonglong value = text(key).toLongLong(&ok);
        // Bounds are compared as qlonglong, so for an int field "0" fails a minimum of 1 and
        // "3000000000" fails the upper bound instead of wrapping when cast to T.
        if (!ok || value < qlonglong(minimum) || value > qlonglong(std::numeric_limits<T>::max()))
            return fail(QStringLiteral("invalid value for %1").arg(QLatin1String(key)));
        *number = T(value);
        return true;
    }

    bool flag(const char *key, bool *flag)
    {
        if (!has(key))
            return true;
        if (!ServerSettings::parseBool(text(key), flag))
            return fail(QStringLiteral("invalid value for %1 in %2 (use true/false, yes/no, on/off or 1/0)")
                            .arg(QLatin1String(key), m_file));
        return true;
    }

    void string(const char *key, QString *value)
    {
        // An absent key leaves the value alone, while a present empty key overwrites it with an
        // empty string.
        if (has(key))
            *value = text(key);
    }

    QStringList unknownKeys() const
    {
        QStringList unknown;
        // childKeys answers for the current group, which is [server] while load reads.
        for (const QString &key : m_ini.childKeys()) {
            if (!m_known.contains(key))
                unknown.append(key);
        }
        return unknown;
    }

private:
    bool fail(const QString &message)
    {
        *m_error = message;
        return false;
    }

    QSettings &m_ini;
    const QString m_file;
    QString *m_error;
    QSet<QString> m_known;
};

} // namespace

bool ServerSettings::parseBool(const QString &text, bool *value)
{
    // Case and surrounding spaces are ignored, so " Yes " gives true; any other word returns false
    // and leaves `value` unchanged.
    const QString word = text.trimmed().toLower();
    if (word == QLatin1String("true") || word == QLatin1String("yes") || word == QLatin1String("on")
        || word == QLatin1String("1")) {
        *value = true;
        return true;
    }
    if (word == QLatin1String("false") || word == QLatin1String("no") || word == QLatin1String("off")
        || word == QLatin1String("0")) {
        *value = false;
        return true;
    }
    return false;
}

bool ServerSettings::load(const QString &file, QString *error, QStringList *warnings)
{
    // Checked first so that an unreadable file becomes an error rather than an empty
    // configuration.
    if (!QFileInfo(file).isReadable()) {
        *error = QStringLiteral("cannot read configuration file %1").arg(file);
        return false;
    }
    QSettings ini(file, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        *error = QStringLiteral("malformed configuration file %1").arg(file);
        return false;
    }
    // Tested before beginGroup, since inside the group childGroups would list subgroups of
    // [server] instead.
    const bool hasGroup = ini.childGroups().contains(QStringLiteral("server"));
    ini.beginGroup(QStringLiteral("server"));
    Reader read(ini, file, error);
    if (read.has("listen")) {
        const QHostAddress address(read.text("listen"));
        // QHostAddress is null when the text does not parse as an address.
        if (address.isNull()) {
            *error = QStringLiteral("invalid listen address");
            return false;
        }
        listenAddress = address;
    }
    // Each read returns true for an absent key; on the first failure the chain stops, leaving
    // earlier fields already set and later ones untouched. The version minimums are the qint32
    // minimum, so any value that fits is accepted.
    const bool ok = read.port("api_port", &apiPort)
        && read.flag("plain_enabled", &plainEnabled)
        && read.port("plain_port", &plainPort)
        && read.port("data_port", &data.port)
        && read.number("data_max_connections", &data.maxConnections, 1)
        && read.number("data_max_connections_per_address", &data.maxConnectionsPerAddress, 1)
        && read.number("data_idle_timeout_ms", &data.idleTimeoutMs, 100)
        && read.number("data_request_timeout_ms", &data.requestTimeoutMs, 100)
        && read.number("data_max_content_bytes", &data.maxContentSize, qint64(0))
        && read.number("data_partial_max_age_seconds", &data.partialMaxAgeSeconds, qint64(1))
        && read.number("data_unlisted_grace_seconds", &data.unlistedGraceSeconds, qint64(0))
        && read.number("data_cleanup_interval_ms", &data.cleanupIntervalMs, 100)
        && read.flag("web_enabled", &webEnabled)
        && read.port("web_port", &webPort)
        && read.number("current_version", &currentVersion, std::numeric_limits<qint32>::min())
        && read.number("minimal_version", &minimalVersion, std::numeric_limits<qint32>::min())
        && read.number("default_quota_bytes", &defaultQuotaBytes, qint64(0))
        && read.number("max_frame_bytes", &maxFrameBytes, 64)
        && read.number("max_write_buffer_bytes", &maxWriteBufferBytes, qint64(4096))
        && read.number("max_connections", &maxConnections, 1)
        && read.number("max_connections_per_address", &maxConnectionsPerAddress, 1)
        && read.number("max_handshakes", &maxHandshakes, 1)
        && read.number("max_handshakes_per_address", &maxHandshakesPerAddress, 1)
        && read.number("max_anonymous_ping_bytes", &maxAnonymousPingBytes, 0)
        && read.number("login_backoff_start_ms", &loginBackoffStartMs, 0)
        && read.number("login_backoff_max_ms", &loginBackoffMaxMs, 0)
        && read.number("max_items_per_request", &maxItemsPerRequest, 1)
        && read.number("worker_threads", &workerThreads, 1)
        && read.number("idle_timeout_ms", &idleTimeoutMs, 100)
        && read.number("handshake_timeout_ms", &handshakeTimeoutMs, 100)
        && read.number("frame_timeout_ms", &frameTimeoutMs, 100)
        && read.number("web_request_timeout_ms", &webRequestTimeoutMs, 100)
        && read.number("web_max_connections", &webMaxConnections, 1)
        && read.number("web_max_connections_per_address", &webMaxConnectionsPerAddress, 1)
        && read.number("password_iterations", &passwordIterations, 1000);
    // The failing read has already put its message in `error`.
    if (!ok)
        return false;
    // The strings are read only after every number passed, so a failed load does not change them.
    read.string("web_url", &webUrl);
    read.string("release_notes_file", &releaseNotesFile);
    read.string("setup_file", &setupFile);
    // Checked after the reads, so the limit also applies when the field keeps its default.
    if (loginBackoffMaxMs > 60000) {
        *error = QStringLiteral("login_backoff_max_ms above 60000 in %1 would keep the real user out too long").arg(file);
        return false;
    }
    if (warnings) {
        if (!hasGroup)
            warnings->append(QStringLiteral("%1 has no [server] group; every setting keeps its default").arg(file));
        const QStringList unknown = read.unknownKeys();
        if (!unknown.isEmpty())
            warnings->append(QStringLiteral("unknown setting(s) in %1 ignored: %2").arg(file, unknown.join(QStringLiteral(", "))));
        // Leaving [server] makes childGroups and childKeys below answer for the top level.
        ini.endGroup();
        for (const QString &group : ini.childGroups()) {
            if (group != QLatin1String("server"))
                warnings->append(QStringLiteral("group [%1] in %2 ignored").arg(group, file));
        }
        // Keys before any group header land in [General].
        for (const QString &key : ini.childKeys())
            warnings->append(QStringLiteral("setting %1 outside the [server] group in %2 ignored").arg(key, file));
    }
    return true;
}

QString ServerSettings::effectiveWebUrl() const
{
    if (!webUrl.isEmpty())
        return webUrl.endsWith(QLatin1Char('/')) ? webUrl.chopped(1) : webUrl;
    return QStringLiteral("http://127.0.0.1:%1").arg(webPort);
}
