// Two kelvo-engine clients of one account on loopback: a tree of small
// files and one large file go from the first to the second through the
// service, each time split into the waits the product's timers and hash
// questions fix and the rest; rsync to a daemon on loopback (with and
// without --fsync) and socat with a sync are the baselines, in the same
// run. Bounded by a file count and an overall time limit.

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
#include <QTime>

#include <cstdio>
#include <unistd.h>

namespace {

// The product's own delays: local quiet time, dispatch, server event quiet time.
constexpr const char *kProductDelays = "2000,500,2000";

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

// One rsync daemon on loopback, its module a fresh folder per run.
class RsyncDaemon
{
public:
    bool start()
    {
        if (!m_dir.isValid())
            return false;
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
        probe.close();
        QFile conf(m_dir.filePath(QStringLiteral("rsyncd.conf")));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        // The daemon would drop to "nobody" and find the target unwritable.
        conf.write(QStringLiteral("use chroot = no\nuid = %2\ngid = %3\n[bench]\npath = %1\nread only = no\n")
                       .arg(m_dir.filePath(QStringLiteral("target")))
                       .arg(::getuid())
                       .arg(::getgid())
                       .toUtf8());
        conf.close();
        QDir().mkpath(m_dir.filePath(QStringLiteral("target")));
        m_daemon.start(QStringLiteral("rsync"), {QStringLiteral("--daemon"), QStringLiteral("--no-detach"),
                                                 QStringLiteral("--address=127.0.0.1"), QStringLiteral("--port=%1").arg(m_port),
                                                 QStringLiteral("--config=%1").arg(conf.fileName())});
        if (!m_daemon.waitForStarted(5000))
            return false;
        QThread::msleep(500);
        return true;
    }
    ~RsyncDaemon()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }

    // Seconds for `rsync -a [extra] source/ module/NAME/`, or -1.
    double copy(const QString &source, const QString &name, const QStringList &extra)
    {
        QProcess client;
        QStringList arguments = {QStringLiteral("-a")};
        arguments << extra << source
                  << QStringLiteral("rsync://127.0.0.1:%1/bench/%2").arg(m_port).arg(name);
        QElapsedTimer timer;
        timer.start();
        client.start(QStringLiteral("rsync"), arguments);
        const bool ok = client.waitForFinished(600000) && client.exitCode() == 0;
        return ok ? timer.elapsed() / 1000.0 : -1;
    }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    quint16 m_port = 0;
};

// socat from the file to a listener on loopback that writes it, then a sync of the written file.
double socatWithSync(const QString &source)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("copy"));
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    QProcess receiver;
    receiver.start(QStringLiteral("socat"), {QStringLiteral("-u"), QStringLiteral("-b"), QStringLiteral("1048576"),
                                             QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port),
                                             QStringLiteral("CREATE:%1").arg(target)});
    if (!receiver.waitForStarted(5000))
        return -1;
    QThread::msleep(300);
    QElapsedTimer timer;
    timer.start();
    QProcess sender;
    sender.start(QStringLiteral("socat"), {QStringLiteral("-u"), QStringLiteral("-b"), QStringLiteral("1048576"),
                                           QStringLiteral("OPEN:%1").arg(source),
                                           QStringLiteral("TCP:127.0.0.1:%1").arg(port)});
    bool ok = sender.waitForFinished(600000) && sender.exitCode() == 0 && receiver.waitForFinished(600000);
    QProcess sync;
    sync.start(QStringLiteral("sync"), {target});
    ok = sync.waitForFinished(600000) && sync.exitCode() == 0 && ok;
    return ok ? timer.elapsed() / 1000.0 : -1;
}

// The waits the product's timers and its hash questions fix, in seconds, for `contents` downloads
// of new contents after one batch of local changes.
struct FixedWaits
{
    double localQuiet = 0.5;    // the last local change's quiet time
    double dispatch = 2.0;      // the first client's dispatch timer
    double eventQuiet = 2.0;    // the server event's quiet time on the second client
    double questions = 0;       // 50 hash questions every 2 s, each download 3 s after its question
    explicit FixedWaits(int contents) : questions(2.0 * ((contents - 1) / 50) + 3.0) {}
    double upload() const { return localQuiet + dispatch; }
    double total() const { return localQuiet + dispatch + eventQuiet + questions; }
};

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
    // Only the first client's upload phase and its memory, for trees too large to wait for the second.
    const bool uploadOnly = args.contains(QStringLiteral("--upload-only"));
    // Then the first client once more on the synchronised tree: its start-up load and scan of every row.
    const bool restart = args.contains(QStringLiteral("--restart"));
    // Each engine's diagnostics, stamped with the time of day like the service's log, go to PREFIX.first.log and PREFIX.second.log.
    const int diagnosticsAt = args.indexOf(QStringLiteral("--diagnostics"));
    const QString diagnostics = diagnosticsAt >= 0 && diagnosticsAt + 1 < args.size() ? args.at(diagnosticsAt + 1) : QString();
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
    // A profiler preloaded into the first client alone, e.g. --engine-env LD_PRELOAD=... (repeatable).
    for (int at = args.indexOf(QStringLiteral("--engine-env")); at >= 0 && at + 1 < args.size();
         at = args.indexOf(QStringLiteral("--engine-env"), at + 2)) {
        const QString setting = args.at(at + 1);
        const int equals = setting.indexOf(QLatin1Char('='));
        if (equals > 0)
            first.setEnvironment(setting.left(equals), setting.mid(equals + 1));
    }
    second.setEnvironment(QStringLiteral("KELVO_ENGINE_TEST_DELAYS"), QString::fromLatin1(kProductDelays));
    if (!diagnostics.isEmpty()) {
        const QString pattern = QStringLiteral("%{time hh:mm:ss.zzz} %{message}");
        first.setEnvironment(QStringLiteral("QT_MESSAGE_PATTERN"), pattern);
        second.setEnvironment(QStringLiteral("QT_MESSAGE_PATTERN"), pattern);
    }
    if (!world.startEngine(first) || (!uploadOnly && !world.startEngine(second)) || !first.waitSettled(60000)
        || (!uploadOnly && !second.waitSettled(60000))) {
        report(QStringLiteral("error: the engines did not start"));
        return 1;
    }

    RsyncDaemon daemon;
    if (!daemon.start()) {
        report(QStringLiteral("error: the rsync daemon did not start"));
        return 1;
    }
    // --files 0 sends the large file alone.
    if (files > 0) {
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
        const bool arrived = uploadOnly || waitDone(second, QStringLiteral("/bench/"), files + folders, deadline);
        const double totalSeconds = timer.elapsed() / 1000.0;
        if (!uploaded || !arrived) {
            report(QStringLiteral("error: the small files did not arrive within the time limit (%1 and %2 of %3 done); "
                                  "peak memory so far: first client %4 MiB")
                       .arg(doneCount(first, QStringLiteral("/bench/")))
                       .arg(uploadOnly ? 0 : doneCount(second, QStringLiteral("/bench/")))
                       .arg(files + folders)
                       .arg(peakKiB(first.processId()) / 1024.0, 0, 'f', 1));
            return 1;
        }
        const FixedWaits small(files);
        report(QStringLiteral("small files: %1 files of 100 bytes in %2 folders").arg(files).arg(folders));
        report(QStringLiteral("  upload phase of the first client: %1 s, of it fixed waits %2 s (quiet %3 s, dispatch %4 s); "
                              "%5 ms per file beyond them")
                   .arg(uploadSeconds, 0, 'f', 2)
                   .arg(small.upload(), 0, 'f', 1)
                   .arg(small.localQuiet, 0, 'f', 1)
                   .arg(small.dispatch, 0, 'f', 1)
                   .arg((uploadSeconds - small.upload()) * 1000.0 / files, 0, 'f', 2));
        if (!uploadOnly) {
            report(QStringLiteral("  arrived at the second client: %1 s, of it fixed waits %2 s (quiet %3 s, dispatch %4 s, "
                                  "event quiet %5 s, hash questions %6 s); the rest %7 s, %8 ms per file")
                       .arg(totalSeconds, 0, 'f', 1)
                       .arg(small.total(), 0, 'f', 1)
                       .arg(small.localQuiet, 0, 'f', 1)
                       .arg(small.dispatch, 0, 'f', 1)
                       .arg(small.eventQuiet, 0, 'f', 1)
                       .arg(small.questions, 0, 'f', 1)
                       .arg(totalSeconds - small.total(), 0, 'f', 1)
                       .arg((totalSeconds - small.total()) * 1000.0 / files, 0, 'f', 2));
        }
        const QString tree = first.folder() + QStringLiteral("/bench/");
        const double rsyncDurable = daemon.copy(tree, QStringLiteral("durable/"), {QStringLiteral("--fsync")});
        const double rsyncPlain = daemon.copy(tree, QStringLiteral("plain/"), {});
        report(QStringLiteral("  rsync -a --fsync of the tree to a daemon on loopback: %1 s; plain rsync -a: %2 s")
                   .arg(rsyncDurable, 0, 'f', 2)
                   .arg(rsyncPlain, 0, 'f', 2));
        report(QStringLiteral("  upload phase beyond its fixed waits / rsync -a --fsync: %1")
                   .arg((uploadSeconds - small.upload()) / rsyncDurable, 0, 'f', 2));
    }

    if (bigMiB > 0 && !uploadOnly) {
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
        if (!diagnostics.isEmpty())
            report(QStringLiteral("  last write of the large file at %1").arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"))));
        // From the last write on, as the local quiet time counts.
        QElapsedTimer bigTimer;
        bigTimer.start();
        const bool bigUp = first.waitForLines({QStringLiteral("done /big.bin")}, int(qMax<qint64>(1, deadline.remainingTime())));
        const double bigUpSeconds = bigTimer.elapsed() / 1000.0;
        const bool bigDown = bigUp && second.waitForLines({QStringLiteral("done /big.bin")}, int(qMax<qint64>(1, deadline.remainingTime())));
        const double bigSeconds = bigTimer.elapsed() / 1000.0;
        if (!bigDown) {
            report(QStringLiteral("error: the large file did not arrive within the time limit"));
        } else {
            const FixedWaits one(1);
            const double beyond = bigSeconds - one.total();
            const double rsyncBig = daemon.copy(big, QStringLiteral("big-durable.bin"), {QStringLiteral("--fsync")});
            const double rsyncBigPlain = daemon.copy(big, QStringLiteral("big-plain.bin"), {});
            const double socat = socatWithSync(big);
            report(QStringLiteral("large file: %1 MiB").arg(bigMiB));
            report(QStringLiteral("  uploaded: %1 s, arrived at the second client: %2 s, of it fixed waits %3 s "
                                  "(quiet, dispatch, event quiet, one hash question); the rest %4 s")
                       .arg(bigUpSeconds, 0, 'f', 1)
                       .arg(bigSeconds, 0, 'f', 1)
                       .arg(one.total(), 0, 'f', 1)
                       .arg(beyond, 0, 'f', 2));
            report(QStringLiteral("  rsync -a --fsync of the file: %1 s, plain rsync -a: %2 s, socat + sync: %3 s; "
                                  "the rest / rsync --fsync: %4")
                       .arg(rsyncBig, 0, 'f', 2)
                       .arg(rsyncBigPlain, 0, 'f', 2)
                       .arg(socat, 0, 'f', 2)
                       .arg(beyond / rsyncBig, 0, 'f', 2));
        }
    }
    report(QStringLiteral("peak memory: first client %1 MiB, second client %2 MiB")
               .arg(peakKiB(first.processId()) / 1024.0, 0, 'f', 1)
               .arg(uploadOnly ? 0.0 : peakKiB(second.processId()) / 1024.0, 0, 'f', 1));
    if (!diagnostics.isEmpty()) {
        const auto save = [](const QString &path, const QString &text) {
            QFile out(path);
            if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                out.write(text.toUtf8());
        };
        save(diagnostics + QStringLiteral(".first.log"), first.diagnostics());
        save(diagnostics + QStringLiteral(".second.log"), second.diagnostics());
        save(diagnostics + QStringLiteral(".server.log"), QString::fromUtf8(world.server().log()));
    }
    first.stop();
    if (!uploadOnly)
        second.stop();
    if (restart) {
        QElapsedTimer restartTimer;
        restartTimer.start();
        if (!world.startEngine(first) || !first.waitSettled(int(qMax<qint64>(1, deadline.remainingTime())))) {
            report(QStringLiteral("error: the first client did not settle again within the time limit"));
            return 1;
        }
        report(QStringLiteral("restart of the first client on %1 synchronised files and folders: settled in %2 s, "
                              "peak memory %3 MiB")
                   .arg(files + (files + 99) / 100)
                   .arg(restartTimer.elapsed() / 1000.0, 0, 'f', 1)
                   .arg(peakKiB(first.processId()) / 1024.0, 0, 'f', 1));
        first.stop();
    }
    return 0;
}
