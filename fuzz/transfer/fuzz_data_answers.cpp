/*
 * Runs each input against one of three transfer readers, with a loopback listener that sends the
 * input (minus its first byte) as the whole answer and then closes its writing side. The listener,
 * its port, a 3000-byte upload file and settings that point the data and LAN ports at it are set
 * up once. Each input starts a thread that serves one connection while the chosen reader runs on
 * the calling thread, and joins that thread before returning. Answer waits are cut to 1 ms.
 */
#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSettings>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ClientSettings.h"
#include "LanSyncer.h"
#include "SyncDownloader.h"
#include "SyncUploader.h"

// Plays a data server (or a LAN peer) that answers every request with the
// fuzzer's bytes and then closes, so the uploader and the downloader read
// whatever a broken or hostile server can send. The first byte picks the
// reader: upload, data-port download or LAN download.
namespace {

// Made once at start-up and shared by every input: the temporary folder, the listening socket and
// its port, the upload file's path, and the one content hash used by all tasks.
struct Fixture
{
    QTemporaryDir dir;
    int listener = -1;
    quint16 port = 0;
    QString file;
    QString sha1 = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
};

Fixture *fixture = nullptr;

// Serves exactly one connection: sends the whole answer, closes the write side so the reader sees
// end of stream, then drains whatever the client still sends.
void serveOnce(const QByteArray &answer)
{
    pollfd ready{fixture->listener, POLLIN, 0};
    // If no reader connects within 2 seconds, the thread returns without accepting, so the join
    // below never waits on a connection that never came.
    if (::poll(&ready, 1, 2000) <= 0)
        return;
    const int peer = ::accept(fixture->listener, nullptr, nullptr);
    if (peer < 0)
        return;
    (void)::send(peer, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
    ::shutdown(peer, SHUT_WR);
    char sink[4096];
    pollfd readable{peer, POLLIN, 0};
    // Reading until the client closes or stays quiet for 200 ms lets it finish its writes; closing
    // a socket with unread data could send a reset in place of the answer.
    while (::poll(&readable, 1, 200) > 0 && ::recv(peer, sink, sizeof(sink), 0) > 0) {
    }
    ::close(peer);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    fixture = new Fixture;
    fixture->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zero-initialised port asks the kernel for a free port; getsockname then reads back the
    // one it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fixture->listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
        || ::listen(fixture->listener, 4) != 0
        || ::getsockname(fixture->listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        abort();
    // sin_port is in network byte order, so it is converted before it is stored.
    fixture->port = ntohs(address.sin_port);
    const QString ini = fixture->dir.filePath(QStringLiteral("kelvoserver.ini"));
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("config/ip"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("config/data_port"), fixture->port);
        // The data port and the LAN port both point at the one listener, so every reader reaches
        // serveOnce.
        settings.setValue(QStringLiteral("config/lan_port"), fixture->port);
        settings.setValue(QStringLiteral("config/lan_broadcast"), QStringLiteral("127.255.255.255"));
    }
    ClientSettings::setCurrent(ClientSettings::fromFile(ini));
    // Copies the host from the settings just made current, here 127.0.0.1.
    ClientSettings::fillServerHost();
    SyncUploader::setAnswerWaitMsForTesting(1);
    SyncDownloader::setAnswerWaitMsForTesting(1);
    fixture->file = fixture->dir.filePath(QStringLiteral("upload.bin"));
    QFile file(fixture->file);
    // The upload task sends this 3000-byte file of 'u' and its modification time.
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(3000, 'u')) != 3000)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray answer(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    // The lambda captures answer by reference; that holds because server.join() runs before answer
    // goes out of scope.
    std::thread server([&] { serveOnce(answer); });

    const QString temp = fixture->dir.filePath(fixture->sha1);
    // Removing the temporary file first keeps an earlier input's download out of the size checks
    // below.
    QFile::remove(temp);
    // data[0] % 3 picks the reader: 0 upload, 1 data-port download, 2 LAN download; for example, a
    // first byte of 7 picks 1.
    switch (data[0] % 3) {
    case 0: {
        UploadTask task;
        task.token = QStringLiteral("t");
        task.secret = QStringLiteral("s");
        task.absolutePath = fixture->file;
        task.item.setSha1(fixture->sha1);
        task.item.setMtime(QFileInfo(fixture->file).lastModified().toSecsSinceEpoch());
        SyncUploader uploader;
        const int result = uploader.upload(task);
        if (result < 0 || result > 3)
            __builtin_trap();
        break;
    }
    case 1: {
        {
            // No LAN question is pending, so the download goes to the data port at once.
            QMutexLocker locker(&LanSyncer::hashPeersLock);
            LanSyncer::hashPeers.insert(fixture->sha1, HashPeer{QString(), QDateTime::currentDateTime().addSecs(-60)});
        }
        DownloadTask task;
        task.tempPath = temp;
        task.item.setSha1(fixture->sha1);
        SyncDownloader downloader;
        const int result = downloader.download(task);
        // Nothing is installed unless the server said how much it sends and sent exactly that.
        if (result == SyncDownloader::kDownloadDone && QFileInfo(temp).size() + 9 > qint64(answer.size()))
            __builtin_trap();
        break;
    }
    default: {
        DownloadTask task;
        task.tempPath = temp;
        task.item.setSha1(fixture->sha1);
        // The declared size of 4096 is the bound that the LAN check below holds the written file
        // to.
        task.item.setSize(4096);
        SyncDownloader downloader;
        const int result = downloader.downloadFromLan(QStringLiteral("127.0.0.1"), task);
        if (result == SyncDownloader::kLanDone && QFileInfo(temp).size() > 4096)
            __builtin_trap();
        break;
    }
    }
    server.join();
    return 0;
}
