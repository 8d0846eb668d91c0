/*
 * Stores each setting as one text row of the preferences table, keyed by name, and turns rows back
 * into typed values, with a default when no row exists. Secrets such as the account token and the
 * proxy password pass through getProtectedPreference and setProtectedPreference, which seal them
 * with DataProtection and keep them as Base64 text, while values written in the clear before
 * sealing still read back unchanged. Grouped setters write their rows one at a time and stop at
 * the first failure, and resetDatabase drops, closes and deletes the whole database through
 * DataAccess.
 */
#include "Preferences.h"

#include "DataAccess.h"
#include "PreparedStatement.h"
#include "DataProtection.h"

#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

// Row names as stored; renaming one leaves the value already kept under the old name unread.
const QString kDisplayPrompt = QStringLiteral("display_prompt");
const QString kStartAutomatically = QStringLiteral("start_automatically");
const QString kAccountLinkComputer = QStringLiteral("account_link_computer");
const QString kDownloadIsLimited = QStringLiteral("download_is_limited");
const QString kDownloadLimitedSpeed = QStringLiteral("download_limited_speed");
const QString kUploadLimitedType = QStringLiteral("upload_limited_type");
const QString kUploadLimitedSpeed = QStringLiteral("upload_limited_speed");
const QString kProxySetting = QStringLiteral("proxy_setting");
const QString kProxyType = QStringLiteral("proxy_type");
const QString kProxyServerIp = QStringLiteral("proxy_server_ip");
const QString kProxyServerPort = QStringLiteral("proxy_server_port");
const QString kProxyNeedAuth = QStringLiteral("proxy_need_auth");
const QString kProxyAuthAccount = QStringLiteral("proxy_auth_account");
const QString kProxyAuthPassword = QStringLiteral("proxy_auth_password");
const QString kAccountToken = QStringLiteral("account_token");
const QString kAccountSecret = QStringLiteral("account_secret");
const QString kAccountResource = QStringLiteral("account_resource");
const QString kSharedFolderLocation = QStringLiteral("shared_folder_Location");
const QString kLoginUuid = QStringLiteral("login_uuid");
const QString kUserName = QStringLiteral("User_name");
const QString kDbVersion = QStringLiteral("db_version");
const QString kLastUpdateRevision = QStringLiteral("LastUpdateRevision");
const QString kStartLocalSync = QStringLiteral("startLocalSync");
const QString kEnableScreenShortcut = QStringLiteral("enable_screen_shortcut");
const QString kScreenShortcutHotkey = QStringLiteral("screen_shortcut_hotkey");
const QString kDisplayColorMenu = QStringLiteral("display_color_menu");
const QString kUserEmail = QStringLiteral("user_email");
const QString kUsedSpace = QStringLiteral("used_space");
const QString kTotalSpace = QStringLiteral("total_space");
const QString kLinkDate = QStringLiteral("link_date");
const QString kAutologinUrl = QStringLiteral("autologin_url");

// Values handed out when no row exists.
const QString kDefaultLimitedSpeed = QStringLiteral("1");
const QString kDefaultDbVersion = QStringLiteral("1.0.0.0");
const QString kDefaultHotkey = QStringLiteral("Ctrl+Alt+Q");
const QString kLinkDateFormat = QStringLiteral("yyyy/MM/dd");

// Highest values the proxy setters accept; 0 is the lowest.
constexpr int kHighestProxySetting = 2;
constexpr int kHighestProxyType = 1;

// Sealed values are Base64 of a protection blob; anything else is a clear
// text written before values were sealed.
bool decodeSealed(const QString &text, QByteArray *blob)
{
    // Base64 text is pure ASCII, so any character above 0x7f marks a clear value at once.
    for (const QChar c : text) {
        if (c.unicode() > 0x7f)
            return false;
    }
    // Text that is not valid Base64 fails here; text that decodes must still look like a
    // protection blob, so a clear value that happens to be valid Base64 is still read as clear.
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || !DataProtection::looksProtected(*decoded))
        return false;
    *blob = *decoded;
    return true;
}

} // namespace

Preferences::Preferences(QObject *parent) : QObject(parent)
{
    DataAccess::instance();
}

// Returns the stored text unconverted; defaultValue comes back both when no row exists and when
// the query fails.
QVariant Preferences::getPreference(const QString &name, const QVariant &defaultValue)
{
    PreparedStatement statement(QStringLiteral("SELECT value FROM preferences WHERE name = :name LIMIT 1"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":name"), name);
    if (!query.exec()) {
        qDebug().noquote() << "Query  Error: Preferences::getPreference" << query.lastError().text();
        return defaultValue;
    }
    if (!query.next())
        return defaultValue;
    return query.value(query.record().indexOf(QStringLiteral("value")));
}

// Counts first, then updates or inserts, so each name keeps a single row; a failed count returns
// before anything is written.
bool Preferences::setPreference(const QString &name, const QString &value)
{
    bool exists = false;
    {
        PreparedStatement count(QStringLiteral("select count() from preferences where name = :name"));
        count->bindValue(QStringLiteral(":name"), name);
        if (!count->exec()) {
            qDebug().noquote() << "SQL ERROR: " << count->lastError().text();
            return false;
        }
        if (!count->next())
            return false;
        exists = count->value(0).toInt() != 0;
    }

    PreparedStatement statement(exists ? QStringLiteral("update preferences set  value = :value where name = :name")
                                       : QStringLiteral("INSERT INTO preferences(name, value) VALUES (:name,:value)"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":name"), name);
    // A null text would bind as NULL, which the column refuses: an emptied setting is stored as "".
    query.bindValue(QStringLiteral(":value"), value.isNull() ? QStringLiteral("") : value);
    if (!query.exec()) {
        qDebug().noquote() << "SQL ERROR: " << query.lastError().text();
        return false;
    }
    return true;
}

// No row gives an invalid QVariant, a value that is not a sealed blob comes back as stored, and a
// sealed one is opened and decoded from UTF-8.
QVariant Preferences::getProtectedPreference(const QString &name)
{
    const QVariant stored = getPreference(name, QVariant());
    if (!stored.isValid())
        return stored;
    const QString text = stored.toString();
    QByteArray blob;
    if (!decodeSealed(text, &blob))
        return text;
    QByteArray plain;
    // A value sealed for another user cannot be opened and reads as empty.
    if (!DataProtection::unprotect(blob, &plain))
        return QString(QLatin1String(""));
    return QString::fromUtf8(plain);
}

bool Preferences::setProtectedPreference(const QString &name, const QString &value)
{
    QByteArray blob;
    if (!DataProtection::protect(value.toUtf8(), &blob)) {
        qDebug().noquote() << "Preferences::setProtectedPreference cannot protect" << name;
        return false;
    }
    // Base64 output is ASCII, so fromLatin1 keeps it byte for byte.
    return setPreference(name, QString::fromLatin1(blob.toBase64()));
}

// Booleans are stored as "1" or "0" by QString::number and read back with toBool, which takes "0"
// as false; each getter's second argument is its value when the row is missing.
bool Preferences::getDisplayPrompt() { return getPreference(kDisplayPrompt, true).toBool(); }
bool Preferences::setDisplayPrompt(bool value) { return setPreference(kDisplayPrompt, QString::number(value)); }
bool Preferences::getStartAutomatically() { return getPreference(kStartAutomatically, true).toBool(); }
bool Preferences::setStartAutomatically(bool value) { return setPreference(kStartAutomatically, QString::number(value)); }
bool Preferences::getAccountLinkComputer() { return getPreference(kAccountLinkComputer, true).toBool(); }
bool Preferences::setAccountLinkComputer(bool value) { return setPreference(kAccountLinkComputer, QString::number(value)); }

bool Preferences::getDownloadIsLimited() { return getPreference(kDownloadIsLimited, false).toBool(); }
QString Preferences::getDownloadLimitedSpeed() { return getPreference(kDownloadLimitedSpeed, kDefaultLimitedSpeed).toString(); }

// The flag goes first; the speed is written only when limiting is on, so turning it off leaves the
// last speed stored.
bool Preferences::setDownloadLimit(bool limited, int speed)
{
    if (!setPreference(kDownloadIsLimited, QString::number(limited)))
        return false;
    return !limited || setPreference(kDownloadLimitedSpeed, QString::number(speed));
}

int Preferences::getUploadLimitedType() { return getPreference(kUploadLimitedType, 0).toInt(); }
QString Preferences::getUploadLimitedSpeed() { return getPreference(kUploadLimitedSpeed, kDefaultLimitedSpeed).toString(); }

// Type 0 acts as off: the speed row is written only for other types and otherwise left as it was.
bool Preferences::setUploadLimit(int type, int speed)
{
    if (!setPreference(kUploadLimitedType, QString::number(type)))
        return false;
    return type == 0 || setPreference(kUploadLimitedSpeed, QString::number(speed));
}

int Preferences::getProxySetting() { return getPreference(kProxySetting, 0).toInt(); }

// Values outside 0 to 2 are refused without writing anything.
bool Preferences::setProxySetting(int value)
{
    if (value < 0 || value > kHighestProxySetting)
        return false;
    return setPreference(kProxySetting, QString::number(value));
}

int Preferences::getProxyType() { return getPreference(kProxyType, 0).toInt(); }

// Only 0 and 1 are accepted.
bool Preferences::setProxyType(int value)
{
    if (value < 0 || value > kHighestProxyType)
        return false;
    return setPreference(kProxyType, QString::number(value));
}

QString Preferences::getProxyServerIp() { return getPreference(kProxyServerIp, QString()).toString(); }

// The port is read only when a host is stored; true needs both to be non-empty.
bool Preferences::getProxyServer(QString &host, QString &port)
{
    host = getProxyServerIp();
    if (host.isEmpty())
        return false;
    port = getPreference(kProxyServerPort, QString()).toString();
    return !port.isEmpty();
}

bool Preferences::setProxyServer(const QString &host, const QString &port)
{
    return setPreference(kProxyServerIp, host) && setPreference(kProxyServerPort, port);
}

bool Preferences::getProxyNeedAuth() { return getPreference(kProxyNeedAuth, false).toBool(); }

// True when a password row exists, even one that reads as empty because it was sealed for another
// user; without a stored user the password is not read at all.
bool Preferences::getProxyAuth(QString &user, QString &password)
{
    user = getPreference(kProxyAuthAccount, QString()).toString();
    if (user.isEmpty())
        return false;
    const QVariant stored = getProtectedPreference(kProxyAuthPassword);
    password = stored.toString();
    return stored.isValid();
}

// With authentication off only the flag is written, and the stored user and password stay.
bool Preferences::setProxyAuth(bool needAuth, const QString &user, const QString &password)
{
    if (!setPreference(kProxyNeedAuth, QString::number(needAuth)))
        return false;
    return !needAuth || (setPreference(kProxyAuthAccount, user) && setProtectedPreference(kProxyAuthPassword, password));
}

// Both values are sealed; an empty token ends the lookup before the secret is read.
bool Preferences::getAccountToken(QString &token, QString &secret)
{
    token = getProtectedPreference(kAccountToken).toString();
    if (token.isEmpty())
        return false;
    secret = getProtectedPreference(kAccountSecret).toString();
    return !secret.isEmpty();
}

// The token is written first, and the secret is tried only if that succeeded.
bool Preferences::setAccountToken(const QString &token, const QString &secret)
{
    return setProtectedPreference(kAccountToken, token) && setProtectedPreference(kAccountSecret, secret);
}

bool Preferences::getAccountResource(QString &resource)
{
    resource = getPreference(kAccountResource, QString()).toString();
    return !resource.isEmpty();
}

bool Preferences::setAccountResource(const QString &value) { return setPreference(kAccountResource, value); }

QString Preferences::getSharedFolderLocation() { return getPreference(kSharedFolderLocation, QString()).toString(); }
bool Preferences::setSharedFolderLocation(const QString &value) { return setPreference(kSharedFolderLocation, value); }
QString Preferences::getLoginUuid() { return getPreference(kLoginUuid, QString()).toString(); }
bool Preferences::setLoginUuid(const QString &value) { return setPreference(kLoginUuid, value); }
QString Preferences::getUserName() { return getPreference(kUserName, QString()).toString(); }
bool Preferences::setUserName(const QString &value) { return setPreference(kUserName, value); }
QString Preferences::getDbVersion() { return getPreference(kDbVersion, kDefaultDbVersion).toString(); }
bool Preferences::setDbVersion(const QString &value) { return setPreference(kDbVersion, value); }
// The revision and the space figures are kept as decimal text and parsed back with toLongLong,
// which gives 0 for text that does not parse.
qint64 Preferences::getLastUpdateRevision() { return getPreference(kLastUpdateRevision, qint64(0)).toLongLong(); }
bool Preferences::setLastUpdateRevision(qint64 value) { return setPreference(kLastUpdateRevision, QString::number(value)); }
bool Preferences::getStartLocalSync() { return getPreference(kStartLocalSync, true).toBool(); }
bool Preferences::setStartLocalSync(bool value) { return setPreference(kStartLocalSync, QString::number(value)); }
bool Preferences::getEnableScreenShortcut() { return getPreference(kEnableScreenShortcut, true).toBool(); }
// These two setters return nothing; the write's result is not passed on.
void Preferences::setEnableScreenShortcut(bool value) { setPreference(kEnableScreenShortcut, QString::number(value)); }
QString Preferences::getScreenShortcutHotkey() { return getPreference(kScreenShortcutHotkey, kDefaultHotkey).toString(); }
void Preferences::setScreenShortcutHotkey(const QString &value) { setPreference(kScreenShortcutHotkey, value); }
bool Preferences::getDisplayColorMenu() { return getPreference(kDisplayColorMenu, false).toBool(); }
bool Preferences::setDisplayColorMenu(bool value) { return setPreference(kDisplayColorMenu, QString::number(value)); }
QString Preferences::getUserEmail() { return getPreference(kUserEmail, QString()).toString(); }
bool Preferences::setUserEmail(const QString &value) { return setPreference(kUserEmail, value); }
qint64 Preferences::getUsedSpace() { return getPreference(kUsedSpace, qint64(0)).toLongLong(); }
bool Preferences::setUsedSpace(qint64 value) { return setPreference(kUsedSpace, QString::number(value)); }
qint64 Preferences::getTotalSpace() { return getPreference(kTotalSpace, qint64(0)).toLongLong(); }
bool Preferences::setTotalSpace(qint64 value) { return setPreference(kTotalSpace, QString::number(value)); }
QString Preferences::getLinkDate() { return getPreference(kLinkDate, QString()).toString(); }

// Converted to local time before the date is taken, so the stored day is the user's calendar day,
// written as a four-digit year, month and day separated by slashes.
bool Preferences::setLinkDate(const QDateTime &value)
{
    return setPreference(kLinkDate, value.toLocalTime().date().toString(kLinkDateFormat));
}

QString Preferences::getAutologinUrl() { return getPreference(kAutologinUrl, QString()).toString(); }
bool Preferences::setAutologinUrl(const QString &value) { return setPreference(kAutologinUrl, value); }

// Order matters: tables are dropped through the open connection, closeDatabase then marks the
// database unusable so no thread reopens or recreates the file, and only then is the file removed
// with its -wal and -shm files.
void Preferences::resetDatabase()
{
    DataAccess *access = DataAccess::instance();
    access->dropTables();
    access->closeDatabase();
    access->deleteDatabaseFile();
}

// The folder DataAccess uses; asking for it creates nothing.
QString Preferences::dataFolderPath()
{
    return DataAccess::dataFolderPath();
}
