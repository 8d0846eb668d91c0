#pragma once

#include "DataServerSettings.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Every port, limit and text of the service, with the defaults a client
// expects when nothing is configured. Read once at start from an INI file.
struct ServerSettings
{
    QHostAddress listenAddress = QHostAddress::LocalHost;
    quint16 apiPort = 8443;
    bool plainEnabled = false;
    quint16 plainPort = 10086;
    bool webEnabled = true;
    quint16 webPort = 8080;

    // The client's packed version 0.1.1.0.
    qint32 currentVersion = 65792;
    qint32 minimalVersion = 65792;

    qint64 defaultQuotaBytes = 10LL * 1024 * 1024 * 1024;
    int maxFrameBytes = 1024 * 1024;
    qint64 maxWriteBufferBytes = 64LL * 1024 * 1024;
    int maxConnections = 1000;
    // One address may hold this many API connections, handshakes included,
    // so a single peer cannot take every slot.
    int maxConnectionsPerAddress = 64;
    // TLS handshakes in progress at once, and per address; more wait their turn.
    int maxHandshakes = 256;
    int maxHandshakesPerAddress = 16;
    // Unauthenticated pings are echoed only up to this many message bytes.
    int maxAnonymousPingBytes = 1024;
    // Failed logins for one name or one address wait a growing delay, capped
    // so that the real user is never kept out for longer than this.
    int loginBackoffStartMs = 250;
    int loginBackoffMaxMs = 60000;
    int maxItemsPerRequest = 1000;
    // Threads that run the API's requests; a connection uses one at a time.
    int workerThreads = 16;
    // Longer than the client's 15 s heartbeat, so a live client is never cut.
    int idleTimeoutMs = 120000;
    int handshakeTimeoutMs = 10000;
    int frameTimeoutMs = 30000;
    int webRequestTimeoutMs = 10000;
    int webMaxConnections = 100;
    int webMaxConnectionsPerAddress = 16;
    // PBKDF2 work factor for new password hashes.
    int passwordIterations = 200000;

    // The data port's own limits; it listens on the same address.
    DataServerSettings data;

    // Base of every address handed to clients (public links, account page).
    QString webUrl;
    QString releaseNotesFile;
    QString setupFile;

    // Reads `file` (group "server"); keys absent from it keep the defaults.
    // Returns false with `error` set when a value is unusable; unknown keys
    // and a missing group are reported in `warnings`.
    bool load(const QString &file, QString *error, QStringList *warnings = nullptr);
    // true/false, yes/no, on/off, 1/0 in any letter case; false for anything else.
    static bool parseBool(const QString &text, bool *value);
    // The web base address, derived from the web port when not configured.
    QString effectiveWebUrl() const;
};
