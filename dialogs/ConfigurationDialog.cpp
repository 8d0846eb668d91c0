/*
 * Drives a first-run wizard on a stacked widget. Page 0 picks a new or existing account, page 1
 * creates an account, page 2 logs in, page 3 sets the folder, and the pages from 4 to the last
 * form a tour. Next and Previous move m_currentPage through showPage, which keeps it equal to the
 * stacked widget's index. The account pages validate input and connect to the server first when
 * needed. The client's signals carry the answer back: a created account leads to a token request,
 * and a stored token moves the wizard to the folder page. m_ending lets closeEvent tell a finish
 * or a skip apart from a window close.
 */
#include "ConfigurationDialog.h"
#include "ui_ConfigurationDialog.h"

#include "ClientSettings.h"
#include "KelvoClient.h"
#include "Preferences.h"
#include "SyncPaths.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHostInfo>

namespace {

// Page indices into the stacked widget; the tour runs from kFirstTourPage up to the last page,
// however many pages the form has.
constexpr int kFolderPage = 3;
constexpr int kFirstTourPage = 4;
constexpr int kCreatePage = 1;
constexpr int kLoginPage = 2;

// Both the address and the shown text are HTML-escaped before going into the label's rich text.
QString linkHtml(const QString &address, const QString &text)
{
    return QStringLiteral("<a href=\"%1\"><span style=\"text-decoration: underline; color:#3ca9ca;\">%2</span></a>")
        .arg(address.toHtmlEscaped(), text.toHtmlEscaped());
}

QString webPage(const QString &path)
{
    // The host comes from the current client settings, so the links follow whatever server those
    // settings name.
    return QStringLiteral("http://") + ClientSettings::current().webHost() + path;
}

} // namespace

ConfigurationDialog::ConfigurationDialog(QWidget *parent)
    : commonDialog(parent)
    , ui(new Ui::ConfigurationDialog)
    , m_prefs(new Preferences(this))
    , m_client(KelvoClient::instance())
{
    ui->setupUi(this);
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(12);
    setFont(font);
    // The dialog deletes itself once closed, and closing it never quits the application.
    setAttribute(Qt::WA_DeleteOnClose, true);
    setAttribute(Qt::WA_QuitOnClose, false);

    ui->lblAcceptTos->setText(tr("同意 ") + linkHtml(webPage(QStringLiteral("/tos.html")), tr("KELVO 服务的使用条款。")));
    ui->lblForgotPassword->setText(linkHtml(webPage(QStringLiteral("/forgot_password")), tr("找回密码")));
    ui->txtEmail->setInputMethodHints(Qt::ImhEmailCharactersOnly);

    ui->btnPrevious->hide();
    ui->btnSkip->hide();
    m_prefs->setStartLocalSync(true);
    // The same folder the client syncs while none is stored, so the two never differ.
    ui->txtLocation->setText(QDir::toNativeSeparators(SyncPaths::defaultRootPath()));
    const QString host = QHostInfo::localHostName();
    // The host name is cut to each field's maxLength so a long name fits; both computer-name
    // fields start with the same value.
    ui->txtResource->setText(host.left(ui->txtResource->maxLength()));
    ui->txtLoginComputerName->setText(host.left(ui->txtLoginComputerName->maxLength()));
    ui->lblLocationHeader->setText(tr("选择K盘的位置"));
    showPage(0);

    connect(m_client, SIGNAL(accountCreated(AccountCreateResponse_Error)), this,
            SLOT(onAccountCreated(AccountCreateResponse_Error)));
    connect(m_client, SIGNAL(accountTokenReceived(AccountTokenResponse_Error,QString,QString)), this,
            SLOT(onAccountTokenReceived(AccountTokenResponse_Error,QString,QString)));
    // connectEvent answers the connectToServer call that on_btnNext_clicked makes when the client
    // is offline.
    connect(m_client, SIGNAL(connectEvent()), this, SLOT(onConnectEvent()));
    connect(ui->btnSkip, SIGNAL(clicked()), this, SLOT(OnSkipTour()));
}

ConfigurationDialog::~ConfigurationDialog()
{
    delete ui;
}

int ConfigurationDialog::pageCount() const
{
    return ui->stackedWidget->count();
}

void ConfigurationDialog::showMessage(const QString &text, bool error)
{
    ui->lblMessage->setStyleSheet(error ? QStringLiteral("color: red") : QStringLiteral("color: black"));
    ui->lblMessage->setText(text);
}

void ConfigurationDialog::showPage(int page)
{
    m_currentPage = page;
    ui->stackedWidget->setCurrentIndex(page);
}

void ConfigurationDialog::updatePreviousButton(int page)
{
    // Hidden on page 0 and on the folder page, so once a token is stored the user cannot go back
    // to the account pages.
    ui->btnPrevious->setVisible(page != 0 && page != kFolderPage);
}

void ConfigurationDialog::updatePageIndicator(int page)
{
    // Numbers the tour pages from 1: with 8 pages, page 4 reads as 1 of 4 and page 7 as 4 of 4.
    showMessage(tr("第") + QString::number(page - 3) + tr("页, 共") + QString::number(pageCount() - 4) + tr("页"), false);
}

bool ConfigurationDialog::isForbiddenLocation(const QString &path)
{
    const QString programFolder = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    const QString dataFolder = QDir::toNativeSeparators(Preferences::dataFolderPath());
    // Only a whole-path match against the program or data folder, ignoring case, is refused; the
    // user is told, and true is returned.
    if (path.compare(programFolder, Qt::CaseInsensitive) != 0 && path.compare(dataFolder, Qt::CaseInsensitive) != 0)
        return false;
    commonDialog::showMessageBox(this, tr("KELVO"), tr("你不能选择 KELVO 的安装目录来作为K盘的位置！"),
                                 QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok);
    return true;
}

bool ConfigurationDialog::createAccountChecks()
{
    const QString user = ui->txtUsername->text();
    const QString email = ui->txtEmail->text();
    const QString password = ui->txtPassword->text();
    const QString password2 = ui->txtPassword2->text();
    QString failure;
    // Rules are checked in order and only the first failure is shown; for example, user "a" passes
    // the empty and space tests and fails the 2-30 length rule.
    if (user.isEmpty())
        failure = tr("用户名不能为空。");
    else if (user.contains(QLatin1Char(' ')))
        failure = tr("用户名不符合规范：不能包含空格。");
    else if (user.length() < 2 || user.length() > 30)
        failure = tr("用户名不符合规范：长度应为2-30。");
    else if (email.isEmpty())
        failure = tr("请输入 Email 地址。");
    else if (!email.contains(QLatin1Char('@')) || email.endsWith(QLatin1Char('@')) || email.endsWith(QLatin1Char('.'))
             || !email.contains(QLatin1Char('.')))
        failure = tr("Email 地址不符合要求。");
    else if (password.isEmpty())
        failure = tr("请输入密码。");
    else if (password.length() < 6)
        failure = tr("密码长度无效:密码长度最小为6位。");
    else if (password2.isEmpty())
        failure = tr("请再次输入密码。");
    else if (password != password2)
        failure = tr("两次输入的密码不一致，请确认。");
    else if (password.contains(QLatin1Char(' ')))
        failure = tr("用户密码不符合规范：不能包含空格。");
    else if (ui->txtResource->text().isEmpty())
        failure = tr("电脑名称不能为空。");
    if (!failure.isEmpty()) {
        showMessage(failure, true);
        return false;
    }
    // The terms box is checked last; answering Yes ticks it but still returns false, so the user
    // presses Next again to send the request.
    if (!ui->cbAgreeTos->isChecked()) {
        const int answer = commonDialog::showMessageBox(this, tr("KELVO"), tr("你是否同意KELVO服务的使用条款?"),
                                                        QMessageBox::Information, QMessageBox::Yes | QMessageBox::No,
                                                        QMessageBox::Yes);
        if (answer == QMessageBox::Yes)
            ui->cbAgreeTos->setChecked(true);
        return false;
    }
    return true;
}

bool ConfigurationDialog::loginChecks()
{
    const QString name = ui->txtLoginEmail->text();
    const QString password = ui->txtLoginPassword->text();
    QString failure;
    // Uses the same first-failure scheme as createAccountChecks; spaces are refused in both the
    // name and the password.
    if (name.isEmpty())
        failure = tr("请输入用户名。");
    else if (name.contains(QLatin1Char(' ')))
        failure = tr("用户名中包含有空格。");
    else if (password.isEmpty())
        failure = tr("请输入密码。");
    else if (password.contains(QLatin1Char(' ')))
        failure = tr("您输入的密码中包含有空格，请确认。");
    else if (ui->txtLoginComputerName->text().isEmpty())
        failure = tr("请输入电脑名称。");
    if (failure.isEmpty())
        return true;
    showMessage(failure, true);
    return false;
}

void ConfigurationDialog::sendAccountRequest()
{
    // m_existingAccount is read from the radio button on each Next click, so the request matches
    // the page the user left from.
    if (m_existingAccount)
        m_client->requestToken(ui->txtLoginEmail->text(), ui->txtLoginPassword->text(), ui->txtLoginComputerName->text());
    else
        m_client->createAccount(ui->txtUsername->text(), ui->txtEmail->text(), ui->txtPassword->text());
}

bool ConfigurationDialog::prepareFolder()
{
    QString path = ui->txtLocation->text();
    if (path.isEmpty()) {
        showMessage(tr("请选择 KELVO 文件夹的位置。"), true);
        return false;
    }
    // The folder always ends in KELVO: D:\Docs becomes D:\Docs\KELVO, while D:\MyKelvo already
    // ends so (ignoring case) and is kept.
    if (!path.endsWith(QStringLiteral("KELVO"), Qt::CaseInsensitive))
        path += QDir::separator() + QStringLiteral("KELVO");
    // Cleaning in Qt's separators drops doubled separators and . parts, then the path goes back to
    // native form.
    path = QDir::toNativeSeparators(QDir::cleanPath(QDir::fromNativeSeparators(path)));
    // An existing directory is reused; otherwise the whole chain is created, and on failure the
    // location is not stored.
    if (!QFileInfo(path).isDir() && !QDir().mkpath(path)) {
        commonDialog::showMessageBox(this, tr("KELVO"), tr("在你选择的位置建立共享文件夹失败,请重新选择。"),
                                     QMessageBox::Information, QMessageBox::Ok);
        return false;
    }
    m_prefs->setSharedFolderLocation(path);
    return true;
}

void ConfigurationDialog::on_btnNext_clicked()
{
    clearMessage();
    // Which account page follows depends on the radio button at the moment Next is pressed.
    m_existingAccount = ui->rbExistingUser->isChecked();
    const int page = m_currentPage;

    if (page == 0) {
        if (m_existingAccount) {
            showPage(kLoginPage);
            ui->txtLoginEmail->setFocus();
        } else {
            showPage(kCreatePage);
            ui->txtUsername->setFocus();
        }
        updatePreviousButton(m_currentPage);
        return;
    }
    // On the last page Next acts as finish and accepts with 1.
    if (page == pageCount() - 1) {
        done(1);
        return;
    }
    if (page == kCreatePage || page == kLoginPage) {
        if (page == kCreatePage ? !createAccountChecks() : !loginChecks())
            return;
        // While offline, the page is disabled and a connection is started; onConnectEvent
        // re-enables it and sends the request, so Next returns without sending it here.
        if (!m_client->isConnected()) {
            ui->stackedWidget->currentWidget()->setEnabled(false);
            m_client->connectToServer(kConnectTimeoutMs);
            return;
        }
        if (page == kCreatePage)
            m_client->createAccount(ui->txtUsername->text(), ui->txtEmail->text(), ui->txtPassword->text());
        else
            m_client->requestToken(ui->txtLoginEmail->text(), ui->txtLoginPassword->text(),
                                   ui->txtLoginComputerName->text());
        return;
    }
    // Leaving the folder page stores the location and the link time, then calls
    // createSharedFolder, registerShellFolder and createLinksShortcut on the path. A forbidden
    // path or a failed createSharedFolder keeps the user on this page.
    if (page == kFolderPage) {
        const QString path = ui->txtLocation->text();
        if (isForbiddenLocation(path))
            return;
        m_prefs->setSharedFolderLocation(path);
        m_prefs->setLinkDate(QDateTime::currentDateTime());
        if (!createSharedFolder(path))
            return;
        registerShellFolder(path);
        createLinksShortcut(path);
    }

    const int next = page + 1;
    showPage(next);
    updatePreviousButton(next);
    // On the first tour page the folder is prepared again with KELVO appended; the skip button
    // appears only when that succeeds.
    if (next == kFirstTourPage) {
        if (!prepareFolder())
            return;
        ui->btnSkip->show();
    }
    // On the last page Skip is hidden and Next is relabelled; on_btnPrevious_clicked undoes both.
    if (next == pageCount() - 1) {
        ui->btnSkip->hide();
        ui->btnNext->setText(tr("完成"));
    }
    if (next >= kFirstTourPage)
        updatePageIndicator(next);
}

void ConfigurationDialog::on_btnPrevious_clicked()
{
    clearMessage();
    const int page = m_currentPage;
    if (page == pageCount() - 1) {
        ui->btnSkip->show();
        ui->btnNext->setText(tr("下一步"));
    }
    // Both account pages go back to page 0 and never to each other: from the login page, page - 1
    // would be the create page.
    const int previous = (page == kCreatePage || page == kLoginPage) ? 0 : page - 1;
    showPage(previous);
    updatePreviousButton(previous);
    // Back on the folder page, neither Skip nor Previous is shown and the page indicator text is
    // cleared.
    if (previous == kFolderPage) {
        ui->btnSkip->hide();
        ui->btnPrevious->hide();
        clearMessage();
    } else if (previous >= kFirstTourPage) {
        updatePageIndicator(previous);
    }
}

void ConfigurationDialog::on_btnBrowse_clicked()
{
    const QString chosen = chooseFolder(ui->txtLocation->text());
    if (chosen.isEmpty())
        return;
    if (isForbiddenLocation(chosen))
        return;
    const QString current = ui->txtLocation->text();
    // A folder inside the current one is refused: with D:\K shown, D:\K\sub contains D:\K plus a
    // separator, while D:\K itself passes the first test.
    if (chosen.compare(current, Qt::CaseInsensitive) != 0
        && chosen.contains(current + QDir::separator(), Qt::CaseInsensitive)) {
        commonDialog::showMessageBox(this, tr("KELVO"), tr("目标文件夹不能是原来的子目录。"), QMessageBox::Information,
                                     QMessageBox::Ok, QMessageBox::Ok);
        return;
    }
    ui->txtLocation->setText(chosen);
}

void ConfigurationDialog::OnSkipTour()
{
    done(1);
}

void ConfigurationDialog::onConnectEvent()
{
    // The page is re-enabled whether or not the connection came up; on success the request follows
    // the saved m_existingAccount.
    ui->stackedWidget->currentWidget()->setEnabled(true);
    if (m_client->isConnected()) {
        sendAccountRequest();
        return;
    }
    commonDialog::showMessageBox(this, tr("KELVO"), tr("对不起，连接服务器的过程中出现了问题，请稍后重试。"),
                                 QMessageBox::Information, QMessageBox::NoButton);
}

QString ConfigurationDialog::accountCreateErrorText(int error)
{
    switch (error) {
    case AccountCreateResponse::ERR_EMAIL_EXISTS:
        return tr("该 Email 地址已经被注册为 KELVO 帐户。");
    case AccountCreateResponse::ERR_USERNAME_EXISTS:
        return tr("用户名已被占用。");
    case AccountCreateResponse::ERR_INVALID_EMAIL:
        return tr("Email 地址不符合规范。");
    case AccountCreateResponse::ERR_INVALID_USERNAME:
        return tr("用户名不符合规范。");
    case AccountCreateResponse::ERR_INVALID_PASSWORD:
        return tr("密码不符合规范。");
    case AccountCreateResponse::ERR_CREATE_FAILED:
        return tr("对不起，当前无法创建用户账户，请稍后重试。");
    case AccountCreateResponse::ERR_SERVICE_UNAVAILABLE:
        return tr("对不起，当前网络出现了错误，请稍后重试。");
    default:
        // A code with no text of its own shows its number, so 99 appears after the unknown-error
        // prefix.
        return tr("未知错误:") + QString::number(error);
    }
}

QString ConfigurationDialog::accountTokenErrorText(int error)
{
    switch (error) {
    case AccountTokenResponse::ERR_INVALID_LOGIN:
        return tr("您输入的账号/密码不正确，请检查。");
    case AccountTokenResponse::ERR_GET_TOKEN_FAILED:
        return tr("连接服务器时出现了问题，请稍后再试。");
    case AccountTokenResponse::ERR_RESOURCE_BLOCKED:
        return tr("此帐户已经被禁用。如果您有任何问题，请与KELVO客服中心联系。");
    case AccountTokenResponse::ERR_INVALID_RESOURCE:
        return tr("您输入的电脑名称有问题，请检查。");
    default:
        return tr("未知错误:") + QString::number(error);
    }
}

void ConfigurationDialog::onAccountCreated(AccountCreateResponse_Error error)
{
    if (error == AccountCreateResponse::SUCCESS) {
        // A new account is logged in at once with its email and password, to get the token the
        // same way an existing user would.
        m_client->requestToken(ui->txtEmail->text(), ui->txtPassword->text(),
                               m_existingAccount ? ui->txtLoginComputerName->text() : ui->txtResource->text());
        return;
    }
    showMessage(accountCreateErrorText(error), true);
}

void ConfigurationDialog::onAccountTokenReceived(AccountTokenResponse_Error error, const QString &token,
                                                 const QString &secret)
{
    // Kept as an int so that a success with an empty token or secret can be shown with the
    // get-token failure text.
    int shown = error;
    // A success without a token (an answer the client could not read in
    // full) would be stored and fail every later login.
    if (error == AccountTokenResponse::SUCCESS && (token.isEmpty() || secret.isEmpty()))
        shown = AccountTokenResponse::ERR_GET_TOKEN_FAILED;
    if (shown != AccountTokenResponse::SUCCESS) {
        commonDialog::showMessageBox(this, tr("KELVO登录错误"), tr("服务器认证失败:\n") + accountTokenErrorText(shown),
                                     QMessageBox::Information, QMessageBox::NoButton);
        return;
    }

    // If the token cannot be stored, the wizard stays on the account page and nothing else is
    // saved.
    if (!m_prefs->setAccountToken(token, secret)) {
        commonDialog::showMessageBox(this, tr("KELVO登录错误"), tr("无法安全地保存登录信息，请检查您的用户目录后重试。"),
                                     QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok);
        return;
    }
    // The computer name and the user name come from the page the request was sent from.
    if (m_existingAccount) {
        m_prefs->setAccountResource(ui->txtLoginComputerName->text());
        m_prefs->setUserName(ui->txtLoginEmail->text());
    } else {
        m_prefs->setAccountResource(ui->txtResource->text());
        m_prefs->setUserName(ui->txtUsername->text());
    }
    showPage(kFolderPage);
    updatePreviousButton(kFolderPage);
}

// Finishing, skipping or Escape is not a close of the window, which alone
// keeps the folder chosen so far.
void ConfigurationDialog::done(int result)
{
    // m_ending is true only while the base done runs, so closeEvent can tell this path from a
    // close of the window.
    m_ending = true;
    commonDialog::done(result);
    m_ending = false;
}

void ConfigurationDialog::closeEvent(QCloseEvent *event)
{
    // A plain close on the folder page stores the shown path, unless that path is forbidden; then
    // the close is ignored and the dialog stays open.
    if (!m_ending && m_currentPage == kFolderPage) {
        if (isForbiddenLocation(ui->txtLocation->text())) {
            event->ignore();
            return;
        }
        m_prefs->setSharedFolderLocation(ui->txtLocation->text());
    }
    commonDialog::closeEvent(event);
}
