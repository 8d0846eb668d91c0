/*
 * Checks how client settings are read from an ini file: which keys are taken, how unusable values
 * fall back to defaults, how an environment variable overrides the broadcast address, and which of
 * several candidate places supplies the file. It also checks that the current settings feed the
 * global server host. Each case writes its ini into a temporary folder. Tests that change
 * environment variables restore them before comparing.
 */
#include <QtTest>

#include "ClientSettings.h"

// The settings file decides where the client connects and what it trusts;
// a missing or broken value must fall back to the product's default.
class tst_ClientSettings : public QObject
{
    Q_OBJECT

private slots:
    void fromFile_data();
    void fromFile();
    void broadcastStaysLocalWhenTheEnvironmentSaysSo_data();
    void broadcastStaysLocalWhenTheEnvironmentSaysSo();
    void fileBesideTheProgram();
    void fileOfAnInstalledProgram_data();
    void fileOfAnInstalledProgram();
    void serverHostFollowsTheCurrentSettings();
};

namespace {

// Writes text as kelvoserver.ini in folder, replacing any earlier file, and returns its path. It
// returns an empty string when the file cannot be opened, which callers check with isEmpty or by
// comparing the path.
QString writeIni(const QString &folder, const QByteArray &text)
{
    const QString path = folder + QStringLiteral("/kelvoserver.ini");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(text);
    return path;
}

QString writeIni(const QTemporaryDir &dir, const QByteArray &text)
{
    return writeIni(dir.path(), text);
}

// Joins every read value with '|' in a fixed order so one string comparison covers all fields; an
// empty CA file shows as two adjacent bars.
QString describe(const ClientSettings &s)
{
    return QStringList{s.host(),
                       QString::number(s.apiPort()),
                       QString::number(s.plainPort()),
                       QString::number(s.dataPort()),
                       QString::number(s.lanPort()),
                       s.caFile(),
                       s.webHost(),
                       s.downloadHost()}
        .join(QLatin1Char('|'));
}

} // namespace

void tst_ClientSettings::fromFile_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("expected"); // "<dir>" stands for the file's folder

    const QString defaults = QStringLiteral(KELVO_DEFAULT_HOST "|8443|10086|10087|10086||127.0.0.1:8080|127.0.0.1:8080");
    QTest::newRow("no file") << QByteArray() << defaults;
    // Keys are read only from the [config] group, so an ip under another group leaves every
    // default in place.
    QTest::newRow("other group only") << QByteArray("[general]\nip=10.0.0.1\n") << defaults;
    QTest::newRow("every key")
        << QByteArray("[config]\nip=api.kelvo.test\napi_port=9443\nplain_port=9086\ndata_port=9087\n"
                      "lan_port=9088\nca_file=/etc/kelvo/ca.pem\nweb_host=web.test:81\ndownload_host=dl.test\n")
        << QStringLiteral("api.kelvo.test|9443|9086|9087|9088|/etc/kelvo/ca.pem|web.test:81|dl.test");
    // A non-numeric port, zero, a value above 65535 and a negative value each fall back to their
    // defaults.
    QTest::newRow("unusable ports")
        << QByteArray("[config]\napi_port=abc\nplain_port=0\ndata_port=70000\nlan_port=-1\n") << defaults;
    QTest::newRow("empty host") << QByteArray("[config]\nip=\n") << defaults;
    // A relative ca_file is resolved against the folder that holds the ini.
    QTest::newRow("relative authority file")
        << QByteArray("[config]\nca_file=certs/ca.pem\n")
        << QStringLiteral(KELVO_DEFAULT_HOST "|8443|10086|10087|10086|<dir>/certs/ca.pem|127.0.0.1:8080|127.0.0.1:8080");
}

void tst_ClientSettings::fromFile()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A null ini means no file at all: the path names a file that is never written.
    const QString path = ini.isNull() ? dir.filePath(QStringLiteral("missing.ini")) : writeIni(dir, ini);
    QVERIFY(!path.isEmpty());
    // The placeholder becomes the folder's absolute path so the expected text matches the resolved
    // CA path.
    expected.replace(QStringLiteral("<dir>"), QDir(dir.path()).absolutePath());
    QCOMPARE(describe(ClientSettings::fromFile(path)), expected);
}

void tst_ClientSettings::broadcastStaysLocalWhenTheEnvironmentSaysSo_data()
{
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("expected");

    QTest::newRow("nothing set") << QByteArray() << QByteArray() << "255.255.255.255";
    QTest::newRow("file only") << QByteArray() << QByteArray("[config]\nlan_broadcast=127.0.0.255\n") << "127.0.0.255";
    QTest::newRow("environment only") << QByteArray("127.255.255.255") << QByteArray() << "127.255.255.255";
    QTest::newRow("environment beats the file")
        << QByteArray("127.255.255.255") << QByteArray("[config]\nlan_broadcast=255.255.255.255\n") << "127.255.255.255";
}

void tst_ClientSettings::broadcastStaysLocalWhenTheEnvironmentSaysSo()
{
    QFETCH(QByteArray, environment);
    QFETCH(QByteArray, ini);
    QFETCH(QString, expected);

    // The variable is restored before any comparison, because a failing QCOMPARE returns at once
    // and would leave the changed value for later tests.
    const QByteArray saved = qgetenv("KELVO_LAN_BROADCAST");
    if (environment.isEmpty())
        qunsetenv("KELVO_LAN_BROADCAST");
    else
        qputenv("KELVO_LAN_BROADCAST", environment);

    QTemporaryDir dir;
    const QString path = writeIni(dir, ini);
    const QString fromFile = ClientSettings::fromFile(path).lanBroadcast();
    // A default-constructed object also reads the variable; its value is checked only in rows
    // without a file.
    const QString fromDefaults = ClientSettings().lanBroadcast();
    qputenv("KELVO_LAN_BROADCAST", saved);

    QCOMPARE(fromFile, expected);
    // Rows with a file expect the file's value, which a default object never sees.
    if (ini.isEmpty())
        QCOMPARE(fromDefaults, expected);
}

void tst_ClientSettings::fileBesideTheProgram()
{
    // The first candidate place is the executable's own folder.
    QCOMPARE(ClientSettings::programFolderFile(), QCoreApplication::applicationDirPath() + "/kelvoserver.ini");
}

void tst_ClientSettings::fileOfAnInstalledProgram_data()
{
    // Which of the four places hold a file, and the one that is read.
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QString>("read");
    // With no file anywhere, the path beside the program is still returned, and reading it yields
    // the default host.
    QTest::newRow("none: beside the program, missing") << QStringList{} << "beside";
    QTest::newRow("installed only") << QStringList{"installed"} << "installed";
    QTest::newRow("the machine's before the installed") << QStringList{"system", "installed"} << "system";
    QTest::newRow("the user's before the machine's") << QStringList{"user", "system", "installed"} << "user";
    QTest::newRow("beside the program before all") << QStringList{"beside", "user", "system", "installed"} << "beside";
}

void tst_ClientSettings::fileOfAnInstalledProgram()
{
    QFETCH(QStringList, present);
    QFETCH(QString, read);

    QTemporaryDir dir;
    // A fake installation under the temporary folder: the program sits in usr/bin, and the
    // installed file lies at the relative path KELVO_INSTALLED_SETTINGS from there.
    const QString program = dir.filePath(QStringLiteral("usr/bin"));
    const QMap<QString, QString> places{
        {QStringLiteral("beside"), program + QStringLiteral("/kelvoserver.ini")},
        {QStringLiteral("user"), dir.filePath(QStringLiteral("config/kelvo/kelvoserver.ini"))},
        {QStringLiteral("system"), dir.filePath(QStringLiteral("xdg/kelvo/kelvoserver.ini"))},
        {QStringLiteral("installed"), QDir::cleanPath(program + QLatin1Char('/') + QStringLiteral(KELVO_INSTALLED_SETTINGS))},
    };
    QVERIFY(QDir().mkpath(program));
    for (const QString &place : present) {
        const QString file = places.value(place);
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        // Each file's ip is set to its place name, so the final host check shows which file was
        // actually read.
        QVERIFY(writeIni(QFileInfo(file).path(), "[config]\nip=" + place.toLatin1() + "\n") == file);
    }
    const QByteArray savedHome = qgetenv("XDG_CONFIG_HOME");
    const QByteArray savedDirs = qgetenv("XDG_CONFIG_DIRS");
    // The user and system places follow XDG_CONFIG_HOME and XDG_CONFIG_DIRS, which point into the
    // temporary folder only during the lookup.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(dir.filePath(QStringLiteral("xdg"))));
    const QString chosen = ClientSettings::settingsFileFor(program);
    qputenv("XDG_CONFIG_HOME", savedHome);
    qputenv("XDG_CONFIG_DIRS", savedDirs);

    QCOMPARE(chosen, places.value(read));
    // When no file exists, the chosen path is missing and the host falls back to the default.
    QCOMPARE(ClientSettings::fromFile(chosen).host(), present.isEmpty() ? ClientSettings().host() : read);
}

void tst_ClientSettings::serverHostFollowsTheCurrentSettings()
{
    QTemporaryDir dir;
    // setCurrent replaces the settings that every caller reads; fillServerHost then copies their
    // host into serverHost.
    ClientSettings::setCurrent(ClientSettings::fromFile(writeIni(dir, "[config]\nip=127.0.0.9\napi_port=1234\n")));
    QCOMPARE(ClientSettings::current().apiPort(), quint16(1234));
    ClientSettings::fillServerHost();
    QCOMPARE(serverHost, QStringLiteral("127.0.0.9"));
}

QTEST_GUILESS_MAIN(tst_ClientSettings)
#include "tst_ClientSettings.moc"
