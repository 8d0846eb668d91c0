#pragma once

#include "RealSyncAction.h"
#include "SyncManagerState.h"

#include <QDateTime>
#include <QHash>
#include <QMenu>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>

class KelvoClient;
class Preferences;
class PreferencesDialog;
class QAction;
class QSoundEffect;
class QxtGlobalShortcut;
class SyncPaths;
class pointerDialog;

// The client's icon in the notification area and its menu: it shows the
// connection and sync state, announces finished batches, lists the last
// synchronised files and the used space, and carries the user's commands,
// the screenshot hot key and the first-run pointer hint. It never talks to
// the sync engine; the controller tells it the states and acts on its
// signals.
class SystemTray : public QSystemTrayIcon
{
    Q_OBJECT

public:
    // The values of setTrayState.
    static constexpr int kStateIdle = 0;
    static constexpr int kStateSyncDone = 1;
    static constexpr int kStateSyncing = 2;
    static constexpr int kStatePaused = 3;
    static constexpr int kStateOffline = 4;

    static constexpr int kAnimationIntervalMs = 500;
    static constexpr int kAnimationFrames = 4;
    static constexpr int kAccountInfoDelayMs = 1000;
    static constexpr int kFlickerIntervalMs = 20;
    static constexpr int kBalloonTimeoutMs = 10000;
    static constexpr int kBatchBalloonTimeoutMs = 3000;
    static constexpr int kMaxRecentFiles = 5;

    explicit SystemTray(QObject *parent = nullptr);
    ~SystemTray() override;

    void setTrayState(int state);
    void setActionsEnabled(bool enabled);
    void setProxyOnly(bool proxyOnly);
    void startFlicker();
    void addRecentFile(const QString &absFilePath);
    void setSyncManagerState(SyncManagerState state);
    void setFileSyncing(const QString &relFilePath, bool isFolder, RealSyncAction action);
    void setTransferSpeed(RealSyncAction action, int uploadSpeed, int downloadSpeed);
    // A local removal the engine kept from the service; told when the batch ends.
    void setRemovalHeld(const QString &relFilePath);

    // What the icon shows now, for whoever needs to tell the states apart.
    int currentState() const { return m_currentState; }
    bool isPaused() const { return m_paused; }
    bool isOnline() const { return m_online; }
    bool isFlickering() const { return m_flickering; }

    using Clock = std::function<QDateTime()>;
    // Test-only: the time that screenshot names carry; an empty clock restores the real one.
    void setClockForTesting(const Clock &clock) { m_clock = clock; }

signals:
    void exitRequested();
    void sharedLocationChange(bool bNewDir, const QString &absFilePath);
    void screenShots(const QString &filePath);
    void updateBandwidth(qint32 nUploadSpeed, qint32 nDownloadSpeed);
    void pauseSyncSlot(bool bPause);
    // Passed on from the preferences dialog, so the LAN exchange switches at once.
    void lanSyncEnabledChanged(bool enabled);

public slots:
    void onOpenFolderTriggered();
    void onVisitWebsiteTriggered();
    void onVisitHelpsiteTriggered();
    void onScreenshotTriggered();
    void onPreferencesTriggered();
    void onExitTriggered();
    void onPauseSyncTriggered();
    void OnActivated(QSystemTrayIcon::ActivationReason reason);
    void onSyncingIcon();
    void OnAccountInfoReceived(const QString &userName, const QString &email, const QString &ssoUrl,
                               qlonglong bytesAvailable, qlonglong bytesUsed);
    void onUpdateBandwidth(qint32 nUploadSpeed, qint32 nDownloadSpeed);
    void onFlicker();
    void onStopFlicker();
    void onScreenshotTimerTriggered();
    void onScreenShortcutChanged(bool enbale, const QString &hotKey);
    void delayAccountInfoRequestTimeout();
    QString getScreenShotSoundFile();

    // A balloon, shown only when prompts are on or the caller forces it.
    void showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon,
                     int millisecondsTimeoutHint, bool bForce);
    void showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon,
                     int millisecondsTimeoutHint);
    void showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon);
    void showMessage(const QString &title, const QString &message);

private:
    void createMenu();
    void startAnimation();
    void takeScreenshot();
    QString sharedFolderRoot();
    QString versionText() const;
    void showBatchBalloon();
    // Where the hint's window goes for these offsets from the icon, kept
    // within the free part of the icon's screen.
    QPoint hintPosition(int dx, int dy) const;
    void showHeldBalloon();

    QMenu m_menu;
    QAction *m_openFolderAction = nullptr;
    QAction *m_helpAction = nullptr;
    QAction *m_websiteAction = nullptr;
    QAction *m_spaceAction = nullptr;
    QAction *m_screenshotAction = nullptr;
    QAction *m_preferencesAction = nullptr;
    QAction *m_pauseAction = nullptr;
    QAction *m_exitAction = nullptr;
    QMenu *m_recentFilesMenu = nullptr;
    QStringList m_recentFiles;

    Preferences *m_prefs = nullptr;
    QPointer<PreferencesDialog> m_preferencesDialog;
    KelvoClient *m_client = nullptr;
    SyncPaths *m_syncPaths = nullptr;

    QTimer m_animationTimer;
    int m_animationFrame = 0;
    bool m_paused = false;
    int m_currentState = kStateIdle;
    bool m_online = false;
    bool m_proxyOnly = false;
    qint64 m_bytesAvailable = 0;
    qint64 m_bytesUsed = 0;
    QHash<int, int> m_actionCounts;
    QSet<QString> m_seenPaths;
    QSet<QString> m_heldPaths;
    QString m_toolTipLine;

    QTimer m_flickerTimer;
    bool m_flickering = false;
    QPointer<pointerDialog> m_pointerDialog;

    QSoundEffect *m_shutterSound = nullptr;
    QxtGlobalShortcut *m_hotKey = nullptr;
    QTimer m_accountInfoDelay;
    Clock m_clock;
};
