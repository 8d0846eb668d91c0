#include "Sync.h"

#include "ContentHash.h"
#include "RegularFile.h"
#include "WireText.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QtEndian>

void Sync::sleep(int milliseconds)
{
    QThread::msleep(ulong(qMax(0, milliseconds)));
}

void Sync::paceSlice(const QElapsedTimer &clock, qint64 bytes, qint64 limit, int stepMs,
                     const std::atomic<bool> &stop)
{
    // Microseconds, and steps that end at the due time: whole 50 ms steps would cap every limit at 100 KB/s.
    const qint64 dueMicros = bytes * 1000000 / qMax<qint64>(1, limit);
    const qint64 stepMicros = qint64(stepMs) * 1000;
    for (qint64 left = dueMicros - clock.nsecsElapsed() / 1000; left > 0 && !stop.load();
         left = dueMicros - clock.nsecsElapsed() / 1000) {
        // The last stretch is watched on the clock instead of slept: on a busy machine a sleep wakes late,
        // and at 1 MB/s, where a slice is due after 5 ms, every late wake-up is a visible part of the rate.
        if (left > kWatchedMicros)
            QThread::usleep(ulong(qMin(left - kWatchedMicros, stepMicros)));
    }
}

void Sync::append(QByteArray &bytes, const QString &text)
{
    const std::string encoded = WireText::toGbk(text);
    bytes.append(encoded.data(), qsizetype(encoded.size()));
}

void Sync::appendInt64(QByteArray &bytes, qint64 value)
{
    char raw[8];
    qToBigEndian<qint64>(value, raw);
    bytes.append(raw, 8);
}

qint64 Sync::readInt64(const char *bytes)
{
    return qFromBigEndian<qint64>(bytes);
}

QString Sync::fileSha1(const QString &absolutePath, const std::atomic<bool> *stop)
{
    QFile file;
    if (!RegularFile::openForReading(file, absolutePath))
        return {};
    ContentHash hash;
    char buffer[kHashReadBytes];
    for (;;) {
        const qint64 got = file.read(buffer, kHashReadBytes);
        if (got < 0 || (stop && stop->load()))
            return {};
        if (got == 0)
            break;
        hash.addData(buffer, got);
    }
    return hash.hex();
}
