#pragma once

#include "IPCServer.h"
#include "Kel.pb.h"
#include "RealSyncAction.h"
#include "SyncManagerState.h"
#include "SyncProcessState.h"
#include "TreeItem.h"

#include <QList>
#include <QObject>
#include <QString>

class KelvoClient;
class Preferences;
class SyncManager;
class SyncPaths;
class SystemTray;

// The client's controller: it owns the tray, the settings and the sync
// engine, and drives the client from the first connection through the
// version check, the folder check, the wizard and the login to syncing;
// afterwards it relays the engine's events to the tray and carries out the
// commands of the tray and the file manager.
class Kelvo : public QObject
{
    Q_OBJECT

public:
    static constexpr int kConnectTimeoutMs = 5000;
    static constexpr int kVersionMajor = 0;
    static constexpr int kVersionMinor = 1;
    static constexpr int kVersionPatch = 1;
    static constexpr int kVersionBuild = 0;
    static constexpr qint32 kClientVersion =
        (kVersionMajor << 24) | (kVersionMinor << 16) | (kVersionPatch << 8) | kVersionBuild;
    static constexpr int kKilobyte = 1024;
    static constexpr const char *kPipeName = "KelvoPipe";
    static constexpr const char *kDbVersion = "1.0.0.0";

    // A second copy (one started while another runs) builds only what
    // reading its arguments needs: no tray, no engine, no port and no watch.
    explicit Kelvo(QObject *parent = nullptr, bool secondCopy = false);
    ~Kelvo() override;

    bool checkSharedFolder();
    bool openSyncFolder();
    void quitApplication();
    bool handleArguments(int argc, char **argv);
    void setupProxy();
    // The system's proxy from the user's Internet settings; setting 0 when it is off.
    static bool readSystemProxy(int &setting, QString &host, QString &port);

    // For whoever needs to tell the controller's states apart.
    SystemTray *tray() const { return m_tray; }
    SyncManager *syncManager() const { return m_syncManager; }
    IPCServer *pipeServer() const { return m_ipcServer; }
    bool autoReconnect() const { return m_autoReconnect; }
    bool isPaused() const { return m_paused; }

public slots:
    void start();
    void onConnectEvent();
    void onExitRequested();
    void onLoginResponseReceived(AccountLoginResponse_Error error);
    void onGeneratePublicUrlReceived(TreeItem item, QString url, GeneratePublicUrlResponse_Status status);
    void onMenuCmdReq(IPCMenuCmdReq_Action action, QList<QString> paths);
    void onFileStateChanaged(QString absFilePath);
    void onFileSyncing(QString relFilePath, bool isFolder, RealSyncAction action);
    void onSyncManagerState(SyncManagerState state);
    void onOutOfQuota(QString filePath);
    void onKelvoPathChanged(bool bNewDir, QString absFilePath);
    void onTaskCompleted(QString filePath, RealSyncAction action, SyncProcessState state);
    void onUpdateBandwidth(qint32 nUploadSpeed, qint32 nDownloadSpeed);
    void onVersionReceived(qint32 newestVer, qint32 minVer);
    void onPublicUrlFile(QString absFilePath);
    void onTransferFileSpeed(RealSyncAction action, qint32 uploadSpeed, qint32 downloadSpeed);
    void onPauseSync(bool bPause);
    // The engine found the folder gone while the client runs.
    void onFolderMissing(QString rootPath);

private:
    // Ends this copy and starts a new one, which begins with the wizard.
    void restartAfterReset();

    bool m_wizardOpen = false;
    SystemTray *m_tray = nullptr;
    Preferences *m_preferences = nullptr;
    KelvoClient *m_client = nullptr;
    IPCServer *m_ipcServer = nullptr;
    SyncManager *m_syncManager = nullptr;
    SyncPaths *m_syncPaths = nullptr;
    bool m_autoReconnect = true;
    bool m_firstRun = false;
    qint32 m_ownVersion = kClientVersion;
    qint32 m_newestVersion = 0;
    qint32 m_minimalVersion = 0;
    bool m_paused = false;
    bool m_folderMissingShown = false;
};
