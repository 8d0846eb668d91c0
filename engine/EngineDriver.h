#pragma once

#include "EngineOptions.h"
#include "Kel.pb.h"
#include "RealSyncAction.h"
#include "SyncManagerState.h"
#include "SyncProcessState.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class KelvoClient;
class Preferences;
class SyncManager;

// One client engine without a window: logs in (asking the service for a
// token the first time), syncs the folder and tells what happens, one line
// per event on standard output.
class EngineDriver : public QObject
{
    Q_OBJECT

public:
    enum ExitCode { kExitClean = 0, kExitBadArguments = 2, kExitLoginRefused = 3, kExitFolderUnusable = 4, kExitForeignFolders = 5 };

    static constexpr int kConnectTimeoutMs = 5000;
    static constexpr const char *kResource = "kelvo-engine";
    // A stop that a blocking call holds up longer than this ends the process
    // at once; the database and the partial downloads survive that as they survive a crash.
    static constexpr int kStopDeadlineMs = 900;

    explicit EngineDriver(const EngineOptions &options, QObject *parent = nullptr);
    ~EngineDriver() override;

    // Prepares settings, folder and account; a non-negative result is the exit code to end with at once.
    int prepare();
    void start();
    // Stops syncing cleanly and ends the event loop with 0.
    void shutdown();

    static void printLine(const QString &line);
    // The path as one line of output: backslash, line breaks and every other control character escaped.
    static QString escapedPath(const QString &path);

private slots:
    void onConnectEvent();
    void onTokenReceived(AccountTokenResponse_Error error, const QString &token, const QString &secret);
    void onLoginReceived(AccountLoginResponse_Error error);
    void onTaskCompleted(QString filePath, RealSyncAction action, SyncProcessState state);
    void onSyncState(SyncManagerState state);
    void onFolderMissing(QString rootPath);
    void onSyncFailed(QString filePath, QString reason);
    void onRemovalHeld(QString filePath);
    void onTaskLeftAlone(QString filePath, QString reason);

private:
    void fail(int code, const QString &text);
    // "kelvo-engine" and this installation's own mark.
    QString resourceName();

    EngineOptions m_options;
    KelvoClient *m_client;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<SyncManager> m_manager;
    QString m_password;
    bool m_ending = false;
    // Paths whose removal is held back: their task's done fetched them again.
    QSet<QString> m_heldPaths;
    // Why the task being reported left its path alone, and the cause each such path last printed "fail" for.
    QHash<QString, QString> m_leftAlone;
    QHash<QString, QString> m_failPrinted;
};
