// The client's uploader and downloader on loopback against the service's
// data port, and a LAN transfer between two clients, each end in a process
// of its own so that each end's peak memory is its own. run-transfer-bench.sh
// drives the roles and the baselines.

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSettings>
#include <QThread>

#include <cstdio>
#include <unistd.h>

#include "ClientSettings.h"
#include "ContentStore.h"
#include "DataServer.h"
#include "FilesAccess.h"
#include "LanSyncer.h"
#include "LanTcpServer.h"
#include "Sync.h"
#include "SyncDownloader.h"
#include "SyncPaths.h"
#include "SyncUploader.h"
#include "TransferAuthority.h"

namespace {

// OneAccount maps the single valid credential pair to this account; the token and the secret each
// repeat one letter at the length TransferAuthority declares.
constexpr qint64 kAccount = 1;
const QByteArray kToken(TransferAuthority::kTokenLength, 't');
const QByteArray kSecret(TransferAuthority::kSecretLength, 's');

// Authority used by the data server in this benchmark: it accepts only the kToken/kSecret pair,
// answers -1 for anything else, and allows every size and every read.
class OneAccount : public TransferAuthority
{
public:
    qint64 accountFor(const QByteArray &token, const QByteArray &secret) override
    {
        return token == kToken && secret == kSecret ? kAccount : -1;
    }
    bool hasRoomFor(qint64, qint64) override { return true; }
    bool mayRead(qint64, const QString &) override { return true; }
};

// Reads the VmHWM line of /proc/self/status, the process's peak resident size in kB; "VmHWM:
// 123456 kB" gives 123456, and -1 comes back if the file cannot be opened or has no such line.
long peakRssKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Serves until the driver closes standard input.
void waitForEndOfInput()
{
    // read returns 0 at end of input and -1 on error, and either one ends the loop; until then the
    // calling thread blocks here.
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
}

// Writes the client's ini into the work folder and loads it as the current settings; the inner
// scope destroys the QSettings, which writes the values to the file before fromFile reads it.
void useSettings(const QString &work, quint16 dataPort, quint16 lanPort)
{
    const QString ini = work + QStringLiteral("/kelvoserver.ini");
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("config/ip"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("config/data_port"), dataPort);
        settings.setValue(QStringLiteral("config/lan_port"), lanPort);
        settings.setValue(QStringLiteral("config/lan_broadcast"), QStringLiteral("127.255.255.255"));
    }
    ClientSettings::setCurrent(ClientSettings::fromFile(ini));
    ClientSettings::fillServerHost();
}

int dataServer(const QString &work)
{
    // The server listens on port 0, so the system picks a free port; it is printed as "port=N" and
    // flushed at once, so a driver reading the pipe sees it without waiting for exit.
    ContentStore store(work + QStringLiteral("/store"));
    OneAccount authority;
    DataServerSettings settings;
    settings.port = 0;
    // 2^40 bytes is the content size limit, so no benchmark file is refused for its size.
    settings.maxContentSize = qint64(1) << 40;
    DataServer server(store, authority, settings);
    if (!server.listen())
        return 1;
    std::printf("port=%u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    waitForEndOfInput();
    // The peak is read only after standard input closes, so it covers every transfer served.
    std::printf("server_rss_kib=%ld\n", peakRssKib());
    return 0;
}

// The file's folder becomes the sync root, and the file is recorded in the files table as "/name"
// with the given hash and its size.
int lanServer(const QString &source, const QString &sha1)
{
    const QFileInfo info(source);
    SyncPaths::instance()->setRootPath(info.absolutePath());
    TreeItem item;
    item.setPath(QLatin1Char('/') + info.fileName());
    item.setSha1(sha1);
    item.setSize(info.size());
    FilesAccess().insertTreeItem(item);
    // The server is moved to its own thread, so it can serve while the main thread blocks in
    // waitForEndOfInput.
    QThread thread;
    LanTcpServer server;
    server.setEnabled(true); // listens on a free port, as no port is set
    server.moveToThread(&thread);
    thread.start();
    std::printf("port=%u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    waitForEndOfInput();
    std::printf("lan_server_rss_kib=%ld\n", peakRssKib());
    // The thread is stopped and joined before returning; server is declared after thread, so it is
    // destroyed first.
    thread.quit();
    thread.wait();
    return 0;
}

// Builds an upload of the file with the shared credentials, the given hash and the file's
// modification time in seconds.
UploadTask uploadTask(const QString &source, const QString &sha1)
{
    UploadTask task;
    task.token = QString::fromLatin1(kToken);
    task.secret = QString::fromLatin1(kSecret);
    task.absolutePath = source;
    task.item.setSha1(sha1);
    task.item.setMtime(QFileInfo(source).lastModified().toSecsSinceEpoch());
    return task;
}

DownloadTask downloadTask(const QString &target, const QString &sha1, qint64 size)
{
    // Removing the target first means each download starts without an earlier copy on disk.
    QFile::remove(target);
    DownloadTask task;
    task.token = QString::fromLatin1(kToken);
    task.secret = QString::fromLatin1(kSecret);
    task.tempPath = target;
    task.item.setSha1(sha1);
    task.item.setSize(size);
    // No LAN question is open, so the download goes straight to the data port.
    QMutexLocker locker(&LanSyncer::hashPeersLock);
    LanSyncer::hashPeers.insert(sha1, HashPeer{QString(), QDateTime::currentDateTime().addSecs(-60)});
    return task;
}

// Turns the clock's nanoseconds into seconds: 1500000000 ns gives 1.5.
double seconds(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e9;
}

int client(const QString &source, const QString &work, quint16 dataPort, quint16 lanPort, const QString &sha1)
{
    useSettings(work, dataPort, lanPort);
    SyncUploader uploader;
    QElapsedTimer clock;
    clock.start();
    if (uploader.upload(uploadTask(source, sha1)) != SyncUploader::kUploadDone)
        return 1;
    const double up = seconds(clock);

    const QString target = work + QStringLiteral("/downloaded");
    SyncDownloader downloader;
    const qint64 size = QFileInfo(source).size();
    DownloadTask task = downloadTask(target, sha1, size);
    clock.restart();
    if (downloader.download(task) != SyncDownloader::kDownloadDone)
        return 1;
    const double down = seconds(clock);
    // The downloader's own SHA-1, the one the worker checks, and the file read again apart from the timing.
    if (task.receivedSha1 != sha1 || Sync::fileSha1(target) != sha1)
        return 1;

    // downloadTask again removes the target and refreshes the hash-peer entry, so the LAN transfer
    // starts from nothing.
    task = downloadTask(target, sha1, size);
    clock.restart();
    if (downloader.downloadFromLan(QStringLiteral("127.0.0.1"), task) != SyncDownloader::kLanDone)
        return 1;
    const double lan = seconds(clock);
    if (task.receivedSha1 != sha1 || Sync::fileSha1(target) != sha1)
        return 1;
    QFile::remove(target);
    std::printf("upload_seconds=%.3f download_seconds=%.3f lan_seconds=%.3f client_rss_kib=%ld\n", up, down, lan,
                peakRssKib());
    return 0;
}

// One upload alone, for profiling the uploader.
int uploadOnly(const QString &source, const QString &work, quint16 dataPort, const QString &sha1)
{
    // The LAN port is set to 1; this role makes no LAN transfer.
    useSettings(work, dataPort, 1);
    SyncUploader uploader;
    QElapsedTimer clock;
    clock.start();
    if (uploader.upload(uploadTask(source, sha1)) != SyncUploader::kUploadDone)
        return 1;
    std::printf("upload_seconds=%.3f\n", seconds(clock));
    return 0;
}

// One download alone of a content the service already holds, for profiling the downloader.
int downloadOnly(const QString &source, const QString &work, quint16 dataPort, const QString &sha1)
{
    useSettings(work, dataPort, 1);
    SyncDownloader downloader;
    const QString target = work + QStringLiteral("/downloaded");
    DownloadTask task = downloadTask(target, sha1, QFileInfo(source).size());
    QElapsedTimer clock;
    clock.start();
    if (downloader.download(task) != SyncDownloader::kDownloadDone || task.receivedSha1 != sha1)
        return 1;
    std::printf("download_seconds=%.3f\n", seconds(clock));
    QFile::remove(target);
    return 0;
}

// Uploads and downloads a prefix of the file at each limit: achieved ÷ asked.
int limits(const QString &source, const QString &work, quint16 dataPort)
{
    useSettings(work, dataPort, 1);
    // Each prefix is five times the limit, so at limit 100000 the file's first 500000 bytes are
    // sent.
    for (const qint64 limit : {qint64(100 * 1000), qint64(1000 * 1000)}) {
        const qint64 bytes = limit * 5;
        const QString part = work + QStringLiteral("/part-%1").arg(limit);
        QFile in(source);
        QFile out(part);
        // A source shorter than the prefix fails here, since the bytes written must equal bytes.
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly) || out.write(in.read(bytes)) != bytes)
            return 1;
        out.close();
        // The prefix's hash is computed before the clock starts, so it does not count toward the
        // ratio.
        const QString sha1 = Sync::fileSha1(part);
        SyncUploader uploader;
        uploader.setLimit(limit);
        QElapsedTimer clock;
        clock.start();
        if (uploader.upload(uploadTask(part, sha1)) != SyncUploader::kUploadDone)
            return 1;
        // Achieved rate divided by the limit: 500000 bytes in 4 s at limit 100000 gives 125000 /
        // 100000 = 1.25.
        const double up = double(bytes) / seconds(clock) / double(limit);
        SyncDownloader downloader;
        downloader.setLimit(limit);
        DownloadTask task = downloadTask(part + QStringLiteral(".down"), sha1, bytes);
        clock.restart();
        if (downloader.download(task) != SyncDownloader::kDownloadDone)
            return 1;
        const double down = double(bytes) / seconds(clock) / double(limit);
        std::printf("limit=%lld upload_ratio=%.3f download_ratio=%.3f\n", static_cast<long long>(limit), up, down);
    }
    return 0;
}

} // namespace

// The role is chosen by the first argument and the exact argument count; anything else prints the
// usage and exits with 2.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() == 3 && a.at(1) == QLatin1String("data-server"))
        return dataServer(a.at(2));
    if (a.size() == 4 && a.at(1) == QLatin1String("lan-server"))
        return lanServer(a.at(2), a.at(3));
    if (a.size() == 7 && a.at(1) == QLatin1String("client"))
        return client(a.at(2), a.at(3), quint16(a.at(4).toUInt()), quint16(a.at(5).toUInt()), a.at(6));
    if (a.size() == 6 && a.at(1) == QLatin1String("upload"))
        return uploadOnly(a.at(2), a.at(3), quint16(a.at(4).toUInt()), a.at(5));
    if (a.size() == 6 && a.at(1) == QLatin1String("download"))
        return downloadOnly(a.at(2), a.at(3), quint16(a.at(4).toUInt()), a.at(5));
    if (a.size() == 5 && a.at(1) == QLatin1String("limits"))
        return limits(a.at(2), a.at(3), quint16(a.at(4).toUInt()));
    // Prints a file's SHA-1 as the other roles expect it.
    if (a.size() == 3 && a.at(1) == QLatin1String("sha1")) {
        std::printf("%s\n", qPrintable(Sync::fileSha1(a.at(2))));
        return 0;
    }
    std::fprintf(stderr,
                 "usage: %s data-server WORK | lan-server FILE SHA1 | client FILE WORK DATA-PORT LAN-PORT SHA1 |"
                 " upload FILE WORK DATA-PORT SHA1 | download FILE WORK DATA-PORT SHA1 | limits FILE WORK DATA-PORT | sha1 FILE\n",
                 argv[0]);
    return 2;
}
