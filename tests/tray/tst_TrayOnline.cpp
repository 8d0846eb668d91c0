/*
 * Drives the tray icon against a running service, with input sent through xdotool so the tray sees
 * what a user's keys and clicks produce. initTestCase starts the tray host and the server, writes
 * the server's CA and a settings file naming its port, signs up one user, and connects the shared
 * KelvoClient once for the whole run. init makes a fresh visible SystemTray and cleanup deletes
 * it, but a login done by logIn stays on the singleton client. Checks that something must not
 * happen wait a fixed time and then compare counts.
 */
#include "ApiTestClient.h"
#include "ClientSettings.h"
#include "KelvoClient.h"
#include "Preferences.h"
#include "SelectorDriver.h"
#include "ServerProcess.h"
#include "SystemTray.h"
#include "TrayHost.h"
#include "commonDialog.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Upper bound in milliseconds for the server connection and for the login to finish.
constexpr int kServerWaitMs = 20000;
// Long enough for a request the tray should not send to have been answered.
constexpr int kQuietMs = 2500;

// Sends a key combination such as "ctrl+alt+q" as real X input, so the tray's global shortcut
// receives it; true only when xdotool exits with 0.
bool pressKeys(const QString &keys)
{
    return TrayHost::xdotool({QStringLiteral("key"), keys}) == 0;
}

} // namespace

// The tray against the real service: the account information it asks for
// when its menu opens, and the screenshot hot key with its logged-in rule,
// pressed as a user presses it.
class tst_TrayOnline : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Declared first so it runs while the client is still logged out: every later test calls
    // logIn, and that login lasts for the rest of the run.
    void hotKeyWaitsForTheLogin();
    void hotKeyRules();
    void accountInfoOnOpening_data();
    void accountInfoOnOpening();

private:
    void logIn();
    bool rightClick(SystemTray *tray);

    // Started before the server in initTestCase.
    TrayHost m_host;
    ServerProcess m_server;
    // Holds ca.pem and kelvoserver.ini for the whole run, so the current settings keep naming
    // files that exist.
    QTemporaryDir m_files;
    // Credentials of the user signed up in initTestCase; logIn uses them.
    Token m_token;
    // Made in init and deleted in cleanup, so each test function and each data row starts with a
    // new tray.
    QPointer<SystemTray> m_tray;
};

void tst_TrayOnline::initTestCase()
{
    QVERIFY(m_host.start());
    QVERIFY(m_server.start());
    // The server's CA goes into a file because the settings refer to it by path through ca_file.
    const QString caPath = m_files.filePath(QStringLiteral("ca.pem"));
    QFile ca(caPath);
    QVERIFY(ca.open(QIODevice::WriteOnly));
    ca.write(m_server.caPem());
    ca.close();
    const QString ini = m_files.filePath(QStringLiteral("kelvoserver.ini"));
    QFile file(ini);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[config]\nip=127.0.0.1\napi_port=" + QByteArray::number(m_server.apiPort()) + "\nca_file="
               + QFile::encodeName(caPath) + "\n");
    file.close();
    // Made current before fillServerHost and before the client connects, so both read the test
    // server's address and port.
    ClientSettings::setCurrent(ClientSettings::fromFile(ini));
    ClientSettings::fillServerHost();

    // The sign-up goes through a separate API client, so the tray's own client only logs in.
    ApiTestClient api;
    QVERIFY(api.connectTo(m_server.apiPort(), m_server.caPem()));
    const std::optional<Token> token = api.signUp("trayuser");
    QVERIFY(token);
    m_token = *token;

    KelvoClient *client = KelvoClient::instance();
    client->connectToServer(kServerWaitMs);
    // Later tests assume the singleton client is already connected; this waits for it up to
    // kServerWaitMs.
    QTRY_VERIFY_WITH_TIMEOUT(client->isConnected(), kServerWaitMs);
}

void tst_TrayOnline::init()
{
    m_tray = new SystemTray;
    m_tray->setVisible(true);
    // rightClick aims at the icon's centre, so this waits up to 5 s for the host to give it a
    // non-empty geometry whose top is below 0.
    QVERIFY(QTest::qWaitFor([this]() { return !m_tray->geometry().isEmpty() && m_tray->geometry().top() > 0; },
                            5000));
}

void tst_TrayOnline::cleanup()
{
    delete m_tray;
}

void tst_TrayOnline::logIn()
{
    KelvoClient *client = KelvoClient::instance();
    // The login persists on the singleton between tests, so only the first caller actually logs
    // in.
    if (client->isLoggedIn())
        return;
    client->login(QString::fromStdString(m_token.token()), QString::fromStdString(m_token.secret()));
    QTRY_VERIFY_WITH_TIMEOUT(client->isLoggedIn(), kServerWaitMs);
}

// Opens the menu the way a user does, then closes it again.
bool tst_TrayOnline::rightClick(SystemTray *tray)
{
    const QPoint centre = tray->geometry().center();
    if (TrayHost::xdotool({QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
                           QStringLiteral("click"), QStringLiteral("3")})
        != 0)
        return false;
    // Fails when the menu has not shown within 5 s; hiding it again lets the next click open it
    // anew.
    if (!QTest::qWaitFor([tray]() { return tray->contextMenu()->isVisible(); }, 5000))
        return false;
    tray->contextMenu()->hide();
    return true;
}

void tst_TrayOnline::hotKeyWaitsForTheLogin()
{
    // Precondition: no test before this one has logged in.
    QVERIFY(!KelvoClient::instance()->isLoggedIn());
    SelectorDriver driver(SelectorDriver::pressEscape());
    QVERIFY(pressKeys(QStringLiteral("ctrl+alt+q")));
    // 700 ms with no selector seen counts as the key being ignored while logged out.
    QTest::qWait(700);
    QCOMPARE(driver.seen(), 0);

    logIn();
    QVERIFY(pressKeys(QStringLiteral("ctrl+alt+q")));
    QTRY_COMPARE_WITH_TIMEOUT(driver.seen(), 1, 5000);
}

void tst_TrayOnline::hotKeyRules()
{
    logIn();
    // No steps yet; setSteps below gives what happens each time a selector appears, and seen
    // counts the selectors that appeared.
    SelectorDriver driver(nullptr);
    // While the selector is open the key does nothing: no second capture.
    driver.setSteps([](QWidget *selector) {
        if (!pressKeys(QStringLiteral("ctrl+alt+q")))
            qWarning("xdotool failed");
        QTest::qWait(500);
        QTest::keyClick(selector, Qt::Key_Escape);
    });
    QVERIFY(pressKeys(QStringLiteral("ctrl+alt+q")));
    // The first press opens one selector; inside it the steps press the key again before Escape.
    QTRY_COMPARE_WITH_TIMEOUT(driver.seen(), 1, 5000);
    QTest::qWait(700);
    // Still 1 after a further 700 ms: the press made while the selector was open started no second
    // capture.
    QCOMPARE(driver.seen(), 1);

    driver.setSteps(SelectorDriver::pressEscape());
    // Turning the shortcut off with the same keys makes the next press open nothing.
    m_tray->onScreenShortcutChanged(false, QStringLiteral("Ctrl+Alt+Q"));
    QVERIFY(pressKeys(QStringLiteral("ctrl+alt+q")));
    QTest::qWait(700);
    QCOMPARE(driver.seen(), 1);

    // A new combination replaces the old one.
    m_tray->onScreenShortcutChanged(true, QStringLiteral("Ctrl+Shift+F7"));
    QVERIFY(pressKeys(QStringLiteral("ctrl+alt+q")));
    QTest::qWait(700);
    QCOMPARE(driver.seen(), 1);
    // Only the new combination opens a selector, raising the count from 1 to 2.
    QVERIFY(pressKeys(QStringLiteral("ctrl+shift+F7")));
    QTRY_COMPARE_WITH_TIMEOUT(driver.seen(), 2, 5000);
}

void tst_TrayOnline::accountInfoOnOpening_data()
{
    QTest::addColumn<bool>("online");
    QTest::addColumn<int>("openings");
    QTest::addColumn<int>("requests");

    QTest::newRow("offline") << false << 1 << 0;
    QTest::newRow("online") << true << 1 << 1;
    // Two openings 400 ms apart must give a single request, timed from the second opening.
    QTest::newRow("opened twice within a second") << true << 2 << 1;
}

void tst_TrayOnline::accountInfoOnOpening()
{
    QFETCH(bool, online);
    QFETCH(int, openings);
    QFETCH(int, requests);

    logIn();
    SystemTray *tray = m_tray;
    // Only this state differs between the offline row and the online rows; with 4 no request may
    // be sent.
    tray->setTrayState(online ? 0 : 4);
    QSignalSpy answers(KelvoClient::instance(), &KelvoClient::accountInfoReceived);
    QElapsedTimer sinceLastOpening;
    qint64 answeredAfter = -1;
    // Captures locals by reference and keeps the time of the latest answer relative to the latest
    // opening; it is disconnected before the function ends.
    const QMetaObject::Connection timing = connect(KelvoClient::instance(), &KelvoClient::accountInfoReceived, this,
                                                   [&]() { answeredAfter = sinceLastOpening.elapsed(); });
    // The timer restarts at each opening, so with two openings answeredAfter counts from the
    // second one.
    for (int i = 0; i < openings; ++i) {
        if (i > 0)
            QTest::qWait(400);
        // Started before the click, so the time counted is never shorter than the tray's.
        sinceLastOpening.start();
        QVERIFY(rightClick(tray));
    }
    // Waits kQuietMs so that a request which should not have been sent would have been answered by
    // now.
    QTest::qWait(kQuietMs);
    disconnect(timing);
    QCOMPARE(answers.size(), requests);
    // Menu action 5 holds the space line; it takes the used-space prefix only once an answer has
    // arrived.
    QCOMPARE(tray->contextMenu()->actions().at(5)->text().startsWith(QStringLiteral("已使用")), requests > 0);
    if (requests == 0)
        return;

    // The request waited a second after the last opening: its answer came later.
    QVERIFY2(answeredAfter >= SystemTray::kAccountInfoDelayMs, qPrintable(QString::number(answeredAfter)));
    // Argument 4 is the used space and 3 the total space, as the expected text and the Preferences
    // checks pair them.
    const QList<QVariant> answer = answers.first();
    QCOMPARE(tray->contextMenu()->actions().at(5)->text(),
             QStringLiteral("已使用 %1 / 总空间 %2")
                 .arg(commonDialog::formatSize(answer.at(4).toLongLong()),
                      commonDialog::formatSize(answer.at(3).toLongLong())));
    // The answer is also kept in Preferences: name and email of the signed-up user, both sizes,
    // and argument 2 as the autologin URL.
    Preferences prefs;
    QCOMPARE(prefs.getUserName(), QStringLiteral("trayuser"));
    QCOMPARE(prefs.getUserEmail(), QStringLiteral("trayuser@example.com"));
    QCOMPARE(prefs.getTotalSpace(), answer.at(3).toLongLong());
    QCOMPARE(prefs.getUsedSpace(), answer.at(4).toLongLong());
    QCOMPARE(prefs.getAutologinUrl(), answer.at(2).toString());
}

QTEST_MAIN(tst_TrayOnline)
#include "tst_TrayOnline.moc"
