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

private:
    QTemporaryDir m_root;
};

void tst_NativeSettings::init()
{
    qputenv("KELVO_PLATFORM_ROOT", QFile::encodeName(m_root.path()));
}

void tst_NativeSettings::valuesKeepTheirKind_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::newRow("text") << QVariant(QStringLiteral("socks=10.0.0.5:1080"));
    QTest::newRow("number") << QVariant(1);
    QTest::newRow("long number") << QVariant(qlonglong(1) << 40);
    QTest::newRow("texts") << QVariant(QStringList{"a", "b c"});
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
    QCOMPARE(RegQueryValueExW(key, u"KELVO", nullptr, &type, nullptr, nullptr), LSTATUS(ERROR_SUCCESS));
    QCOMPARE(type, REG_SZ);
    RegCloseKey(key);
    QVERIFY(QFile::exists(Registry::autostartEntryPath(QStringLiteral("KELVO"))));
    run.remove(QStringLiteral("KELVO"));
    QVERIFY(!run.contains(QStringLiteral("KELVO")));
    QVERIFY(!QFile::exists(Registry::autostartEntryPath(QStringLiteral("KELVO"))));
}

void tst_NativeSettings::missingKeyGivesTheDefault()
{
    NativeSettings settings(QStringLiteral("HKEY_CURRENT_USER/Software/Nothing/Here"));
    QCOMPARE(settings.value(QStringLiteral("ProxyEnable"), QStringLiteral("0")).toString(), QStringLiteral("0"));
    QVERIFY(settings.childGroups().isEmpty());
    NativeSettings unknownRoot(QStringLiteral("HKEY_NOWHERE\\x"));
    unknownRoot.setValue(QStringLiteral("a"), 1);
    QCOMPARE(unknownRoot.status(), QSettings::AccessError);
}

QTEST_GUILESS_MAIN(tst_NativeSettings)
#include "tst_NativeSettings.moc"
