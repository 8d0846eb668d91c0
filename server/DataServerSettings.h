#pragma once

#include <QHostAddress>
#include <QtGlobal>

// How the data port listens and what it tolerates from one connection.
struct DataServerSettings
{
    static constexpr quint16 kDefaultPort = 10087;
    static constexpr int kDefaultMaxConnections = 256;
    static constexpr int kDefaultMaxConnectionsPerAddress = 32;
    // Stored contents no longer named by any item go after this long, so an
    // upload whose file operation is still on its way keeps its content.
    static constexpr qint64 kDefaultUnlistedGraceSeconds = 24 * 3600;
    // Longer than the client's own 30000 ms wait for a slice to leave its
    // socket, so a throttled client is not cut off by the server first.
    static constexpr int kDefaultIdleTimeoutMs = 120000;
    static constexpr int kDefaultRequestTimeoutMs = 30000;
    static constexpr qint64 kDefaultMaxContentSize = qint64(64) << 30;
    static constexpr qint64 kDefaultPartialMaxAgeSeconds = 7 * 24 * 3600;
    static constexpr int kDefaultCleanupIntervalMs = 3600 * 1000;

    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = kDefaultPort; // 0 picks a free port
    int maxConnections = kDefaultMaxConnections;
    int maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
    qint64 unlistedGraceSeconds = kDefaultUnlistedGraceSeconds;
    // No byte in either direction for this long ends the connection.
    int idleTimeoutMs = kDefaultIdleTimeoutMs;
    // The whole request frame must arrive within this time.
    int requestTimeoutMs = kDefaultRequestTimeoutMs;
    qint64 maxContentSize = kDefaultMaxContentSize;
    qint64 partialMaxAgeSeconds = kDefaultPartialMaxAgeSeconds;
    int cleanupIntervalMs = kDefaultCleanupIntervalMs;
};
