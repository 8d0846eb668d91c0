#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ClientSettings.h"
#include "FilesAccess.h"
#include "LanTransferConnection.h"
#include "SyncPaths.h"

// Sends arbitrary bytes as a LAN content request to a transfer connection
// over a real loopback connection, with a `files` table that holds one
// small file, so well-formed requests are served.
namespace {
int listener = -1;
sockaddr_in address{};
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    static QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("root"));
    QDir().mkpath(root);
    SyncPaths::instance()->setRootPath(root);
    QFile file(root + QStringLiteral("/held.bin"));
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(70000, 'h')) != 70000)
        abort();
    file.close();
    TreeItem item;
    item.setPath(QStringLiteral("/held.bin"));
    item.setSha1(QStringLiteral("0123456789abcdef0123456789abcdef01234567"));
    FilesAccess().insertTreeItem(item);
    LanTransferConnection::setWaitMsForTesting(1);

    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || ::listen(listener, 4) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        abort();
    const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (served < 0)
        abort();
    (void)::send(client, data, size, MSG_NOSIGNAL);

    auto *connection = new LanTransferConnection(served, nullptr);
    connection->socket()->waitForReadyRead(20);
    if (connection->socket()->bytesAvailable() > 0)
        QMetaObject::invokeMethod(connection, "onReadyRead", Qt::DirectConnection);
    delete connection;

    ::fcntl(client, F_SETFL, O_NONBLOCK);
    char sink[65536];
    qint64 answered = 0;
    for (ssize_t n; (n = ::recv(client, sink, sizeof(sink), 0)) > 0;)
        answered += n;
    ::close(client);
    // Every request that arrived together is served, and each takes at least
    // its 8-byte length; a reply is never more than its count and the one
    // file's bytes.
    const qint64 requests = qint64(size) / 8 + 1;
    if (answered > requests * (8 + 70000))
        __builtin_trap();
    return 0;
}
