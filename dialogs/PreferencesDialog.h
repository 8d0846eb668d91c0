#pragma once

#include "commonDialog.h"

#include <QString>

class Preferences;
class QAbstractButton;

namespace Ui {
class PreferencesDialog;
}

// The settings window: prompts, autostart, LAN exchange, hot key,
// bandwidth, proxy, folder location and unlinking. A few controls store
// their value at once; the rest is applied by OK.
class PreferencesDialog : public commonDialog
{
    Q_OBJECT

public:
    // The client's own version, 0.1.1.0, one byte each.
    static constexpr int kVersionBytes[4] = {0, 1, 1, 0};
    static constexpr int kMinSpeed = 1;
    static constexpr int kMaxSpeed = 4096;

    explicit PreferencesDialog(QWidget *parent = nullptr, bool proxyOnly = false);
    ~PreferencesDialog() override;

    // Whether the autostart value names this program, and writing it.
    static bool autostartNamesThisProgram();
    static void setAutostart(bool on);
    // The program named by the autostart value and started after an
    // unlink; the running program unless a test names another.
    static void setProgramPathForTesting(const QString &path);

    void done(int result) override;

signals:
    void unlinkRequest();
    void sharedLocationChange(bool newLocation, const QString &location);
    void updateBandwidth(qint32 nUploadSpeed, qint32 nDownloadSpeed);
    void screenShortcutChanged(bool enbale, const QString &hotKey);
    // The LAN exchange is to be switched on or off at once.
    void lanSyncEnabledChanged(bool enabled);

public slots:
    void onSetLinkState();
    void onLimitSpeedChange(const QString &text);
    void onSetUploadLimit();
    void onSetDownloadLimit();
    void onProxySettingChange();
    void onEnableAuth(bool checked);
    void onProxyPortChange(const QString &text);
    void onBrowLocation();
    void OnCloseDialog(QAbstractButton *button);
    void onScreenShortcut(int state);
    void onScreenShortcutEditingFinished();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    struct ProxyValues
    {
        int setting = 0;
        int type = 0;
        QString host;
        QString port;
        bool needAuth = false;
        QString account;
        QString password;
    };

    void load();
    void apply();
    void moveFolder(const QString &oldLocation, const QString &newLocation);
    bool isForbiddenLocation(const QString &path);
    bool reportStore(bool stored);
    static bool proxyDiffers(const ProxyValues &a, const ProxyValues &b);
    ProxyValues savedProxy() const;

    Ui::PreferencesDialog *ui;
    Preferences *m_prefs;

    bool savedPrompt = false;
    bool savedAutostart = false;
    bool savedLanSync = false;
    bool savedDownloadLimited = false;
    QString savedDownloadSpeed;
    bool savedUploadLimited = false;
    QString savedUploadSpeed;
    int savedProxySetting = 0;
    int savedProxyType = 0;
    QString savedProxyHost;
    QString savedProxyPort;
    bool savedNeedAuth = false;
    QString savedProxyAccount;
    QString savedProxyPassword;
    QString savedLocation;
    ProxyValues openingProxy;
    bool m_ending = false;
};
