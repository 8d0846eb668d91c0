// Two kelvo-engine clients of one account on loopback: a tree of small
// files and one large file go from the first to the second through the
// service; rsync of the same tree over loopback is the baseline. Bounded
// by a file count and an overall time limit.

#include "SyncWorld.h"
#include "TestFiles.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <unistd.h>

namespace {

// The product's own delays: local quiet time, dispatch, server event quiet time.
constexpr const char *kProductDelays = "2000,500,2000";
constexpr int kFixedDelayMs = 500 + 2000 + 2000 + 2000;

void report(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

qint64 peakKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

int doneCount(EngineProcess &engine, const QString &prefix)
{
    QSet<QString> done;
    const QStringList lines = engine.lines();
    for (const QString &line : lines) {
        if (line.startsWith(QStringLiteral("done ") + prefix))
            done.insert(line);
    }
    return done.size();
}

// Waits until the engine has reported `wanted` distinct done paths below the prefix.
bool waitDone(EngineProcess &engine, const QString &prefix, int wanted, const QDeadlineTimer &deadline)
{
    while (doneCount(engine, prefix) < wanted) {
        if (deadline.hasExpired() || !engine.isRunning())
            return false;
        engine.poll(500);
    }
    return true;
}

double rsyncSeconds(const QString &source)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target"));
    QDir().mkpath(target);
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    QFile conf(dir.filePath(QStringLiteral("rsyncd.conf")));
    conf.open(QIODevice::WriteOnly);
    // The daemon would drop to "nobody" and find the target unwritable.
    conf.write(QStringLiteral("use chroot = no\nuid = %2\ngid = %3\n[bench]\npath = %1\nread only = no\n")
                   .arg(target)
                   .arg(::getuid())
                   .arg(::getgid())
                   .toUtf8());
    conf.close();
    QProcess daemon;
    daemon.start(QStringLiteral("rsync"), {QStringLiteral("--daemon"), QStringLiteral("--no-detach"),
                                           QStringLiteral("--address=127.0.0.1"), QStringLiteral("--port=%1").arg(port),
                                           QStringLiteral("--config=%1").arg(conf.fileName())});
    if (!daemon.waitForStarted(5000))
        return -1;
    QThread::msleep(500);
    QElapsedTimer timer;
    timer.start();
    QProcess client;
    client.start(QStringLiteral("rsync"), {QStringLiteral("-a"), source + QLatin1Char('/'),
                                           QStringLiteral("rsync://127.0.0.1:%1/bench/").arg(port)});
    const bool ok = client.waitForFinished(600000) && client.exitCode() == 0;
    const double seconds = timer.elapsed() / 1000.0;
    daemon.terminate();
    daemon.waitForFinished(5000);
    return ok ? seconds : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto option = [&args](const QString &name, int fallback) {
        const int at = args.indexOf(name);
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
    };
    const int files = option(QStringLiteral("--files"), 10000);
    const int bigMiB = option(QStringLiteral("--big-mib"), 1024);
    const QDeadlineTimer deadline(qint64(option(QStringLiteral("--time-limit"), 2400)) * 1000);
    qputenv("KELVO_LAN_BROADCAST", "127.255.255.255");

    SyncWorld world;
    if (!world.start({QStringLiteral("default_quota_bytes=107374182400")})) {
        report(QStringLiteral("error: the service did not start"));
        return 1;
    }
    EngineProcess first;
    EngineProcess second;
    first.setEnvironment(QStringLiteral("KELVO_ENGINE_TEST_DELAYS"), QString::fromLatin1(kProductDelays));
    second.setEnvironment(QStringLiteral("KELVO_ENGINE_TEST_DELAYS"), QString::fromLatin1(kProductDelays));
    if (!world.startEngine(first) || !world.startEngine(second) || !first.waitSettled(60000)
        || !second.waitSettled(60000)) {
        report(QStringLiteral("error: the engines did not start"));
        return 1;
    }

    // A tree of small files: 100 per folder, 100 bytes each.
    const int folders = (files + 99) / 100;
    for (int i = 0; i < files; ++i) {
        const QString path = first.folder() + QStringLiteral("/bench/d%1/f%2.txt").arg(i / 100).arg(i);
        TestFiles::write(path, QByteArray::number(i).rightJustified(100, '.'));
    }
    QElapsedTimer timer;
    timer.start();
    const bool uploaded = waitDone(first, QStringLiteral("/bench/"), files + folders, deadline);
    const double uploadSeconds = timer.elapsed() / 1000.0;
    const bool arrived = waitDone(second, QStringLiteral("/bench/"), files + folders, deadline);
    const double totalSeconds = timer.elapsed() / 1000.0;
    if (!uploaded || !arrived) {
        report(QStringLiteral("error: the small files did not arrive within the time limit"));
        return 1;
    }
    const double perFileMs = (totalSeconds * 1000.0 - kFixedDelayMs) / files;
    report(QStringLiteral("small files: %1 files in %2 folders").arg(files).arg(folders));
    report(QStringLiteral("  uploaded by the first client: %1 s").arg(uploadSeconds, 0, 'f', 1));
    report(QStringLiteral("  arrived at the second client: %1 s").arg(totalSeconds, 0, 'f', 1));
    report(QStringLiteral("  per file beyond the fixed delays (%1 ms): %2 ms").arg(kFixedDelayMs).arg(perFileMs, 0, 'f', 2));
    const double rsync = rsyncSeconds(first.folder() + QStringLiteral("/bench"));
    report(QStringLiteral("  rsync of the same tree over loopback: %1 s").arg(rsync, 0, 'f', 1));

    if (bigMiB > 0) {
        const QString big = first.folder() + QStringLiteral("/big.bin");
        QFile file(big);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((i * 131) ^ (i >> 9));
        for (int i = 0; i < bigMiB; ++i) {
            block[0] = char(i);
            file.write(block);
        }
        file.close();
        first.waitSettled(1000);
        QElapsedTimer bigTimer;
        bigTimer.start();
        const bool bigUp = first.waitForLines({QStringLiteral("done /big.bin")}, int(qMax<qint64>(1, deadline.remainingTime())));
        const double bigUpSeconds = bigTimer.elapsed() / 1000.0;
        const bool bigDown = bigUp && second.waitForLines({QStringLiteral("done /big.bin")}, int(qMax<qint64>(1, deadline.remainingTime())));
        const double bigSeconds = bigTimer.elapsed() / 1000.0;
        if (!bigDown) {
            report(QStringLiteral("error: the large file did not arrive within the time limit"));
        } else {
            report(QStringLiteral("large file: %1 MiB").arg(bigMiB));
            report(QStringLiteral("  uploaded: %1 s, arrived at the second client: %2 s (%3 MiB/s end to end)")
                       .arg(bigUpSeconds, 0, 'f', 1)
                       .arg(bigSeconds, 0, 'f', 1)
                       .arg(bigMiB / bigSeconds, 0, 'f', 1));
        }
    }
    report(QStringLiteral("peak memory: first client %1 MiB, second client %2 MiB")
               .arg(peakKiB(first.processId()) / 1024.0, 0, 'f', 1)
               .arg(peakKiB(second.processId()) / 1024.0, 0, 'f', 1));
    first.stop();
    second.stop();
    return 0;
}
