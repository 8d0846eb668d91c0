// Feeds arbitrary bytes through the API server's framing and request
// handling, with a real database and content store in a temporary folder.
#include "ApiService.h"
#include "ContentStore.h"
#include "FrameDecoder.h"
#include "PasswordHash.h"
#include "ServerDatabase.h"
#include "ServerSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {

// Built once in LLVMFuzzerInitialize and shared by all inputs, so whatever requests leave in the
// database and store carries into later inputs.
struct World {
    QTemporaryDir dir;
    ServerSettings settings;
    ServerDatabase db;
    std::unique_ptr<ContentStore> store;
    std::unique_ptr<ApiService> service;
    qint64 account = -1;

    World()
    {
        // The same 1000 iterations are used for the account's password hash below.
        settings.passwordIterations = 1000;
        // The decoder below takes this as its frame limit: 64 * 1024 = 65536 bytes.
        settings.maxFrameBytes = 64 * 1024;
        QString error;
        if (!db.open(dir.filePath(QStringLiteral("fuzz.db")), &error))
            qFatal("cannot open the database: %s", qPrintable(error));
        db.createAccount(QStringLiteral("fuzzer"), QStringLiteral("f@example.com"),
                         PasswordHash::create("fuzz-pw", 1000), 1 << 20);
        // The id is kept so that inputs with an odd first byte can run in a logged-in session.
        account = db.findAccount(QStringLiteral("fuzzer"))->id;
        store = std::make_unique<ContentStore>(dir.filePath(QStringLiteral("store")));
        service = std::make_unique<ApiService>(db, *store, settings);
    }
};

World *g_world = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    qputenv("QT_LOGGING_RULES", "*.info=false");
    // Allocated once and never freed; it lives for the whole fuzzing process.
    g_world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses a logged-in or anonymous session and where the
    // stream is cut in two reads.
    const uint8_t control = data[0];
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    ApiService::Session session;
    // An odd control byte logs the session in as the fuzzer account; an even one leaves it
    // anonymous.
    if (control & 1)
        session.account = g_world->account;
    FrameDecoder decoder(g_world->settings.maxFrameBytes);
    // Example: control 0x0B with 10 bytes gives (0x0B >> 1) % 10 = 5, so two reads of 5 bytes. The
    // cut is always below the size, so the second read is never empty.
    const qsizetype cut = bytes.isEmpty() ? 0 : (control >> 1) % bytes.size();
    for (const QByteArray &part : {bytes.left(cut), bytes.mid(cut)}) {
        for (const QByteArray &frame : decoder.feed(part)) {
            ApiService::Outcome outcome = g_world->service->handleFrame(session, frame);
            ApiService::completeInPlace(outcome);
            // After a protocol error no later frame is handled.
            if (outcome.protocolError)
                return 0;
        }
        // A decoder error after the first read ends the input before the second part is fed.
        if (decoder.hasError())
            return 0;
    }
    return 0;
}
