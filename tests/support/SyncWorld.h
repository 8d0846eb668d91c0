#pragma once

#include "ApiTestClient.h"
#include "EngineProcess.h"
#include "ServerProcess.h"
#include "TreeCapture.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// The world of a sync scenario: a kelvo-server with one account, an API
// client logged in as that account (another computer, and the eye on the
// service's tree), and any number of kelvo-engine clients of the account.
class SyncWorld
{
public:
    static constexpr const char *kUser = "alice01";
    static constexpr const char *kPassword = "secret-1";
    static constexpr int kSettleTimeoutMs = 180000;

    // Extra [server] lines, then the service and the account.
    bool start(const QStringList &serverConfig = {});
    // Stops the service and starts it again on the same ports, running
    // `whileStopped` (a change to its data folder, say) in between.
    bool restartServer(bool crash, const std::function<void()> &whileStopped = {});

    ServerProcess &server() { return m_server; }
    ApiTestClient &api() { return *m_api; }

    // A client pointed at the service, started and logged in.
    std::unique_ptr<EngineProcess> startEngine();
    bool startEngine(EngineProcess &engine);

    // Another computer's changes, through the API and the service's store.
    bool putFile(const QByteArray &path, const QByteArray &content);
    bool putFolder(const QByteArray &path);
    bool removeOnService(const QByteArray &path, bool folder);

    // The three views of one client: its folder, the service and its files table.
    QString differences(EngineProcess &engine);
    // Asked again on a fresh login when the first answer fails: the service
    // closes the other computer's connection after its idle time in a long scenario.
    TreeCapture serviceTree();

    // A fresh login of the other computer (after a revocation, say).
    bool connectApi();

    // Nothing left to do for the client.
    static bool settle(EngineProcess &engine);
    // Every path's task done, then nothing left to do.
    static bool synced(EngineProcess &engine, const QStringList &paths);
    // Every path's removal held back (its item fetched again), then nothing left to do.
    static bool heldBack(EngineProcess &engine, const QStringList &paths);
    // Every path reported not as the service has it ("fail"), then nothing left to do.
    static bool failed(EngineProcess &engine, const QStringList &paths);
    // What the client printed, for a scenario that failed.
    static void reportFailure(EngineProcess *engine);

private:
    // Every path's line with that word, then nothing left to do.
    static bool reported(EngineProcess &engine, const QString &word, const QStringList &paths);

    ServerProcess m_server;
    std::unique_ptr<ApiTestClient> m_api;
};

// Ends a sync scenario: disk, service and files table of the client agree.
#define KELVO_COMPARE_WORLD(world, engine)                                                                             \
    do {                                                                                                               \
        const QString kelvoWorldDifferences = (world).differences(engine);                                             \
        QVERIFY2(kelvoWorldDifferences.isEmpty(), qPrintable(kelvoWorldDifferences));                                  \
    } while (false)
