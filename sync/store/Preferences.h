/*
 * Declares the settings object, which pairs a generic read by name with a write of text and adds
 * one typed getter and setter per setting. Most setters return bool, but setEnableScreenShortcut
 * and setScreenShortcutHotkey return nothing. Getters that yield two values, such as the proxy
 * server, proxy credentials or account token, fill references and return bool. The two static
 * members need no instance.
 */
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariant>

// The client's settings, one row of the `preferences` table per key. There
// is no cache: every read goes to the table, so all objects agree at once.
class Preferences : public QObject
{
    Q_OBJECT

public:
    explicit Preferences(QObject *parent = nullptr);

    // Writes take the value as text, while reads give a QVariant, with the fallback supplied by
    // the caller at each read.
    QVariant getPreference(const QString &name, const QVariant &defaultValue);
    bool setPreference(const QString &name, const QString &value);

    bool getDisplayPrompt();
    bool setDisplayPrompt(bool value);
    bool getStartAutomatically();
    bool setStartAutomatically(bool value);
    bool getAccountLinkComputer();
    bool setAccountLinkComputer(bool value);

    bool getDownloadIsLimited();
    QString getDownloadLimitedSpeed();
    // The flag and the speed are set in one call but read by two getters, and the speed comes back
    // as text; the upload limit uses an int type where the download limit uses a bool.
    bool setDownloadLimit(bool limited, int speed);
    int getUploadLimitedType();
    QString getUploadLimitedSpeed();
    bool setUploadLimit(int type, int speed);

    int getProxySetting();
    bool setProxySetting(int value);
    int getProxyType();
    bool setProxyType(int value);
    QString getProxyServerIp();
    bool getProxyServer(QString &host, QString &port);
    bool setProxyServer(const QString &host, const QString &port);
    bool getProxyNeedAuth();
    bool getProxyAuth(QString &user, QString &password);
    // The need-auth flag and the credentials are written together, while getProxyNeedAuth reads
    // the flag alone.
    bool setProxyAuth(bool needAuth, const QString &user, const QString &password);

    bool getAccountToken(QString &token, QString &secret);
    bool setAccountToken(const QString &token, const QString &secret);
    bool getAccountResource(QString &resource);
    bool setAccountResource(const QString &value);

    QString getSharedFolderLocation();
    bool setSharedFolderLocation(const QString &value);
    QString getLoginUuid();
    bool setLoginUuid(const QString &value);
    QString getUserName();
    bool setUserName(const QString &value);
    QString getDbVersion();
    bool setDbVersion(const QString &value);
    qint64 getLastUpdateRevision();
    bool setLastUpdateRevision(qint64 value);
    bool getStartLocalSync();
    bool setStartLocalSync(bool value);
    bool getEnableScreenShortcut();
    void setEnableScreenShortcut(bool value);
    QString getScreenShortcutHotkey();
    void setScreenShortcutHotkey(const QString &value);
    bool getDisplayColorMenu();
    bool setDisplayColorMenu(bool value);
    QString getUserEmail();
    bool setUserEmail(const QString &value);
    qint64 getUsedSpace();
    bool setUsedSpace(qint64 value);
    qint64 getTotalSpace();
    bool setTotalSpace(qint64 value);
    // The date is set as a QDateTime but read back as text.
    QString getLinkDate();
    bool setLinkDate(const QDateTime &value);
    QString getAutologinUrl();
    bool setAutologinUrl(const QString &value);

    static void resetDatabase();
    static QString dataFolderPath();

private:
    // The three secrets are stored sealed by the user's data protection.
    QVariant getProtectedPreference(const QString &name);
    // Private, so only the class's own accessors reach the sealed values.
    bool setProtectedPreference(const QString &name, const QString &value);
};
