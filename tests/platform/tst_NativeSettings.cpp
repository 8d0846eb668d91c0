/*
 * Tests NativeSettings, a store addressed by registry-style paths that reports QSettings statuses,
 * with KELVO_PLATFORM_ROOT pointed at a temporary folder. Values are written through one object
 * and read through a fresh one, so each check goes through storage rather than through the
 * writer's memory. Writing to the Run key must also create an autostart entry at the path
 * Registry::autostartEntryPath gives, and the Exec line in that entry must quote the command.
 */
#include "NativeSettings.h"

#include "Registry.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class tst_NativeSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void valuesKeepTheirKind_data();
    void valuesKeepTheirKind();
    void runValueIsARegistryStringWithAnAutostartEntry();
    void missingKeyGivesTheDefault();
    void groupsAreSubKeys();
    void autostartCommandIsQuoted_data();
    void autostartCommandIsQuoted();

private:
    // One folder serves the whole run, and init only points the variable at it again. Entries one
    // test leaves behind are therefore seen by the next unless they are removed.
    QTemporaryDir m_root;
};

void tst_NativeSettings::init()
{
    // Runs before every test function, so the root is set before any NativeSettings is made.
    qputenv("KELVO_PLATFORM_ROOT", QFile::encodeName(m_root.path()));
}

void tst_NativeSettings::valuesKeepTheirKind_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::newRow("text") << QVariant(QStringLiteral("socks=10.0.0.5:1080"));
    QTest::newRow("number") << QVariant(1);
    QTest::newRow("long number") << QVariant(qlonglong(1) << 40);
    QTest::newRow("texts") << QVariant(QStringList{"a", "b c"});
    // The expected value keeps an embedded NUL, so any cut at it fails the comparison.
    QTest::newRow("bytes") << QVariant(QByteArray("\0\x01", 2));
}

void tst_NativeSettings::valuesKeepTheirKind()
{
    QFETCH(QVariant, value);
    const QString path = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
    NativeSettings writer(path);
    writer.setValue(QStringLiteral("Entry"), value);
    QCOMPARE(writer.status(), QSettings::NoError);
    NativeSettings reader(path);
    // Key lookup ignores case, so "entry" finds "Entry", while childKeys reports the case the key
    // was written with.
    QCOMPARE(reader.value(QStringLiteral("entry")), value);
    QVERIFY(reader.childKeys().contains(QStringLiteral("Entry")));
    reader.remove(QStringLiteral("Entry"));
    QVERIFY(!NativeSettings(path).contains(QStringLiteral("Entry")));
}

void tst_NativeSettings::runValueIsARegistryStringWithAnAutostartEntry()
{
    NativeSettings run(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"));
    run.setValue(QStringLiteral("KELVO"), QStringLiteral("/usr/bin/kelvo"));
    HKEY key = nullptr;
    QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_READ, &key),
             LSTATUS(ERROR_SUCCESS));
    DWORD type = 0;
    // The value is read back through RegQueryValueExW to check that it was stored as REG_SZ, a
    // string, and not as some other kind.
    QCOMPARE(RegQueryValueExW(key, u"KELVO", nullptr, &type, nullptr, nullptr), LSTATUS(ERROR_SUCCESS));
    QCOMPARE(type, REG_SZ);
    RegCloseKey(key);
    QVERIFY(QFile::exists(Registry::autostartEntryPath(QStringLiteral("KELVO"))));
    run.remove(QStringLiteral("KELVO"));
    QVERIFY(!run.contains(QStringLiteral("KELVO")));
    // Removing the value also deletes its autostart entry.
    QVERIFY(!QFile::exists(Registry::autostartEntryPath(QStringLiteral("KELVO"))));
}

void tst_NativeSettings::missingKeyGivesTheDefault()
{
    // Forward slashes work as separators, and a missing key gives the caller's default and no
    // groups rather than an error. Only an unknown root fails, with AccessError on write.
    NativeSettings settings(QStringLiteral("HKEY_CURRENT_USER/Software/Nothing/Here"));
    QCOMPARE(settings.value(QStringLiteral("ProxyEnable"), QStringLiteral("0")).toString(), QStringLiteral("0"));
    QVERIFY(settings.childGroups().isEmpty());
    NativeSettings unknownRoot(QStringLiteral("HKEY_NOWHERE\\x"));
    unknownRoot.setValue(QStringLiteral("a"), 1);
    QCOMPARE(unknownRoot.status(), QSettings::AccessError);
}

void tst_NativeSettings::groupsAreSubKeys()
{
    // HKCU stands for HKEY_CURRENT_USER, as the read below through the full name confirms.
    NativeSettings settings(QStringLiteral("HKCU\\Software\\Kelvo"));
    settings.setValue(QStringLiteral("proxy/port"), 1080);
    settings.setValue(QStringLiteral("top"), QStringLiteral("x"));
    QCOMPARE(settings.childGroups(), QStringList{QStringLiteral("proxy")});
    QCOMPARE(settings.childKeys(), QStringList{QStringLiteral("top")});
    QCOMPARE(NativeSettings(QStringLiteral("HKEY_CURRENT_USER/Software/Kelvo/proxy")).value(QStringLiteral("port")), QVariant(1080));
    // Removing a group removes its subkey and everything in it, while values beside it stay.
    settings.remove(QStringLiteral("proxy"));
    QVERIFY(settings.childGroups().isEmpty());
    QCOMPARE(settings.value(QStringLiteral("top")), QVariant(QStringLiteral("x")));
}

void tst_NativeSettings::autostartCommandIsQuoted_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("exec");
    QTest::newRow("blank") << "/opt/my apps/kelvo" << "Exec=\"/opt/my apps/kelvo\"";
    QTest::newRow("dollar and backslash") << "/opt/a$b\\c" << "Exec=\"/opt/a\\\\$b\\\\\\\\c\"";
    QTest::newRow("percent") << "/opt/100%/kelvo" << "Exec=\"/opt/100%%/kelvo\"";
    QTest::newRow("already quoted with an argument") << "\"/opt/k/kelvo\" /home" << "Exec=\"/opt/k/kelvo\" /home";
}

void tst_NativeSettings::autostartCommandIsQuoted()
{
    QFETCH(QString, command);
    QFETCH(QString, exec);
    NativeSettings run(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"));
    run.setValue(QStringLiteral("KELVO"), command);
    QFile entry(Registry::autostartEntryPath(QStringLiteral("KELVO")));
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'));
    // Lines are joined with | in the failure message so the whole entry shows on one line.
    QVERIFY2(lines.contains(exec), qPrintable(lines.join(QLatin1Char('|'))));
}

QTEST_GUILESS_MAIN(tst_NativeSettings)
#include "tst_NativeSettings.moc"
