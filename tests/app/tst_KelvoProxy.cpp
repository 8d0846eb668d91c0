// The application proxy the controller sets from the preferences: the
// system's value as the user's Internet settings hold it, or the manual one.
#include "Kelvo.h"
#include "NativeSettings.h"
#include "Preferences.h"

#include <QApplication>
#include <QNetworkProxy>
#include <QTest>

namespace {

const QString kInternetSettings =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");

} // namespace

class tst_KelvoProxy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { m_kelvo = new Kelvo(this); }
    void applicationProxy_data();
    void applicationProxy();

private:
    Kelvo *m_kelvo = nullptr;
};

void tst_KelvoProxy::applicationProxy_data()
{
    QTest::addColumn<int>("setting");
    QTest::addColumn<int>("systemEnable");
    QTest::addColumn<QString>("systemServer");
    QTest::addColumn<int>("manualType");
    QTest::addColumn<QString>("manualPort");
    QTest::addColumn<bool>("manualAuth");
    // Expected: the proxy type (NoProxy also when the proxy is left alone), host, port, user, password.
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    const int none = QNetworkProxy::NoProxy;
    const int socks = QNetworkProxy::Socks5Proxy;
    const int http = QNetworkProxy::HttpProxy;
    QTest::newRow("no proxy") << 0 << 1 << "127.0.0.7:8080" << 0 << "1080" << false << none << "" << 0 << "" << "";
    QTest::newRow("system off") << 1 << 0 << "127.0.0.7:8080" << 0 << "" << false << none << "" << 0 << "" << "";
    QTest::newRow("system one entry for all") << 1 << 1 << "127.0.0.7:8080" << 0 << "" << false
                                              << socks << "127.0.0.7" << 8080 << "" << "";
    QTest::newRow("system entries without socks") << 1 << 1 << "ftp=p:21;gopher=p:70" << 0 << "" << false
                                                  << none << "" << 0 << "" << "";
    QTest::newRow("system socks entry") << 1 << 1 << "ftp=p:21;socks=127.0.0.5:1080" << 0 << "" << false
                                        << socks << "127.0.0.5" << 1080 << "" << "";
    QTest::newRow("system socks entry before others") << 1 << 1 << "socks=127.0.0.5:1080;http=h:80" << 0 << "" << false
                                                      << socks << "127.0.0.5" << 1080 << "" << "";
    QTest::newRow("system socks entry too short") << 1 << 1 << "socks=p:1" << 0 << "" << false
                                                  << none << "" << 0 << "" << "";
    QTest::newRow("system empty value") << 1 << 1 << "" << 0 << "" << false << none << "" << 0 << "" << "";
    QTest::newRow("system port too short") << 1 << 1 << "127.0.0.7:8" << 0 << "" << false << none << "" << 0 << "" << "";
    QTest::newRow("manual http without auth") << 2 << 0 << "" << 1 << "3128" << false
                                              << http << "proxy.test" << 3128 << "" << "";
    QTest::newRow("manual socks with auth") << 2 << 0 << "" << 0 << "1080" << true
                                            << socks << "proxy.test" << 1080 << "pxuser" << "px-pass";
    QTest::newRow("manual unknown type") << 2 << 0 << "" << 5 << "1080" << false
                                         << none << "proxy.test" << 1080 << "" << "";
    QTest::newRow("manual port not a number") << 2 << 0 << "" << 1 << "80a" << false
                                              << http << "proxy.test" << 0 << "" << "";
    QTest::newRow("setting never written") << 7 << 1 << "127.0.0.7:8080" << 1 << "3128" << false
                                           << none << "" << 0 << "" << "";
}

void tst_KelvoProxy::applicationProxy()
{
    QFETCH(int, setting);
    QFETCH(int, systemEnable);
    QFETCH(QString, systemServer);
    QFETCH(int, manualType);
    QFETCH(QString, manualPort);
    QFETCH(bool, manualAuth);
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(QString, password);

    NativeSettings system(kInternetSettings);
    system.setValue(QStringLiteral("ProxyEnable"), systemEnable);
    system.setValue(QStringLiteral("ProxyServer"), systemServer);
    Preferences prefs;
    // Written as the table holds them, values the dialog never writes too.
    QVERIFY(prefs.setPreference(QStringLiteral("proxy_setting"), QString::number(setting)));
    QVERIFY(prefs.setPreference(QStringLiteral("proxy_type"), QString::number(manualType)));
    QVERIFY(prefs.setProxyServer(QStringLiteral("proxy.test"), manualPort));
    QVERIFY(prefs.setProxyAuth(manualAuth, QStringLiteral("pxuser"), QStringLiteral("px-pass")));
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));

    m_kelvo->setupProxy();

    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    QCOMPARE(int(proxy.type()), type);
    QCOMPARE(proxy.hostName(), host);
    QCOMPARE(int(proxy.port()), port);
    QCOMPARE(proxy.user(), user);
    QCOMPARE(proxy.password(), password);
}

QTEST_MAIN(tst_KelvoProxy)
#include "tst_KelvoProxy.moc"
