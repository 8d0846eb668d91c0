/*
 * Drives the setup wizard against a real server process that the test starts once and seeds with
 * two accounts, one of them blocked. Before each test, init writes a settings file that points the
 * client at that server and its CA, and loads it as the current settings. After each test, cleanup
 * deletes the wizard and disconnects the shared client instance, so no test inherits a connection
 * or a window. Tests move through the stacked pages by clicking widgets found by object name: 0 is
 * the choice page, 1 create, 2 login, 3 the folder page, and 4 to 9 the tour. Message boxes and
 * the folder chooser are answered by drivers whose actions are queued before the click that opens
 * them.
 */
#include "ClientSettings.h"
#include "ConfigurationDialog.h"
#include "DataProtection.h"
#include "DialogScreenshot.h"
#include "FolderChooserDriver.h"
#include "KelvoClient.h"
#include "MessageBoxDriver.h"
#include "Preferences.h"
#include "ServerProcess.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Upper bound for every wait on a reply from the server.
constexpr int kServerWaitMs = 20000;

// Looks the child up by object name and logs the missing name before returning null, so a renamed
// widget can be traced from the test log.
template <typename T>
T *child(QWidget *w, const char *name)
{
    T *found = w->findChild<T *>(QLatin1String(name));
    if (!found)
        qWarning("no widget %s", name);
    return found;
}

void setText(QWidget *w, const char *name, const QString &text)
{
    child<QLineEdit>(w, name)->setText(text);
}

void clickNext(QWidget *w)
{
    QTest::mouseClick(child<QPushButton>(w, "btnNext"), Qt::LeftButton);
}

QString message(QWidget *w)
{
    return child<QLabel>(w, "lblMessage")->text();
}

bool messageIsRed(QWidget *w)
{
    // Compares the style sheet exactly, so any other style string counts as not red.
    return child<QLabel>(w, "lblMessage")->styleSheet() == QStringLiteral("color: red");
}

struct Account
{
    // The resource value goes into the computer-name field on both the create page and the login
    // page.
    QString user, email, password, resource;
};

// The second password is passed separately from the account so that rows can make the two differ
// or leave the second one empty.
void fillCreatePage(QWidget *w, const Account &a, const QString &password2, bool agree)
{
    setText(w, "txtUsername", a.user);
    setText(w, "txtEmail", a.email);
    setText(w, "txtPassword", a.password);
    setText(w, "txtPassword2", password2);
    setText(w, "txtResource", a.resource);
    child<QCheckBox>(w, "cbAgreeTos")->setChecked(agree);
}

void fillLoginPage(QWidget *w, const QString &name, const QString &password, const QString &resource)
{
    // The login name goes into the field named for an e-mail address; the tests log in with a
    // plain user name there.
    setText(w, "txtLoginEmail", name);
    setText(w, "txtLoginPassword", password);
    setText(w, "txtLoginComputerName", resource);
}

} // namespace

class tst_Wizard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void construction();
    void firstPageLeadsToCreateOrLogin();
    void createChecks_data();
    void createChecks();
    void termsQuestion_data();
    void termsQuestion();
    void loginChecks_data();
    void loginChecks();
    void createAccountThroughToTheEnd();
    void createRefusedByTheService_data();
    void createRefusedByTheService();
    void loginRefusedByTheService_data();
    void loginRefusedByTheService();
    void unknownErrorValues();
    void connectionFailureReenablesThePage();
    void tokenThatCannotBeStoredIsReported();
    void folderChoice_data();
    void folderChoice();
    void closeOnFolderPage_data();
    void closeOnFolderPage();
    void skipAndPrevious();
    void screenshots();

private:
    ConfigurationDialog *openWizard();
    ConfigurationDialog *wizardOnFolderPage(const QString &user);
    void pointAt(quint16 apiPort);
    Account freshAccount();

    // Started once for the whole run, so accounts created by one test remain on the server for the
    // tests that follow.
    ServerProcess m_server;
    // Holds the CA file, the settings file and every folder the tests create. All of it goes away
    // with the object at the end of the run.
    QTemporaryDir m_files;
    // The wizard deletes itself on close, and the QPointer is then null, so deleting it in cleanup
    // has no effect when that has already happened.
    QPointer<ConfigurationDialog> m_wizard;
    // Only ever increases, so each freshAccount call gets names the server has not seen during
    // this run.
    int m_accounts = 0;
};

void tst_Wizard::initTestCase()
{
    // The CA is written out because the settings file refers to it by path, not by content.
    QVERIFY(m_server.start());
    QFile ca(m_files.filePath(QStringLiteral("ca.pem")));
    QVERIFY(ca.open(QIODevice::WriteOnly));
    ca.write(m_server.caPem());
    ca.close();
    // Each command returns 0 on success. The password of this account is the one
    // wizardOnFolderPage and the login tests use.
    QVERIFY(m_server.command({QStringLiteral("create-account"), QStringLiteral("existing"),
                              QStringLiteral("existing@example.com"), QStringLiteral("secret-1")}) == 0);
    QVERIFY(m_server.command({QStringLiteral("create-account"), QStringLiteral("blocked"),
                              QStringLiteral("blocked@example.com"), QStringLiteral("secret-2")}) == 0);
    // Blocking the second account lets the login tests check the message for a disabled account.
    QVERIFY(m_server.command({QStringLiteral("block-account"), QStringLiteral("blocked")}) == 0);
}

void tst_Wizard::pointAt(quint16 apiPort)
{
    const QString ini = m_files.filePath(QStringLiteral("kelvoserver.ini"));
    QFile file(ini);
    // Truncate makes each call replace the whole file, so pointing at port 1 and back leaves no
    // stale keys behind.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The TOS and forgot-password links use web_host, which is why construction() expects the
    // server's web port in the label text.
    file.write("[config]\nip=127.0.0.1\napi_port=" + QByteArray::number(apiPort) + "\nca_file="
               + QFile::encodeName(m_files.filePath(QStringLiteral("ca.pem"))) + "\nweb_host=127.0.0.1:"
               + QByteArray::number(m_server.webPort()) + "\n");
    file.close();
    // Loaded first and then completed with the server host. Settings created by the wizard after
    // this call use the file just written.
    ClientSettings::setCurrent(ClientSettings::fromFile(ini));
    ClientSettings::fillServerHost();
}

void tst_Wizard::init()
{
    pointAt(m_server.apiPort());
}

void tst_Wizard::cleanup()
{
    delete m_wizard;
    KelvoClient::instance()->disconnectFromServer();
    // Gives events queued by the disconnect a chance to be handled before the next test starts.
    QTest::qWait(20);
}

Account tst_Wizard::freshAccount()
{
    // For example, the third call returns newuser3, a matching numbered e-mail, and the computer
    // name desk-3.
    ++m_accounts;
    const QString n = QString::number(m_accounts);
    return {QStringLiteral("newuser") + n, QStringLiteral("new%1@example.com").arg(n), QStringLiteral("passw0rd"),
            QStringLiteral("desk-") + n};
}

ConfigurationDialog *tst_Wizard::openWizard()
{
    m_wizard = new ConfigurationDialog;
    m_wizard->show();
    // Only a warning: the test goes on, and its own checks fail if the window is not there.
    if (!QTest::qWaitForWindowExposed(m_wizard))
        qWarning("wizard not shown");
    return m_wizard;
}

// Logs in with the existing account and stops on the folder page.
ConfigurationDialog *tst_Wizard::wizardOnFolderPage(const QString &user)
{
    // Logs in with the given name and a fixed password, so only an account created with that
    // password can reach the folder page this way.
    ConfigurationDialog *w = openWizard();
    child<QRadioButton>(w, "rbExistingUser")->setChecked(true);
    clickNext(w);
    fillLoginPage(w, user, QStringLiteral("secret-1"), QStringLiteral("desk"));
    clickNext(w);
    // Page 3 is reached only after the server has answered the login. The wait is bounded, and on
    // a timeout the caller's checks report the wrong page.
    if (!QTest::qWaitFor([w]() { return w->currentPage() == 3; }, kServerWaitMs))
        qWarning("the wizard did not reach the folder page");
    return w;
}

void tst_Wizard::construction()
{
    ConfigurationDialog *w = openWizard();
    QCOMPARE(w->size(), QSize(504, 445));
    QCOMPARE(w->windowTitle(), QStringLiteral("KELVO"));
    QVERIFY(w->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(!w->testAttribute(Qt::WA_QuitOnClose));
    // Ten pages: the choice, create, login and folder pages, followed by the six tour pages.
    QCOMPARE(child<QStackedWidget>(w, "stackedWidget")->count(), 10);
    QCOMPARE(w->currentPage(), 0);
    QVERIFY(child<QRadioButton>(w, "rbNewUser")->isChecked());
    QVERIFY(!child<QPushButton>(w, "btnPrevious")->isVisible());
    QVERIFY(!child<QPushButton>(w, "btnSkip")->isVisible());
    QVERIFY(child<QPushButton>(w, "btnNext")->isDefault());
    // The folder offered is the one the client syncs while none is stored.
    QCOMPARE(child<QLineEdit>(w, "txtLocation")->text(), QDir::toNativeSeparators(QDir::homePath() + QStringLiteral("/Kelvo")));
    // The location can only be changed through Browse; the tests set it directly with setText.
    QVERIFY(!child<QLineEdit>(w, "txtLocation")->isEnabled());
    QCOMPARE(child<QLineEdit>(w, "txtLoginComputerName")->maxLength(), 12);
    QCOMPARE(child<QLineEdit>(w, "txtUsername")->maxLength(), 12);
    QCOMPARE(child<QLineEdit>(w, "txtPassword")->echoMode(), QLineEdit::Password);
    QVERIFY(child<QLabel>(w, "lblAcceptTos")->text().contains(
        QStringLiteral("http://127.0.0.1:%1/tos.html").arg(m_server.webPort())));
    QVERIFY(child<QLabel>(w, "lblForgotPassword")->text().contains(QStringLiteral("/forgot_password")));
    Preferences prefs;
    // Constructing the wizard has already turned local sync on in the stored preferences.
    QVERIFY(prefs.getStartLocalSync());
}

void tst_Wizard::firstPageLeadsToCreateOrLogin()
{
    ConfigurationDialog *w = openWizard();
    // The new-user radio is checked by default, so Next goes to the create page; the existing-user
    // radio leads to page 2 instead.
    clickNext(w);
    QCOMPARE(w->currentPage(), 1);
    QVERIFY(child<QPushButton>(w, "btnPrevious")->isVisible());
    // Each of these pages moves focus to its first field when shown.
    QCOMPARE(w->focusWidget(), child<QLineEdit>(w, "txtUsername"));
    QTest::mouseClick(child<QPushButton>(w, "btnPrevious"), Qt::LeftButton);
    QCOMPARE(w->currentPage(), 0);
    QVERIFY(!child<QPushButton>(w, "btnPrevious")->isVisible());
    child<QRadioButton>(w, "rbExistingUser")->setChecked(true);
    clickNext(w);
    QCOMPARE(w->currentPage(), 2);
    QCOMPARE(w->focusWidget(), child<QLineEdit>(w, "txtLoginEmail"));
}

void tst_Wizard::createChecks_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("password2");
    QTest::addColumn<QString>("resource");
    QTest::addColumn<QString>("expected");
    // Each row breaks exactly one rule and keeps every earlier field valid, so the message shows
    // which check runs first. For example, "ab" passes the length rule and then fails on the empty
    // e-mail.
    const QString u = QStringLiteral("someone"), e = QStringLiteral("a.b@c"), p = QStringLiteral("123456"),
                  r = QStringLiteral("desk");
    QTest::newRow("no user name") << "" << e << p << p << r << "用户名不能为空。";
    QTest::newRow("space in the user name") << "a b" << e << p << p << r << "用户名不符合规范：不能包含空格。";
    QTest::newRow("user name of 1") << "a" << e << p << p << r << "用户名不符合规范：长度应为2-30。";
    QTest::newRow("user name of 2 passes the length") << "ab" << "" << p << p << r << "请输入 Email 地址。";
    QTest::newRow("no at sign") << u << "ab.c" << p << p << r << "Email 地址不符合要求。";
    // E-mail checks: an at sign and a dot must both be present, and the address may not end in
    // either. The "a.b@c" row passes with its only dot before the at sign.
    QTest::newRow("no dot") << u << "a@bc" << p << p << r << "Email 地址不符合要求。";
    QTest::newRow("ends with a dot") << u << "a@b.c." << p << p << r << "Email 地址不符合要求。";
    QTest::newRow("ends with the at sign") << u << "a.b@" << p << p << r << "Email 地址不符合要求。";
    QTest::newRow("dot before the at sign passes") << u << "a.b@c" << "" << p << r << "请输入密码。";
    QTest::newRow("5-character password") << u << e << "12345" << "12345" << r << "密码长度无效:密码长度最小为6位。";
    QTest::newRow("no second password") << u << e << p << "" << r << "请再次输入密码。";
    QTest::newRow("passwords differ") << u << e << p << "654321" << r << "两次输入的密码不一致，请确认。";
    QTest::newRow("space in the password") << u << e << "123 456" << "123 456" << r << "用户密码不符合规范：不能包含空格。";
    QTest::newRow("no computer name") << u << e << p << p << "" << "电脑名称不能为空。";
}

void tst_Wizard::createChecks()
{
    QFETCH(QString, user);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, password2);
    QFETCH(QString, resource);
    QFETCH(QString, expected);
    ConfigurationDialog *w = openWizard();
    clickNext(w);
    fillCreatePage(w, {user, email, password, resource}, password2, true);
    // The spy and the 50 ms wait show that a failed local check never starts a connection to the
    // server.
    QSignalSpy connects(KelvoClient::instance(), &KelvoClient::connectEvent);
    clickNext(w);
    QCOMPARE(message(w), expected);
    QVERIFY(messageIsRed(w));
    QCOMPARE(w->currentPage(), 1);
    // A failed check leaves the page enabled; only a request sent to the server disables it.
    QVERIFY(child<QStackedWidget>(w, "stackedWidget")->currentWidget()->isEnabled());
    QTest::qWait(50);
    QCOMPARE(connects.count(), 0);
    QVERIFY(!KelvoClient::instance()->isConnected());
}

void tst_Wizard::termsQuestion_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("ticked");
    QTest::newRow("yes ticks the box") << QStringLiteral("是") << true;
    QTest::newRow("no leaves it") << QStringLiteral("否") << false;
}

void tst_Wizard::termsQuestion()
{
    QFETCH(QString, answer);
    QFETCH(bool, ticked);
    ConfigurationDialog *w = openWizard();
    clickNext(w);
    // Everything else is valid, so the only problem is the unticked terms box, and the question
    // box is what the click produces.
    fillCreatePage(w, freshAccount(), QStringLiteral("passw0rd"), false);
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(answer));
    clickNext(w);
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen().at(0).title, QStringLiteral("KELVO"));
    QCOMPARE(boxes.seen().at(0).text, QStringLiteral("你是否同意KELVO服务的使用条款?"));
    QCOMPARE(boxes.seen().at(0).buttons, (QStringList{QStringLiteral("是"), QStringLiteral("否")}));
    QCOMPARE(boxes.seen().at(0).defaultButton, QStringLiteral("是"));
    QCOMPARE(child<QCheckBox>(w, "cbAgreeTos")->isChecked(), ticked);
    // Even answering yes only ticks the box. The wizard stays on the create page and does not
    // connect until Next is clicked again.
    QCOMPARE(w->currentPage(), 1);
    QVERIFY(!KelvoClient::instance()->isConnected());
}

void tst_Wizard::loginChecks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("resource");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no name") << "" << "pw" << "desk" << "请输入用户名。";
    QTest::newRow("space in the name") << "a b" << "pw" << "desk" << "用户名中包含有空格。";
    QTest::newRow("no password") << "alice" << "" << "desk" << "请输入密码。";
    QTest::newRow("space in the password") << "alice" << "p w" << "desk" << "您输入的密码中包含有空格，请确认。";
    QTest::newRow("no computer name") << "alice" << "pw" << "" << "请输入电脑名称。";
}

void tst_Wizard::loginChecks()
{
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, resource);
    QFETCH(QString, expected);
    ConfigurationDialog *w = openWizard();
    child<QRadioButton>(w, "rbExistingUser")->setChecked(true);
    clickNext(w);
    fillLoginPage(w, name, password, resource);
    clickNext(w);
    QCOMPARE(message(w), expected);
    QVERIFY(messageIsRed(w));
    QCOMPARE(w->currentPage(), 2);
    QVERIFY(!KelvoClient::instance()->isConnected());
}

void tst_Wizard::createAccountThroughToTheEnd()
{
    const Account a = freshAccount();
    ConfigurationDialog *w = openWizard();
    QSignalSpy finished(w, &QDialog::finished);
    clickNext(w);
    fillCreatePage(w, a, a.password, true);
    QSignalSpy tokens(KelvoClient::instance(), &KelvoClient::accountTokenReceived);
    clickNext(w);
    // The page is disabled as soon as the request is sent and stays so until the server answers.
    QVERIFY(!child<QStackedWidget>(w, "stackedWidget")->currentWidget()->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(w->currentPage(), 3, kServerWaitMs);
    // Page 1 is enabled again after the reply, even though the wizard has moved on to page 3.
    QVERIFY(child<QStackedWidget>(w, "stackedWidget")->widget(1)->isEnabled());
    QVERIFY(!child<QPushButton>(w, "btnPrevious")->isVisible());
    QVERIFY(!child<QPushButton>(w, "btnSkip")->isVisible());
    QCOMPARE(tokens.count(), 1);

    Preferences prefs;
    QString token, secret, resource;
    QVERIFY(prefs.getAccountToken(token, secret));
    QVERIFY(!token.isEmpty() && !secret.isEmpty());
    QVERIFY(prefs.getAccountResource(resource));
    QCOMPARE(resource, a.resource);
    QCOMPARE(prefs.getUserName(), a.user);
    // The token was asked for with the e-mail address: the service knows it.
    QByteArray accounts;
    QCOMPARE(m_server.command({QStringLiteral("list-accounts")}, &accounts), 0);
    QVERIFY2(accounts.contains(a.resource.toUtf8()), accounts.constData());

    // The folder does not exist yet; Next on the folder page creates it and stores its location
    // and the link date.
    const QString location = QDir::toNativeSeparators(m_files.filePath(QStringLiteral("home/KELVO")));
    setText(w, "txtLocation", location);
    clickNext(w);
    QCOMPARE(w->currentPage(), 4);
    QVERIFY(QFileInfo(location).isDir());
    QCOMPARE(prefs.getSharedFolderLocation(), location);
    QVERIFY(!prefs.getLinkDate().isEmpty());
    QVERIFY(child<QPushButton>(w, "btnSkip")->isVisible());
    // The tour indicator counts from page 4, so page N shows N minus 3 of 6; for example, page 5
    // shows 2 of 6.
    QCOMPARE(message(w), QStringLiteral("第1页, 共6页"));
    QVERIFY(!messageIsRed(w));
    for (int page = 5; page <= 9; ++page) {
        clickNext(w);
        QCOMPARE(w->currentPage(), page);
        QCOMPARE(message(w), QStringLiteral("第%1页, 共6页").arg(page - 3));
    }
    // On the last tour page the Next button carries the finishing text and Skip is hidden.
    QCOMPARE(child<QPushButton>(w, "btnNext")->text(), QStringLiteral("完成"));
    QVERIFY(!child<QPushButton>(w, "btnSkip")->isVisible());
    clickNext(w);
    QCOMPARE(finished.count(), 1);
    // Finishing accepts the dialog with 1, and the dialog then deletes itself because of
    // WA_DeleteOnClose.
    QCOMPARE(finished.at(0).at(0).toInt(), 1);
    QTRY_VERIFY(m_wizard.isNull());
}

void tst_Wizard::createRefusedByTheService_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("expected");
    // Each row passes the local checks, so the message comes from the server's reply; "Ab" has a
    // valid length and no spaces.
    QTest::newRow("user name taken") << "existing" << "other@example.com" << "用户名已被占用。";
    QTest::newRow("e-mail taken") << "freshname" << "existing@example.com" << "该 Email 地址已经被注册为 KELVO 帐户。";
    QTest::newRow("user name the service refuses") << "Ab" << "ab@example.com" << "用户名不符合规范。";
}

void tst_Wizard::createRefusedByTheService()
{
    QFETCH(QString, user);
    QFETCH(QString, email);
    QFETCH(QString, expected);
    ConfigurationDialog *w = openWizard();
    clickNext(w);
    fillCreatePage(w, {user, email, QStringLiteral("passw0rd"), QStringLiteral("desk")}, QStringLiteral("passw0rd"), true);
    clickNext(w);
    QTRY_COMPARE_WITH_TIMEOUT(message(w), expected, kServerWaitMs);
    QVERIFY(messageIsRed(w));
    QCOMPARE(w->currentPage(), 1);
    // After a refusal the page is enabled again so that the user can correct the fields.
    QVERIFY(child<QStackedWidget>(w, "stackedWidget")->currentWidget()->isEnabled());
}

void tst_Wizard::loginRefusedByTheService_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    QTest::newRow("wrong password") << "existing" << "wrong-pw" << "您输入的账号/密码不正确，请检查。";
    QTest::newRow("unknown account") << "nobody" << "secret-1" << "您输入的账号/密码不正确，请检查。";
    QTest::newRow("blocked account") << "blocked" << "secret-2" << "此帐户已经被禁用。如果您有任何问题，请与KELVO客服中心联系。";
}

void tst_Wizard::loginRefusedByTheService()
{
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    ConfigurationDialog *w = openWizard();
    child<QRadioButton>(w, "rbExistingUser")->setChecked(true);
    clickNext(w);
    fillLoginPage(w, name, password, QStringLiteral("desk"));
    // A token stored before the attempt must survive a refused login unchanged, which the end of
    // the test checks.
    QVERIFY(Preferences().setAccountToken(QStringLiteral("earlier"), QStringLiteral("earlier-secret")));
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("OK")));
    clickNext(w);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen().size(), 1, kServerWaitMs);
    QCOMPARE(boxes.seen().at(0).title, QStringLiteral("KELVO登录错误"));
    // The box text is a fixed prefix followed by the reason the server gave for the refusal.
    QCOMPARE(boxes.seen().at(0).text, QStringLiteral("服务器认证失败:\n") + expected);
    QCOMPARE(w->currentPage(), 2);
    QString token, secret;
    Preferences().getAccountToken(token, secret);
    QCOMPARE(token, QStringLiteral("earlier"));
}

void tst_Wizard::unknownErrorValues()
{
    // Values the protocol does not name cannot travel in its closed enums,
    // so the client's signals carry them here directly.
    ConfigurationDialog *w = openWizard();
    clickNext(w);
    // With the create page showing, the wizard turns an unnamed error value into its generic
    // message followed by the number, as in ":9".
    emit KelvoClient::instance()->accountCreated(AccountCreateResponse_Error(9));
    QCOMPARE(message(w), QStringLiteral("未知错误:9"));
    QVERIFY(messageIsRed(w));

    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("OK")));
    // Two actions are queued, one for each token signal emitted below; each signal leads to its
    // own error box.
    boxes.then(MessageBoxDriver::click(QStringLiteral("OK")));
    emit KelvoClient::instance()->accountTokenReceived(AccountTokenResponse_Error(9), QString(), QString());
    // A success that carries no token is not taken for one.
    emit KelvoClient::instance()->accountTokenReceived(AccountTokenResponse::SUCCESS, QString(), QString());
    QCOMPARE(boxes.seen().size(), 2);
    QCOMPARE(boxes.seen().at(0).text, QStringLiteral("服务器认证失败:\n未知错误:9"));
    QCOMPARE(boxes.seen().at(0).buttons, QStringList{QStringLiteral("OK")});
    QCOMPARE(boxes.seen().at(1).text, QStringLiteral("服务器认证失败:\n连接服务器时出现了问题，请稍后再试。"));
    // No request was sent, so both replies come in while the wizard is still on the create page
    // and it does not move.
    QCOMPARE(w->currentPage(), 1);
}

void tst_Wizard::connectionFailureReenablesThePage()
{
    // A port nothing listens on: the attempt fails at once.
    pointAt(1);
    ConfigurationDialog *w = openWizard();
    child<QRadioButton>(w, "rbExistingUser")->setChecked(true);
    clickNext(w);
    fillLoginPage(w, QStringLiteral("existing"), QStringLiteral("secret-1"), QStringLiteral("desk"));
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("OK")));
    clickNext(w);
    // The page is disabled when the request starts and must be enabled again once the failure box
    // has been answered.
    QVERIFY(!child<QStackedWidget>(w, "stackedWidget")->currentWidget()->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen().size(), 1, kServerWaitMs);
    QCOMPARE(boxes.seen().at(0).title, QStringLiteral("KELVO"));
    QCOMPARE(boxes.seen().at(0).text, QStringLiteral("对不起，连接服务器的过程中出现了问题，请稍后重试。"));
    QVERIFY(child<QStackedWidget>(w, "stackedWidget")->currentWidget()->isEnabled());
    QCOMPARE(w->currentPage(), 2);

    // Next once more, now with the service there.
    pointAt(m_server.apiPort());
    // Dropping the failed connection makes the next click connect using the settings just written.
    KelvoClient::instance()->disconnectFromServer();
    clickNext(w);
    QTRY_COMPARE_WITH_TIMEOUT(w->currentPage(), 3, kServerWaitMs);
}

void tst_Wizard::tokenThatCannotBeStoredIsReported()
{
    // The key of the data protection cannot be made where a folder holds its name.
    const QString keyFile = DataProtection::keyFilePath();
    QFile::remove(keyFile);
    // The directory is removed at the end so that later tests can store tokens again.
    QVERIFY(QDir().mkpath(keyFile));
    ConfigurationDialog *w = openWizard();
    child<QRadioButton>(w, "rbExistingUser")->setChecked(true);
    clickNext(w);
    fillLoginPage(w, QStringLiteral("existing"), QStringLiteral("secret-1"), QStringLiteral("desk"));
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("确定")));
    clickNext(w);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen().size(), 1, kServerWaitMs);
    QCOMPARE(boxes.seen().at(0).title, QStringLiteral("KELVO登录错误"));
    // The error box appears and the wizard stays on the login page, so no later page can proceed
    // without a stored token.
    QCOMPARE(w->currentPage(), 2);
    QVERIFY(QDir(keyFile).removeRecursively());
}

void tst_Wizard::folderChoice_data()
{
    QTest::addColumn<QString>("choose");
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("taken");
    // A folder chosen elsewhere gets the shared folder name appended to it; the other rows keep
    // the current location.
    QTest::newRow("elsewhere: taken with KELVO added") << "other" << "" << true;
    QTest::newRow("inside the current one") << "inside" << "目标文件夹不能是原来的子目录。" << false;
    QTest::newRow("the data folder") << "data" << "你不能选择 KELVO 的安装目录来作为K盘的位置！" << false;
    // An empty choice from the chooser acts as a cancel: no box appears and the location stays as
    // it was.
    QTest::newRow("cancelled") << "" << "" << false;
}

void tst_Wizard::folderChoice()
{
    QFETCH(QString, choose);
    QFETCH(QString, box);
    QFETCH(bool, taken);
    ConfigurationDialog *w = wizardOnFolderPage(QStringLiteral("existing"));
    const QString current = QDir::toNativeSeparators(m_files.filePath(QStringLiteral("cur/KELVO")));
    // The current location is created so that Browse can start from it and the "inside" row can
    // name a real subfolder of it.
    QVERIFY(QDir().mkpath(current));
    setText(w, "txtLocation", current);
    QString folder;
    if (choose == QLatin1String("other"))
        folder = m_files.filePath(QStringLiteral("other"));
    else if (choose == QLatin1String("inside"))
        folder = m_files.filePath(QStringLiteral("cur/KELVO/sub"));
    else if (choose == QLatin1String("data"))
        folder = Preferences::dataFolderPath();
    if (!folder.isEmpty())
        QVERIFY(QDir().mkpath(folder));
    FolderChooserDriver chooser;
    chooser.then(folder);
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("确定")));
    QTest::mouseClick(child<QPushButton>(w, "btnBrowse"), Qt::LeftButton);
    QCOMPARE(chooser.pending(), 0);
    // The chooser starts at the absolute form of the current location, not at its native-separator
    // text.
    QCOMPARE(chooser.startFolders().value(0), QDir(current).absolutePath());
    if (box.isEmpty()) {
        QCOMPARE(boxes.seen().size(), 0);
    } else {
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(boxes.seen().at(0).text, box);
    }
    // For example, choosing the "other" folder under the temporary directory yields that path plus
    // "/KELVO", in native separators.
    const QString expected = taken ? QDir::toNativeSeparators(folder + QStringLiteral("/KELVO")) : current;
    QCOMPARE(child<QLineEdit>(w, "txtLocation")->text(), expected);
}

void tst_Wizard::closeOnFolderPage_data()
{
    QTest::addColumn<bool>("forbidden");
    QTest::newRow("valid location: stored, result 0") << false;
    QTest::newRow("the data folder: the close is refused") << true;
}

void tst_Wizard::closeOnFolderPage()
{
    QFETCH(bool, forbidden);
    ConfigurationDialog *w = wizardOnFolderPage(QStringLiteral("existing"));
    QSignalSpy finished(w, &QDialog::finished);
    const QString location = forbidden ? QDir::toNativeSeparators(Preferences::dataFolderPath())
                                       : QDir::toNativeSeparators(m_files.filePath(QStringLiteral("closed/KELVO")));
    setText(w, "txtLocation", location);
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("确定")));
    w->close();
    // Lets the close handling finish before its results are checked.
    QApplication::processEvents();
    // A forbidden location makes the close fail: a box is shown, the wizard stays open and nothing
    // is stored. A valid location is stored, and the dialog finishes with 0, not 1.
    if (forbidden) {
        QVERIFY(w->isVisible());
        QCOMPARE(boxes.seen().size(), 1);
        QCOMPARE(finished.count(), 0);
        QVERIFY(Preferences().getSharedFolderLocation() != location);
    } else {
        QCOMPARE(boxes.seen().size(), 0);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toInt(), 0);
        QCOMPARE(Preferences().getSharedFolderLocation(), location);
        QTRY_VERIFY(m_wizard.isNull());
    }
}

void tst_Wizard::skipAndPrevious()
{
    ConfigurationDialog *w = wizardOnFolderPage(QStringLiteral("existing"));
    QSignalSpy finished(w, &QDialog::finished);
    setText(w, "txtLocation", QDir::toNativeSeparators(m_files.filePath(QStringLiteral("skip/KELVO"))));
    // The first Next creates the folder and moves to page 4; the second moves to page 5.
    clickNext(w);
    clickNext(w);
    QCOMPARE(w->currentPage(), 5);
    QTest::mouseClick(child<QPushButton>(w, "btnPrevious"), Qt::LeftButton);
    QCOMPARE(w->currentPage(), 4);
    QCOMPARE(message(w), QStringLiteral("第1页, 共6页"));
    // Back on the folder page: neither Previous nor Skip, no indicator.
    QTest::mouseClick(child<QPushButton>(w, "btnPrevious"), Qt::LeftButton);
    QCOMPARE(w->currentPage(), 3);
    QVERIFY(!child<QPushButton>(w, "btnPrevious")->isVisible());
    QVERIFY(!child<QPushButton>(w, "btnSkip")->isVisible());
    QCOMPARE(message(w), QString());
    // The folder is there by now, so its use is asked about.
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("是")));
    clickNext(w);
    QCOMPARE(boxes.seen().size(), 1);
    clickNext(w);
    QCOMPARE(w->currentPage(), 5);
    QTest::mouseClick(child<QPushButton>(w, "btnSkip"), Qt::LeftButton);
    // Skip ends the tour the same way finishing does, accepting the dialog with 1.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), 1);
}

void tst_Wizard::screenshots()
{
    ConfigurationDialog *w = openWizard();
    auto *pages = child<QStackedWidget>(w, "stackedWidget");
    DialogScreenshot::save(w, QStringLiteral("ConfigurationDialog-0"));
    clickNext(w);
    fillCreatePage(w, {QStringLiteral("zhangsan"), QStringLiteral("zhang@example.com"), QStringLiteral("secret"),
                       QStringLiteral("办公室电脑")}, QString(), true);
    // The check message in red under a filled page.
    clickNext(w);
    DialogScreenshot::save(w, QStringLiteral("ConfigurationDialog-1"));
    // Switching pages directly bypasses the wizard's own Next handling, so the previous red
    // message is cleared by hand before capturing the login page.
    pages->setCurrentIndex(2);
    child<QLabel>(w, "lblMessage")->clear();
    DialogScreenshot::save(w, QStringLiteral("ConfigurationDialog-2"));
    // The first wizard is deleted so that wizardOnFolderPage can open a new one and log in from
    // the start.
    delete m_wizard;

    // The folder page and the tour as the user walks through them.
    w = wizardOnFolderPage(QStringLiteral("existing"));
    setText(w, "txtLocation", QDir::toNativeSeparators(m_files.filePath(QStringLiteral("shots/KELVO"))));
    DialogScreenshot::save(w, QStringLiteral("ConfigurationDialog-3"));
    // Each Next from the folder page advances one page, so every page from 4 to 9 is captured in
    // turn.
    for (int page = 4; page <= 9; ++page) {
        clickNext(w);
        QCOMPARE(w->currentPage(), page);
        DialogScreenshot::save(w, QStringLiteral("ConfigurationDialog-%1").arg(page));
    }
}

QTEST_MAIN(tst_Wizard)
#include "tst_Wizard.moc"
