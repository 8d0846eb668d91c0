// Upload and download of one file through the data port on loopback, timed
// from the request to the last byte, with a client that moves big blocks so
// that the server is what is measured.

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ContentStore.h"
#include "DataServer.h"
#include "TransferAuthority.h"

namespace {

// The account the authority returns for the one pair of credentials it accepts.
constexpr qint64 kAccount = 1;
// Reads from the file, writes to the socket and receives of the download all move 4 MiB at a time.
constexpr qint64 kBlock = qint64(4) << 20;
const QByteArray kToken(TransferAuthority::kTokenLength, 't');
const QByteArray kSecret(TransferAuthority::kSecretLength, 's');

// Accepts only kToken with kSecret, giving -1 for anything else, and never refuses room or
// reading, so the server's checks do not slow the measured path.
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

// The value as eight big-endian bytes, the encoding of every number in the requests.
QByteArray int64Bytes(qint64 value)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToBigEndian<qint64>(value, bytes.data());
    return bytes;
}

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take fewer bytes than asked; MSG_NOSIGNAL turns a closed peer into an
// error rather than SIGPIPE. An error or a zero-length send gives false.
bool sendAll(int fd, const char *data, qint64 length)
{
    while (length > 0) {
        const ssize_t sent = ::send(fd, data, size_t(length), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        length -= sent;
    }
    return true;
}

// False as soon as recv reports an error or the peer closes before length bytes have arrived.
bool receiveAll(int fd, char *data, qint64 length)
{
    while (length > 0) {
        const ssize_t got = ::recv(fd, data, size_t(length), 0);
        if (got <= 0)
            return false;
        data += got;
        length -= got;
    }
    return true;
}

// Empty when the file cannot be opened or read; main then refuses to start.
QByteArray fileSha1(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex() : QByteArray();
}

bool upload(quint16 port, const QString &path, const QByteArray &sha1)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const int fd = connectTo(port);
    if (fd < 0)
        return false;
    // Kind byte 1, the token, the secret, the 40 hex digits, the file size and an eight-byte zero,
    // sent after the body's own length.
    const QByteArray body = QByteArray(1, '\x01') + kToken + kSecret + sha1 + int64Bytes(file.size()) + int64Bytes(0);
    const QByteArray request = int64Bytes(body.size()) + body;
    // Each answer is read as 25 bytes: byte 8 must be 0 before the content is sent and 1 after it.
    char answer[25];
    bool ok = sendAll(fd, request.constData(), request.size()) && receiveAll(fd, answer, sizeof answer)
              && answer[8] == 0;
    std::vector<char> block(kBlock);
    // The file goes out in 4 MiB reads until read returns 0 at its end or a negative value.
    while (ok) {
        const qint64 got = file.read(block.data(), kBlock);
        if (got <= 0)
            break;
        ok = sendAll(fd, block.data(), got);
    }
    ok = ok && receiveAll(fd, answer, sizeof answer) && answer[8] == 1;
    ::close(fd);
    return ok;
}

bool download(quint16 port, const QString &target, const QByteArray &sha1)
{
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const int fd = connectTo(port);
    if (fd < 0)
        return false;
    // Kind byte 2, the token, the secret, an eight-byte zero and the hex digest, again after the
    // body's length.
    const QByteArray body = QByteArray(1, '\x02') + kToken + kSecret + int64Bytes(0) + sha1;
    const QByteArray request = int64Bytes(body.size()) + body;
    char header[9];
    bool ok = sendAll(fd, request.constData(), request.size()) && receiveAll(fd, header, sizeof header)
              && header[8] == 0;
    // The header's eight-byte length counts status byte 8 as well, so a length of 1001 leaves 1000
    // content bytes to read.
    qint64 remaining = ok ? qFromBigEndian<qint64>(header) - 1 : 0;
    std::vector<char> block(kBlock);
    while (ok && remaining > 0) {
        // Never asks for more than is left, so no byte past the content is read.
        const ssize_t got = ::recv(fd, block.data(), size_t(qMin(remaining, kBlock)), 0);
        ok = got > 0 && file.write(block.data(), got) == got;
        remaining -= got;
    }
    ::close(fd);
    return ok && file.flush();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE WORK-FOLDER\n", argv[0]);
        return 2;
    }
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QString work = QString::fromLocal8Bit(argv[2]);
    const QByteArray sha1 = fileSha1(source);

    ContentStore store(work + QStringLiteral("/store"));
    OneAccount authority;
    DataServerSettings settings;
    // Port 0 leaves the choice to the system; serverPort then gives the port taken.
    settings.port = 0;
    // A 1 TiB content limit, so the size of the benchmark file is not refused.
    settings.maxContentSize = qint64(1) << 40;
    DataServer server(store, authority, settings);
    if (sha1.isEmpty() || !server.listen()) {
        std::fprintf(stderr, "cannot start: %s\n", qPrintable(server.errorString()));
        return 1;
    }

    // Each timing runs from before the connect to the last answer or last byte received.
    QElapsedTimer clock;
    clock.start();
    if (!upload(server.serverPort(), source, sha1)) {
        std::fprintf(stderr, "upload failed\n");
        return 1;
    }
    const double uploadSeconds = double(clock.nsecsElapsed()) / 1e9;
    const QString target = work + QStringLiteral("/downloaded");
    clock.restart();
    if (!download(server.serverPort(), target, sha1)) {
        std::fprintf(stderr, "download failed\n");
        return 1;
    }
    const double downloadSeconds = double(clock.nsecsElapsed()) / 1e9;
    // The downloaded copy is hashed again and must match the source's digest.
    if (fileSha1(target) != sha1) {
        std::fprintf(stderr, "downloaded content differs\n");
        return 1;
    }
    std::printf("upload_seconds=%.3f download_seconds=%.3f\n", uploadSeconds, downloadSeconds);
    return 0;
}
