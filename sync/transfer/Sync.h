#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>

class QElapsedTimer;

// Small helpers of the transfers: a blocking sleep, the text fields of the
// data-port and LAN frames, and the SHA-1 of a file.
class Sync : public QObject
{
    Q_OBJECT

public:
    static constexpr int kHashReadBytes = 10000;
    // How much of a slice's due time paceSlice waits out on the clock rather than asleep.
    static constexpr qint64 kWatchedMicros = 300;

    static void sleep(int milliseconds);
    // After a slice of `bytes` started at `clock`, sleeps in steps of at most stepMs until the
    // slice has taken bytes ÷ limit seconds or a stop is requested.
    static void paceSlice(const QElapsedTimer &clock, qint64 bytes, qint64 limit, int stepMs,
                          const std::atomic<bool> &stop);
    // The text's bytes in the wire encoding of these fields, nothing around them.
    static void append(QByteArray &bytes, const QString &text);
    // 40 lower-case hexadecimal characters, or empty when the file cannot be read or a stop
    // (when given) is seen after a read.
    static QString fileSha1(const QString &absolutePath, const std::atomic<bool> *stop = nullptr);

    // 8-byte big-endian signed integers, as every frame of the data port and the LAN carries them.
    static void appendInt64(QByteArray &bytes, qint64 value);
    static qint64 readInt64(const char *bytes);

    Sync() = delete;
};
