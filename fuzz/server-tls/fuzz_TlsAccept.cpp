// Drives the API server's TLS accept path with arbitrary first bytes from a
// peer that then leaves or falls silent, and checks that every handshake
// slot is given back: no input may leave the listener a slot short.
#include "ApiServer.h"
#include "ApiService.h"
#include "ContentStore.h"
#include "ServerDatabase.h"
#include "ServerSettings.h"
#include "TlsFiles.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct World {
    QTemporaryDir dir;
    ServerSettings settings;
    ServerDatabase db;
    std::unique_ptr<ContentStore> store;
    std::unique_ptr<ApiService> service;
    std::unique_ptr<ApiServer> server;

    World()
    {
        // Short, so a silent peer's slot comes back within one input.
        settings.handshakeTimeoutMs = 200;
        settings.maxHandshakes = 4;
        QString error;
        QSslConfiguration tls;
        if (!db.open(dir.filePath(QStringLiteral("fuzz.db")), &error) || !TlsFiles::prepare(dir.path(), &tls, &error))
            qFatal("cannot prepare: %s", qPrintable(error));
        store = std::make_unique<ContentStore>(dir.filePath(QStringLiteral("store")));
        service = std::make_unique<ApiService>(db, *store, settings);
        server = std::make_unique<ApiServer>(*service, settings);
        if (!server->listenTls(QHostAddress::LocalHost, 0, tls))
            qFatal("cannot listen: %s", qPrintable(server->errorString()));
    }
};

World *g_world = nullptr;

bool settle(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    qputenv("QT_LOGGING_RULES", "*.info=false");
    g_world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte: how the peer leaves (close, abort, or stay silent
    // until the server cuts it) and how the rest is split into writes.
    const uint8_t control = data[0];
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, g_world->server->tlsPort());
    if (!peer.waitForConnected(2000))
        return 0;
    const qsizetype split = bytes.isEmpty() ? 0 : qsizetype(control >> 2) % (bytes.size() + 1);
    peer.write(bytes.left(split));
    peer.flush();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    peer.write(bytes.mid(split));
    peer.flush();
    settle([&] { return false; }, 3);
    switch (control & 3) {
    case 0: peer.disconnectFromHost(); break;
    case 1: peer.abort(); break;
    default: break; // silent: the handshake timeout must end it
    }
    if (!settle([] { return g_world->server->handshakeCount() == 0; }, 3000)) {
        fprintf(stderr, "a handshake slot was not given back\n");
        abort();
    }
    peer.abort();
    settle([] { return g_world->server->connectionCount() == 0; }, 50);
    return 0;
}
