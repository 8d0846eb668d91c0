/*
 * Tests Preferences, a name-value store kept in the preferences table of the shared database. The
 * tests cover the defaults on an empty table and how stored text reads back as booleans and 64-bit
 * numbers. They also cover paired setters and getters, which fail when half of a pair is missing,
 * and the range checks on proxy codes. The account token, the secret and the proxy password are
 * sealed with DataProtection and Base64-encoded before they are stored. The tests check that the
 * stored text hides the value, that legacy clear text still reads, that a value sealed under
 * another root reads as empty, and that no secret reaches the captured diagnostics.
 */
#include "DataAccess.h"
#include "DataProtection.h"
#include "DiagnosticCapture.h"
#include "Preferences.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>

using Getter = std::function<QVariant(Preferences &)>;
// Registers the getter type with Qt's metatype system so the defaults table can carry one lambda
// per row.
Q_DECLARE_METATYPE(Getter)

namespace {

// Reads the raw values for a key straight from the table, bypassing Preferences, so tests can see
// the stored encoding and count duplicate rows. A failed query returns a marker entry.
QStringList storedValues(const QString &name)
{
    QSqlQuery query(DataAccess::instance()->database());
    query.prepare(QStringLiteral("SELECT value FROM preferences WHERE name = :name"));
    query.bindValue(QStringLiteral(":name"), name);
    QStringList values;
    if (!query.exec())
        return {QStringLiteral("<query failed>")};
    while (query.next())
        values << query.value(0).toString();
    return values;
}

// Returns empty unless exactly one row exists, so a duplicate row also makes comparisons fail.
QString storedValue(const QString &name)
{
    const QStringList values = storedValues(name);
    return values.size() == 1 ? values.first() : QString();
}

} // namespace

class tst_Preferences : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void defaults_data();
    void defaults();
    void booleanTexts_data();
    void booleanTexts();
    void numbersFromText_data();
    void numbersFromText();
    void booleanStoredAsDigit();
    void writingTwiceKeepsOneRow();
    void objectsShareTheTable();
    void limitSetters();
    void proxyCodesOutOfRange_data();
    void proxyCodesOutOfRange();
    void proxyServer();
    void proxyAuth();
    void accountToken();
    void linkDateIsLocal();
    void protectedValuesAreSealed_data();
    void protectedValuesAreSealed();
    void clearTextLegacyValue();
    void otherUsersValueReadsEmpty();
    void secretsNeverLogged();
    void dataFolderBelowUserData();
};

// Each test function and each data row starts with no stored preferences, so every getter falls
// back to its default.
void tst_Preferences::init()
{
    QSqlQuery query(DataAccess::instance()->database());
    QVERIFY(query.exec(QStringLiteral("DELETE FROM preferences")));
}

// Each row pairs a getter with the value it must return on an empty table. Speeds and the database
// version come back as strings, while revisions and space counts come back as qint64. The three
// pair getters return false when nothing is stored.
void tst_Preferences::defaults_data()
{
    QTest::addColumn<Getter>("getter");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("display prompt") << Getter([](Preferences &p) { return QVariant(p.getDisplayPrompt()); }) << QVariant(true);
    QTest::newRow("start automatically") << Getter([](Preferences &p) { return QVariant(p.getStartAutomatically()); }) << QVariant(true);
    QTest::newRow("link computer") << Getter([](Preferences &p) { return QVariant(p.getAccountLinkComputer()); }) << QVariant(true);
    QTest::newRow("download limited") << Getter([](Preferences &p) { return QVariant(p.getDownloadIsLimited()); }) << QVariant(false);
    QTest::newRow("download speed") << Getter([](Preferences &p) { return QVariant(p.getDownloadLimitedSpeed()); }) << QVariant("1");
    QTest::newRow("upload type") << Getter([](Preferences &p) { return QVariant(p.getUploadLimitedType()); }) << QVariant(0);
    QTest::newRow("upload speed") << Getter([](Preferences &p) { return QVariant(p.getUploadLimitedSpeed()); }) << QVariant("1");
    QTest::newRow("proxy setting") << Getter([](Preferences &p) { return QVariant(p.getProxySetting()); }) << QVariant(0);
    QTest::newRow("proxy type") << Getter([](Preferences &p) { return QVariant(p.getProxyType()); }) << QVariant(0);
    QTest::newRow("proxy host") << Getter([](Preferences &p) { return QVariant(p.getProxyServerIp()); }) << QVariant(QString());
    QTest::newRow("proxy auth needed") << Getter([](Preferences &p) { return QVariant(p.getProxyNeedAuth()); }) << QVariant(false);
    QTest::newRow("folder") << Getter([](Preferences &p) { return QVariant(p.getSharedFolderLocation()); }) << QVariant(QString());
    QTest::newRow("user name") << Getter([](Preferences &p) { return QVariant(p.getUserName()); }) << QVariant(QString());
    QTest::newRow("db version") << Getter([](Preferences &p) { return QVariant(p.getDbVersion()); }) << QVariant("1.0.0.0");
    QTest::newRow("last revision") << Getter([](Preferences &p) { return QVariant(p.getLastUpdateRevision()); }) << QVariant(qint64(0));
    QTest::newRow("LAN exchange") << Getter([](Preferences &p) { return QVariant(p.getStartLocalSync()); }) << QVariant(true);
    QTest::newRow("screen shortcut") << Getter([](Preferences &p) { return QVariant(p.getEnableScreenShortcut()); }) << QVariant(true);
    QTest::newRow("hot key") << Getter([](Preferences &p) { return QVariant(p.getScreenShortcutHotkey()); }) << QVariant("Ctrl+Alt+Q");
    QTest::newRow("colour menu") << Getter([](Preferences &p) { return QVariant(p.getDisplayColorMenu()); }) << QVariant(false);
    QTest::newRow("used space") << Getter([](Preferences &p) { return QVariant(p.getUsedSpace()); }) << QVariant(qint64(0));
    QTest::newRow("total space") << Getter([](Preferences &p) { return QVariant(p.getTotalSpace()); }) << QVariant(qint64(0));
    QTest::newRow("link date") << Getter([](Preferences &p) { return QVariant(p.getLinkDate()); }) << QVariant(QString());
    QTest::newRow("account token") << Getter([](Preferences &p) {
        QString token, secret;
        return QVariant(p.getAccountToken(token, secret));
    }) << QVariant(false);
    QTest::newRow("proxy server") << Getter([](Preferences &p) {
        QString host, port;
        return QVariant(p.getProxyServer(host, port));
    }) << QVariant(false);
    QTest::newRow("account resource") << Getter([](Preferences &p) {
        QString resource;
        return QVariant(p.getAccountResource(resource));
    }) << QVariant(false);
}

void tst_Preferences::defaults()
{
    QFETCH(Getter, getter);
    QFETCH(QVariant, expected);
    Preferences preferences;
    QCOMPARE(getter(preferences), expected);
}

// Only '0', 'false' in any case and the empty string read as false. Any other text, such as 'yes'
// or '2', reads as true.
void tst_Preferences::booleanTexts_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("value");
    QTest::newRow("0") << "0" << false;
    QTest::newRow("false") << "false" << false;
    QTest::newRow("FALSE") << "FALSE" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("1") << "1" << true;
    QTest::newRow("yes") << "yes" << true;
    QTest::newRow("2") << "2" << true;
}

void tst_Preferences::booleanTexts()
{
    QFETCH(QString, stored);
    QFETCH(bool, value);
    Preferences preferences;
    QVERIFY(preferences.setPreference(QStringLiteral("display_prompt"), stored));
    QCOMPARE(preferences.getDisplayPrompt(), value);
}

// The whole text must parse as a 64-bit number. Trailing characters such as in '12abc', or an
// empty value, give 0 rather than a partial number.
void tst_Preferences::numbersFromText_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<qint64>("value");
    QTest::newRow("decimal") << "42" << qint64(42);
    QTest::newRow("beyond 32 bits") << "9000000000" << qint64(9'000'000'000LL);
    QTest::newRow("not a number") << "12abc" << qint64(0);
    QTest::newRow("empty") << "" << qint64(0);
}

void tst_Preferences::numbersFromText()
{
    QFETCH(QString, stored);
    QFETCH(qint64, value);
    Preferences preferences;
    QVERIFY(preferences.setPreference(QStringLiteral("LastUpdateRevision"), stored));
    QCOMPARE(preferences.getLastUpdateRevision(), value);
}

// Setters store booleans as the digits '0' and '1', and numbers as decimal text, even when the
// number needs more than 32 bits.
void tst_Preferences::booleanStoredAsDigit()
{
    Preferences preferences;
    QVERIFY(preferences.setDisplayPrompt(false));
    QCOMPARE(storedValue(QStringLiteral("display_prompt")), QStringLiteral("0"));
    QVERIFY(!preferences.getDisplayPrompt());
    QVERIFY(preferences.setStartLocalSync(true));
    QCOMPARE(storedValue(QStringLiteral("startLocalSync")), QStringLiteral("1"));
    QVERIFY(preferences.setUsedSpace(9'000'000'001LL));
    QCOMPARE(storedValue(QStringLiteral("used_space")), QStringLiteral("9000000001"));
    preferences.setEnableScreenShortcut(false);
    QVERIFY(!preferences.getEnableScreenShortcut());
}

// Saving the same key again overwrites its one row instead of adding a second row.
void tst_Preferences::writingTwiceKeepsOneRow()
{
    Preferences preferences;
    QVERIFY(preferences.setUserName(QStringLiteral("first")));
    QVERIFY(preferences.setUserName(QStringLiteral("second")));
    QCOMPARE(storedValues(QStringLiteral("User_name")), QStringList{"second"});
    // Keys compare exactly, letter case included.
    QVERIFY(preferences.setPreference(QStringLiteral("user_name"), QStringLiteral("other")));
    QCOMPARE(preferences.getUserName(), QStringLiteral("second"));
}

// Values live in the database, not in the object, so a second instance sees the first instance's
// write at once.
void tst_Preferences::objectsShareTheTable()
{
    Preferences writer;
    Preferences reader;
    QVERIFY(writer.setSharedFolderLocation(QStringLiteral("/home/u/K")));
    QCOMPARE(reader.getSharedFolderLocation(), QStringLiteral("/home/u/K"));
}

// Turning a limit or proxy auth off stores only the flag. The speed or credentials from the
// earlier 'on' call stay, so 200, 50 and me/pw still read back.
void tst_Preferences::limitSetters()
{
    Preferences preferences;
    QVERIFY(preferences.setDownloadLimit(true, 200));
    QVERIFY(preferences.setDownloadLimit(false, 300));
    QVERIFY(!preferences.getDownloadIsLimited());
    QCOMPARE(preferences.getDownloadLimitedSpeed(), QStringLiteral("200"));

    QVERIFY(preferences.setUploadLimit(1, 50));
    QVERIFY(preferences.setUploadLimit(0, 60));
    QCOMPARE(preferences.getUploadLimitedType(), 0);
    QCOMPARE(preferences.getUploadLimitedSpeed(), QStringLiteral("50"));

    QVERIFY(preferences.setProxyAuth(true, QStringLiteral("me"), QStringLiteral("pw")));
    QVERIFY(preferences.setProxyAuth(false, QStringLiteral("other"), QStringLiteral("pw2")));
    QVERIFY(!preferences.getProxyNeedAuth());
    QString user, password;
    QVERIFY(preferences.getProxyAuth(user, password));
    QCOMPARE(user, QStringLiteral("me"));
    QCOMPARE(password, QStringLiteral("pw"));
}

// An out-of-range code makes the setter return false and keeps the value stored before it, 1 for
// the setting and 0 for the type. Rejected codes are negatives, a setting above 2 and a type above
// 1.
void tst_Preferences::proxyCodesOutOfRange_data()
{
    QTest::addColumn<bool>("setting");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("setting 2") << true << 2 << true;
    QTest::newRow("setting 3") << true << 3 << false;
    QTest::newRow("setting -1") << true << -1 << false;
    QTest::newRow("type 1") << false << 1 << true;
    QTest::newRow("type 2") << false << 2 << false;
    QTest::newRow("type -1") << false << -1 << false;
}

void tst_Preferences::proxyCodesOutOfRange()
{
    QFETCH(bool, setting);
    QFETCH(int, value);
    QFETCH(bool, accepted);
    Preferences preferences;
    QVERIFY(setting ? preferences.setProxySetting(1) : preferences.setProxyType(0));
    QCOMPARE(setting ? preferences.setProxySetting(value) : preferences.setProxyType(value), accepted);
    const int stored = setting ? preferences.getProxySetting() : preferences.getProxyType();
    QCOMPARE(stored, accepted ? value : (setting ? 1 : 0));
}

// getProxyServer succeeds only when both host and port are stored. With no host it fails and
// leaves the port argument as it was. With a host but no port it fails yet still writes the host
// out.
void tst_Preferences::proxyServer()
{
    Preferences preferences;
    QString host, port = QStringLiteral("untouched");
    QVERIFY(preferences.setProxyServer(QString(), QStringLiteral("8080")));
    QVERIFY(!preferences.getProxyServer(host, port));
    QCOMPARE(port, QStringLiteral("untouched"));

    QVERIFY(preferences.setProxyServer(QStringLiteral("127.0.0.1"), QString()));
    QVERIFY(!preferences.getProxyServer(host, port));
    QCOMPARE(host, QStringLiteral("127.0.0.1"));

    QVERIFY(preferences.setProxyServer(QStringLiteral("127.0.0.1"), QStringLiteral("3128")));
    QVERIFY(preferences.getProxyServer(host, port));
    QCOMPARE(port, QStringLiteral("3128"));
    QCOMPARE(preferences.getProxyServerIp(), QStringLiteral("127.0.0.1"));
}

// A proxy account written directly, with no password row, does not satisfy getProxyAuth. Once the
// setter has stored an empty password, the read succeeds. An empty account makes the read fail
// again.
void tst_Preferences::proxyAuth()
{
    Preferences preferences;
    QString user, password;
    QVERIFY(!preferences.getProxyAuth(user, password));
    QVERIFY(preferences.setPreference(QStringLiteral("proxy_auth_account"), QStringLiteral("me")));
    QVERIFY(!preferences.getProxyAuth(user, password));
    QVERIFY(preferences.setProxyAuth(true, QStringLiteral("me"), QString()));
    QVERIFY(preferences.getProxyAuth(user, password));
    QVERIFY(password.isEmpty());
    QVERIFY(preferences.setProxyAuth(true, QString(), QStringLiteral("pw")));
    QVERIFY(!preferences.getProxyAuth(user, password));
}

// Both token and secret must be present for success, but the token is still written out when only
// the secret is missing.
void tst_Preferences::accountToken()
{
    Preferences preferences;
    QString token, secret;
    QVERIFY(preferences.setAccountToken(QStringLiteral("tok"), QString()));
    QVERIFY(!preferences.getAccountToken(token, secret));
    QCOMPARE(token, QStringLiteral("tok"));
    QVERIFY(preferences.setAccountToken(QStringLiteral("tok"), QStringLiteral("sec")));
    QVERIFY(preferences.getAccountToken(token, secret));
    QCOMPARE(secret, QStringLiteral("sec"));
    QVERIFY(preferences.setAccountToken(QString(), QStringLiteral("sec")));
    QVERIFY(!preferences.getAccountToken(token, secret));
}

// With TZ set to a zone eight hours ahead of UTC, 23:59:30 UTC already falls on the next local
// day. The expected string therefore shows that getLinkDate formats in local time, as
// year/month/day with slashes.
void tst_Preferences::linkDateIsLocal()
{
    const QByteArray savedZone = qgetenv("TZ");
    qputenv("TZ", "Asia/Shanghai");
    Preferences preferences;
    QVERIFY(preferences.setLinkDate(QDateTime(QDate(2012, 1, 5), QTime(23, 59, 30), Qt::UTC)));
    QCOMPARE(preferences.getLinkDate(), QStringLiteral("2012/01/06"));
    if (savedZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", savedZone);
}

void tst_Preferences::protectedValuesAreSealed_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::newRow("token") << "account_token" << "token-1234";
    QTest::newRow("secret") << "account_secret" << QStringLiteral("秘密-secret");
    QTest::newRow("proxy password") << "proxy_auth_password" << "p@ss word";
}

// Each row checks one protected value, including non-ASCII text. The stored text must not contain
// the clear value, must be strict Base64 whose bytes DataProtection recognises as sealed, and must
// read back unchanged through the getter.
void tst_Preferences::protectedValuesAreSealed()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    Preferences preferences;
    QVERIFY(preferences.setAccountToken(QStringLiteral("token-1234"), QStringLiteral("秘密-secret")));
    QVERIFY(preferences.setProxyAuth(true, QStringLiteral("me"), QStringLiteral("p@ss word")));

    const QString stored = storedValue(name);
    QVERIFY(!stored.contains(value));
    // AbortOnBase64DecodingErrors turns any character outside Base64 into a failed result, which
    // fails the next check.
    const auto decoded = QByteArray::fromBase64Encoding(stored.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QVERIFY(decoded);
    QVERIFY(DataProtection::looksProtected(*decoded));

    QString token, secret, user, password;
    QVERIFY(preferences.getAccountToken(token, secret));
    QVERIFY(preferences.getProxyAuth(user, password));
    const QMap<QString, QString> read = {
        {QStringLiteral("account_token"), token},
        {QStringLiteral("account_secret"), secret},
        {QStringLiteral("proxy_auth_password"), password},
    };
    QCOMPARE(read.value(name), value);
}

void tst_Preferences::clearTextLegacyValue()
{
    Preferences preferences;
    // "abcd1234" is valid Base64 too: it must still be taken as clear text.
    QVERIFY(preferences.setPreference(QStringLiteral("account_token"), QStringLiteral("abcd1234")));
    QVERIFY(preferences.setPreference(QStringLiteral("account_secret"), QStringLiteral("legacy secret")));
    QString token, secret;
    QVERIFY(preferences.getAccountToken(token, secret));
    QCOMPARE(token, QStringLiteral("abcd1234"));
    QCOMPARE(secret, QStringLiteral("legacy secret"));

    QVERIFY(preferences.setAccountToken(token, secret));
    QVERIFY(storedValue(QStringLiteral("account_token")) != QStringLiteral("abcd1234"));
    QVERIFY(storedValue(QStringLiteral("account_secret")) != QStringLiteral("legacy secret"));
    QVERIFY(preferences.getAccountToken(token, secret));
    QCOMPARE(token, QStringLiteral("abcd1234"));
}

void tst_Preferences::otherUsersValueReadsEmpty()
{
    // Values sealed while the root variable points at a temporary directory are stored under the
    // normal root. The token read then fails and clears its output. Proxy auth still succeeds, but
    // with an empty password.
    QTemporaryDir otherUser;
    QVERIFY(otherUser.isValid());
    const QByteArray savedRoot = qgetenv("KELVO_PLATFORM_ROOT");
    qputenv("KELVO_PLATFORM_ROOT", QFile::encodeName(otherUser.path()));
    QByteArray foreignToken, foreignPassword;
    const bool sealed = DataProtection::protect("their token", &foreignToken)
        && DataProtection::protect("their password", &foreignPassword);
    // The root is put back before Preferences reads anything, so the unsealing runs under the
    // normal root.
    qputenv("KELVO_PLATFORM_ROOT", savedRoot);
    QVERIFY(sealed);

    Preferences preferences;
    QVERIFY(preferences.setPreference(QStringLiteral("account_token"), QString::fromLatin1(foreignToken.toBase64())));
    QVERIFY(preferences.setPreference(QStringLiteral("account_secret"), QString::fromLatin1(foreignToken.toBase64())));
    QVERIFY(preferences.setPreference(QStringLiteral("proxy_auth_account"), QStringLiteral("me")));
    QVERIFY(preferences.setPreference(QStringLiteral("proxy_auth_password"), QString::fromLatin1(foreignPassword.toBase64())));
    QString token = QStringLiteral("x"), secret, user, password = QStringLiteral("x");
    QVERIFY(!preferences.getAccountToken(token, secret));
    QVERIFY(token.isEmpty());
    QVERIFY(preferences.getProxyAuth(user, password));
    QVERIFY(password.isEmpty());
}

// Forces both failure paths that could log a value, a failed seal and a failed SQL statement,
// while DiagnosticCapture records output. Every captured line must then lack the secret. The
// capture must not be empty, so that the check actually tests something.
void tst_Preferences::secretsNeverLogged()
{
    const QString secret = QStringLiteral("never-in-a-log-7f3a");
    Preferences preferences;
    std::optional<DiagnosticCapture> diagnostics;
    // The optional lets capture end at a chosen point, after the lines are taken and before the
    // checks run.
    diagnostics.emplace();

    // The key cannot be made below a regular file, so sealing fails.
    QTemporaryDir scratch;
    QFile blocker(scratch.filePath(QStringLiteral("blocker")));
    const bool blocked = scratch.isValid() && blocker.open(QIODevice::WriteOnly);
    blocker.close();
    const QByteArray savedRoot = qgetenv("KELVO_PLATFORM_ROOT");
    // The root points below a regular file, so no directory can be created there and sealing fails
    // for both setters.
    qputenv("KELVO_PLATFORM_ROOT", QFile::encodeName(blocker.fileName() + QStringLiteral("/root")));
    const bool tokenStored = preferences.setAccountToken(secret, secret);
    const bool passwordStored = preferences.setProxyAuth(true, QStringLiteral("me"), secret);
    qputenv("KELVO_PLATFORM_ROOT", savedRoot);

    // A statement that fails on a value must not echo the value either.
    QSqlQuery query(DataAccess::instance()->database());
    // Renaming the table away makes the setter's statement fail. It is renamed back before any
    // check, so later tests find the table again.
    const bool dropped = query.exec(QStringLiteral("ALTER TABLE preferences RENAME TO preferences_away"));
    const bool written = preferences.setAccountToken(secret, secret);
    const bool restored = query.exec(QStringLiteral("ALTER TABLE preferences_away RENAME TO preferences"));

    const QStringList capturedLines = diagnostics->lines();
    diagnostics.reset();
    QVERIFY(blocked);
    QVERIFY(!tokenStored);
    QVERIFY(!passwordStored);
    QVERIFY(dropped && restored);
    QVERIFY(!written);
    QVERIFY(!capturedLines.isEmpty());
    for (const QString &line : std::as_const(capturedLines))
        QVERIFY2(!line.contains(secret), qPrintable(line));
    QString token, stored;
    // Neither failed write left a token and secret that can be read.
    QVERIFY(!preferences.getAccountToken(token, stored));
}

void tst_Preferences::dataFolderBelowUserData()
{
    // The data folder lies at a fixed subpath under XDG_DATA_HOME. The database file sits inside
    // it and already exists once DataAccess is up.
    const QString folder = Preferences::dataFolderPath();
    QCOMPARE(QFileInfo(folder).fileName(), QStringLiteral("KELVO"));
    QCOMPARE(folder, qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/kelvo/KELVO"));
    QCOMPARE(DataAccess::instance()->database().databaseName(), folder + QStringLiteral("/kelvo.db"));
    QVERIFY(QFileInfo(folder + QStringLiteral("/kelvo.db")).isFile());
}

QTEST_GUILESS_MAIN(tst_Preferences)
#include "tst_Preferences.moc"
