/*
 * Backs the settings window. load() copies each stored preference into its control and into a
 * matching saved* field. apply(), run from OK, writes back only what differs from those fields and
 * then records the new value as saved. The upload-limit, proxy-mode and proxy-authentication slots
 * store at once and update the same saved* fields, so apply() finds nothing left to write for
 * them. openingProxy freezes the proxy values found at load; closeEvent compares it with the
 * current saved values, and done() marks its own closing so that comparison is skipped.
 */
#include "PreferencesDialog.h"
#include "ui_PreferencesDialog.h"

#include "Preferences.h"
#include "Registry.h"
#include "SyncPaths.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QHostInfo>
#include <QProcess>
#include <QPushButton>

namespace {

// Name of the autostart registry value; both autostartNamesThisProgram and setAutostart use it, so
// writing and reading agree.
constexpr const char16_t *kRunValueName = u"KELVO";
constexpr int kMaxPort = 65535;

// The returned string must outlive any c_str() passed to a registry call, so callers use it within
// one expression or keep it in a named local.
std::u16string wide(const QString &text)
{
    return text.toStdU16String();
}

// Function-local static shared by every caller; an empty text means no override, and only
// setProgramPathForTesting sets it.
QString &programPathOverride()
{
    static QString path;
    return path;
}

// An empty override falls back to the running executable, so autostart and the restart after
// unlinking name this program.
QString programPath()
{
    return programPathOverride().isEmpty() ? QCoreApplication::applicationFilePath() : programPathOverride();
}

// A text held to 1..max: not a number or below 1 gives 1.
QString clamped(const QString &text, int maximum, int tooHigh)
{
    bool ok = false;
    // Empty text, non-digits and digit strings beyond the qlonglong range all fail conversion and
    // so give "1".
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < 1)
        return QStringLiteral("1");
    // With maximum 4096 and tooHigh 4097, "5000" becomes "4096" while "4096" itself passes
    // unchanged.
    if (value >= tooHigh)
        return QString::number(maximum);
    // An accepted text is returned exactly as typed, so the callers' held != text check finds no
    // change and leaves the field alone.
    return text;
}

} // namespace

PreferencesDialog::PreferencesDialog(QWidget *parent, bool proxyOnly)
    : commonDialog(parent)
    , ui(new Ui::PreferencesDialog)
    , m_prefs(new Preferences(this))
{
    ui->setupUi(this);
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(12);
    setFont(font);
    ui->general_2->setCurrentIndex(0);
    ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("确定"));
    ui->buttonBox->button(QDialogButtonBox::Cancel)->setText(tr("取消"));
    // Closing this window does not count toward quitting the application, and WA_DeleteOnClose
    // makes it delete itself once closed, so callers must not keep the pointer afterwards.
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, true);

    // Runs before the connections below, so textChanged from filling the speed and port fields
    // does not reach the clamping slots.
    load();

    connect(ui->linkComputerButton, SIGNAL(clicked()), this, SLOT(onSetLinkState()));
    connect(ui->downloadLimitSpeed, SIGNAL(textChanged(QString)), this, SLOT(onLimitSpeedChange(QString)));
    connect(ui->uploadLimitSpeed, SIGNAL(textChanged(QString)), this, SLOT(onLimitSpeedChange(QString)));
    connect(ui->noUploadLimit, SIGNAL(clicked(bool)), this, SLOT(onSetUploadLimit()));
    connect(ui->uploadLimit, SIGNAL(clicked(bool)), this, SLOT(onSetUploadLimit()));
    connect(ui->noDownloadLimit, SIGNAL(clicked(bool)), this, SLOT(onSetDownloadLimit()));
    connect(ui->downloadLimit, SIGNAL(clicked(bool)), this, SLOT(onSetDownloadLimit()));
    connect(ui->proxySettingNone, SIGNAL(clicked(bool)), this, SLOT(onProxySettingChange()));
    connect(ui->proxySettingAuto, SIGNAL(clicked(bool)), this, SLOT(onProxySettingChange()));
    connect(ui->proxySettingManual, SIGNAL(clicked(bool)), this, SLOT(onProxySettingChange()));
    connect(ui->proxyEnableAuth, SIGNAL(clicked(bool)), this, SLOT(onEnableAuth(bool)));
    connect(ui->proxyPort, SIGNAL(textChanged(QString)), this, SLOT(onProxyPortChange(QString)));
    connect(ui->btnLocationBrowse, SIGNAL(clicked(bool)), this, SLOT(onBrowLocation()));
    connect(ui->buttonBox, SIGNAL(clicked(QAbstractButton*)), this, SLOT(OnCloseDialog(QAbstractButton*)));
    connect(ui->enableScreenShortcut, SIGNAL(stateChanged(int)), this, SLOT(onScreenShortcut(int)));
    connect(ui->screenShortcutEdit, SIGNAL(editingFinished()), this, SLOT(onScreenShortcutEditingFinished()));

    // Called once by hand because setChecked in load() emits no clicked; it sets which proxy
    // controls are enabled and also writes savedProxySetting back to Preferences.
    onProxySettingChange();

    ui->computerName->setText(tr("这台电脑（") + QHostInfo::localHostName() + tr("）已经绑定了如下 KELVO 帐户："));
    ui->Version->setText(tr("版本  %1.%2.%3.%4")
                             .arg(kVersionBytes[0]).arg(kVersionBytes[1]).arg(kVersionBytes[2]).arg(kVersionBytes[3]));

    // Only the proxy page stays usable and is shown; the other pages are disabled but were still
    // loaded, so OK applies their unchanged values.
    if (proxyOnly) {
        ui->general->setEnabled(false);
        ui->bandwidth->setEnabled(false);
        ui->advanced->setEnabled(false);
        ui->account->setEnabled(false);
        ui->proxy->setEnabled(true);
        ui->general_2->setCurrentWidget(ui->proxy);
    }
}

PreferencesDialog::~PreferencesDialog()
{
    // Only ui is deleted here; m_prefs was created with this as parent and goes with the dialog.
    delete ui;
}

// Any failure reads as not autostarting: the key cannot be opened, the value is missing, is not
// REG_SZ, or is too large for the buffer.
bool PreferencesDialog::autostartNamesThisProgram()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(wide(QString::fromLatin1(Registry::kRunKeyPath)).c_str()), 0,
                      KEY_QUERY_VALUE, &key) != LONG(ERROR_SUCCESS))
        return false;
    // size is in bytes, so this buffer takes values of up to 8192 bytes; a longer one fails the
    // query.
    WCHAR buffer[4096];
    DWORD size = sizeof(buffer);
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(key, reinterpret_cast<LPCWSTR>(kRunValueName), nullptr, &type,
                                            reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(key);
    if (status != LONG(ERROR_SUCCESS) || type != REG_SZ)
        return false;
    // size counts bytes including stored zeros, and halving it gives characters; the loop then
    // drops any trailing zero characters before comparing.
    QString value = QString::fromUtf16(buffer, int(size / sizeof(WCHAR)));
    while (value.endsWith(QChar(0)))
        value.chop(1);
    // Both sides get forward slashes and are compared without case, so C:\App\kelvo.exe matches
    // c:/app/KELVO.exe.
    value.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString own = programPath();
    own.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return value.compare(own, Qt::CaseInsensitive) == 0;
}

void PreferencesDialog::setAutostart(bool on)
{
    HKEY key = nullptr;
    // RegCreateKeyExW also creates the key when it is missing. The path is written with native
    // separators, and its byte size counts the terminating zero: 20 characters give (20 + 1) * 2 =
    // 42 bytes.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(wide(QString::fromLatin1(Registry::kRunKeyPath)).c_str()), 0,
                        nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr) != LONG(ERROR_SUCCESS))
        return;
    if (on) {
        const std::u16string path = wide(QDir::toNativeSeparators(programPath()));
        RegSetValueExW(key, reinterpret_cast<LPCWSTR>(kRunValueName), 0, REG_SZ,
                       reinterpret_cast<const BYTE *>(path.c_str()), DWORD((path.size() + 1) * sizeof(char16_t)));
    } else {
        // Turning autostart off deletes the value rather than emptying it, so
        // autostartNamesThisProgram then finds nothing.
        RegDeleteValueW(key, reinterpret_cast<LPCWSTR>(kRunValueName));
    }
    RegCloseKey(key);
}

bool PreferencesDialog::reportStore(bool stored)
{
    // Warns only on failure and returns the flag unchanged, so a caller may test it.
    if (!stored)
        commonDialog::showMessageBox(this, tr("KELVO设置"), tr("无法安全地保存代理服务器的密码，请检查您的用户目录后重试。"),
                                     QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok);
    return stored;
}

void PreferencesDialog::load()
{
    savedPrompt = m_prefs->getDisplayPrompt();
    ui->displayPrompt->setChecked(savedPrompt);
    savedAutostart = autostartNamesThisProgram();
    ui->autoStartKelvo->setChecked(savedAutostart);
    savedLanSync = m_prefs->getStartLocalSync();
    ui->startLocalSync->setChecked(savedLanSync);
    const bool shortcut = m_prefs->getEnableScreenShortcut();
    ui->enableScreenShortcut->setChecked(shortcut);
    ui->screenShortcutEdit->setEnabled(shortcut);
    ui->screenShortcutEdit->setKeySequence(m_prefs->getScreenShortcutHotkey());
    ui->Account_Name->setText(m_prefs->getUserName());

    savedDownloadLimited = m_prefs->getDownloadIsLimited();
    savedDownloadSpeed = m_prefs->getDownloadLimitedSpeed();
    ui->noDownloadLimit->setChecked(!savedDownloadLimited);
    ui->downloadLimit->setChecked(savedDownloadLimited);
    ui->downloadLimitSpeed->setText(savedDownloadSpeed);
    ui->downloadLimitSpeed->setEnabled(savedDownloadLimited);

    // The upload limit is stored as a type number, and any non-zero type counts as limited.
    savedUploadLimited = m_prefs->getUploadLimitedType() != 0;
    savedUploadSpeed = m_prefs->getUploadLimitedSpeed();
    ui->noUploadLimit->setChecked(!savedUploadLimited);
    ui->uploadLimit->setChecked(savedUploadLimited);
    ui->uploadLimitSpeed->setText(savedUploadSpeed);
    ui->uploadLimitSpeed->setEnabled(savedUploadLimited);

    savedProxySetting = m_prefs->getProxySetting();
    ui->proxySettingNone->setChecked(savedProxySetting == 0);
    ui->proxySettingAuto->setChecked(savedProxySetting == 1);
    ui->proxySettingManual->setChecked(savedProxySetting == 2);
    // Type, server and credentials are read only for manual mode (2). Otherwise the saved* proxy
    // fields keep their defaults, and openingProxy holds those defaults too.
    if (savedProxySetting == 2) {
        savedProxyType = m_prefs->getProxyType();
        // Only types 0 and 1 are kept, and any other falls back to 0; the box index is set only
        // when the box has that many entries.
        if (savedProxyType != 0 && savedProxyType != 1)
            savedProxyType = 0;
        if (savedProxyType < ui->proxyTypeBox->count())
            ui->proxyTypeBox->setCurrentIndex(savedProxyType);
        m_prefs->getProxyServer(savedProxyHost, savedProxyPort);
        ui->proxyServer->setText(savedProxyHost);
        ui->proxyPort->setText(savedProxyPort);
        savedNeedAuth = m_prefs->getProxyNeedAuth();
        ui->proxyEnableAuth->setChecked(savedNeedAuth);
        ui->proxyUsername->setEnabled(savedNeedAuth);
        ui->proxyPassword->setEnabled(savedNeedAuth);
        // Account and password are read and shown only when authentication is on.
        if (savedNeedAuth) {
            m_prefs->getProxyAuth(savedProxyAccount, savedProxyPassword);
            ui->proxyUsername->setText(savedProxyAccount);
            ui->proxyPassword->setText(savedProxyPassword);
        }
    } else {
        ui->proxyUsername->setEnabled(false);
        ui->proxyPassword->setEnabled(false);
    }
    // Taken after every proxy saved* field is set, so closeEvent can tell whether any proxy value
    // changed while the dialog was open.
    openingProxy = savedProxy();

    savedLocation = m_prefs->getSharedFolderLocation();
    ui->LocationEdit->setText(savedLocation);
}

PreferencesDialog::ProxyValues PreferencesDialog::savedProxy() const
{
    ProxyValues v;
    v.setting = savedProxySetting;
    v.type = savedProxyType;
    v.host = savedProxyHost;
    v.port = savedProxyPort;
    v.needAuth = savedNeedAuth;
    v.account = savedProxyAccount;
    v.password = savedProxyPassword;
    return v;
}

bool PreferencesDialog::proxyDiffers(const ProxyValues &a, const ProxyValues &b)
{
    // Compares only what matters for the mode. With setting 0 nothing else counts. Credentials
    // count only when authentication is on, so two manual proxies differing only in password, with
    // needAuth false, compare equal.
    if (a.setting != b.setting)
        return true;
    if (a.setting == 0)
        return false;
    if (a.type != b.type || a.host != b.host || a.port != b.port || a.needAuth != b.needAuth)
        return true;
    return a.needAuth && (a.account != b.account || a.password != b.password);
}

void PreferencesDialog::onLimitSpeedChange(const QString &)
{
    // Both fields are rechecked whichever one changed. An empty field is left empty so it can be
    // cleared while typing, and apply() later reads it as "1". The corrective setText fires this
    // slot again, but the text is then in range and nothing changes.
    for (QLineEdit *field : {ui->downloadLimitSpeed, ui->uploadLimitSpeed}) {
        const QString text = field->text();
        if (text.isEmpty())
            continue;
        const QString held = clamped(text, kMaxSpeed, kMaxSpeed + 1);
        if (held != text)
            field->setText(held);
    }
}

void PreferencesDialog::onSetDownloadLimit()
{
    ui->downloadLimitSpeed->setEnabled(ui->downloadLimit->isChecked());
}

void PreferencesDialog::setProgramPathForTesting(const QString &path)
{
    programPathOverride() = path;
}

// Ending by a button is not a close of the window: only the window's own
// close reports the proxy change.
void PreferencesDialog::done(int result)
{
    m_ending = true;
    commonDialog::done(result);
    m_ending = false;
}

void PreferencesDialog::onSetUploadLimit()
{
    // Stores at once and announces rates in bytes per second, with -1 for no limit: a saved upload
    // of "100" gives 102400. Both rates come from the saved speeds, not the field texts.
    savedUploadLimited = ui->uploadLimit->isChecked();
    ui->uploadLimitSpeed->setEnabled(savedUploadLimited);
    const qint32 upload = savedUploadLimited ? savedUploadSpeed.toInt() * 1024 : -1;
    const qint32 download = savedDownloadLimited ? savedDownloadSpeed.toInt() * 1024 : -1;
    emit updateBandwidth(upload, download);
    m_prefs->setUploadLimit(savedUploadLimited ? 1 : 0, savedUploadSpeed.toInt());
}

void PreferencesDialog::onProxySettingChange()
{
    // Stores the mode at once. If none of the three buttons is checked, the previous
    // savedProxySetting is written back unchanged.
    const bool manual = ui->proxySettingManual->isChecked();
    ui->proxyTypeBox->setEnabled(manual);
    ui->proxyServer->setEnabled(manual);
    ui->proxyPort->setEnabled(manual);
    ui->proxyEnableAuth->setEnabled(manual);
    if (manual) {
        savedProxySetting = 2;
    } else {
        // Leaving manual mode disables the credential fields but leaves proxyEnableAuth's check as
        // it was.
        ui->proxyUsername->setEnabled(false);
        ui->proxyPassword->setEnabled(false);
        if (ui->proxySettingNone->isChecked())
            savedProxySetting = 0;
        else if (ui->proxySettingAuto->isChecked())
            savedProxySetting = 1;
    }
    m_prefs->setProxySetting(savedProxySetting);
}

void PreferencesDialog::onEnableAuth(bool checked)
{
    ui->proxyUsername->setEnabled(checked);
    ui->proxyPassword->setEnabled(checked);
    // Stores at once; unchecking still saves the typed account and password, together with
    // needAuth false.
    savedNeedAuth = checked;
    savedProxyAccount = ui->proxyUsername->text();
    savedProxyPassword = ui->proxyPassword->text();
    reportStore(m_prefs->setProxyAuth(savedNeedAuth, savedProxyAccount, savedProxyPassword));
}

void PreferencesDialog::onProxyPortChange(const QString &text)
{
    if (text.isEmpty())
        return;
    // With maximum 65535 and limit 65536, "70000" becomes "65535", and "0" or "abc" becomes "1";
    // an empty field is left as it is.
    const QString held = clamped(text, kMaxPort, kMaxPort + 1);
    if (held != text)
        ui->proxyPort->setText(held);
}

void PreferencesDialog::onScreenShortcut(int)
{
    ui->screenShortcutEdit->setEnabled(ui->enableScreenShortcut->isChecked());
}

void PreferencesDialog::onScreenShortcutEditingFinished()
{
}

bool PreferencesDialog::isForbiddenLocation(const QString &path)
{
    const QString programFolder = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    const QString dataFolder = QDir::toNativeSeparators(Preferences::dataFolderPath());
    // Counts only an exact, case-insensitive match with the program folder or the data folder, in
    // native separators. The message is shown here, so callers just return.
    if (path.compare(programFolder, Qt::CaseInsensitive) != 0 && path.compare(dataFolder, Qt::CaseInsensitive) != 0)
        return false;
    commonDialog::showMessageBox(this, tr("KELVO"), tr("你不能选择 KELVO 的安装目录来作为K盘的位置！"),
                                 QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok);
    return true;
}

void PreferencesDialog::onBrowLocation()
{
    const QString current = ui->LocationEdit->text();
    const QString chosen = chooseFolder(current);
    // An empty choice leaves the field as it was; the folder itself moves only when OK runs
    // apply().
    if (chosen.isEmpty())
        return;
    if (isForbiddenLocation(chosen))
        return;
    // Refuses a folder inside the current one. With C:\K current, C:\K\sub is refused, while C:\K2
    // passes because the separator is part of the pattern.
    if (chosen.compare(current, Qt::CaseInsensitive) != 0
        && chosen.contains(current + QDir::separator(), Qt::CaseInsensitive)) {
        commonDialog::showMessageBox(this, tr("KELVO"), tr("目标文件夹不能是原来的子目录。"), QMessageBox::Information,
                                     QMessageBox::Ok, QMessageBox::Ok);
        return;
    }
    ui->LocationEdit->setText(chosen);
}

void PreferencesDialog::OnCloseDialog(QAbstractButton *button)
{
    if (button == ui->buttonBox->button(QDialogButtonBox::Ok)) {
        // Checked again on OK because a loaded location never passed through onBrowLocation; a
        // forbidden one keeps the dialog open with nothing applied.
        if (isForbiddenLocation(ui->LocationEdit->text()))
            return;
        apply();
        hide();
        done(1);
        return;
    }
    // Every other button, Cancel included, ends with 0 and applies nothing; values the immediate
    // slots already stored stay stored.
    done(0);
}

void PreferencesDialog::apply()
{
    // Each control is compared with its saved* field and written only on change, and the saved*
    // field is updated so a second apply skips it.
    if (ui->displayPrompt->isChecked() != savedPrompt) {
        savedPrompt = ui->displayPrompt->isChecked();
        m_prefs->setDisplayPrompt(savedPrompt);
    }
    if (ui->autoStartKelvo->isChecked() != savedAutostart) {
        savedAutostart = ui->autoStartKelvo->isChecked();
        setAutostart(savedAutostart);
    }
    if (ui->startLocalSync->isChecked() != savedLanSync) {
        savedLanSync = ui->startLocalSync->isChecked();
        m_prefs->setStartLocalSync(savedLanSync);
        emit lanSyncEnabledChanged(savedLanSync);
    }

    // The hot key is stored and announced on every OK, whether or not it changed.
    const bool shortcut = ui->enableScreenShortcut->isChecked();
    const QString hotKey = ui->screenShortcutEdit->keySequence();
    m_prefs->setEnableScreenShortcut(shortcut);
    m_prefs->setScreenShortcutHotkey(hotKey);
    emit screenShortcutChanged(shortcut, hotKey);

    // An empty speed field counts as "1", the same lower bound that clamped keeps.
    const QString downloadText = ui->downloadLimitSpeed->text().isEmpty() ? QStringLiteral("1") : ui->downloadLimitSpeed->text();
    const QString uploadText = ui->uploadLimitSpeed->text().isEmpty() ? QStringLiteral("1") : ui->uploadLimitSpeed->text();
    const bool downloadLimited = ui->downloadLimit->isChecked();
    const bool uploadLimited = ui->uploadLimit->isChecked();
    // While a limit is off, the previously saved speed is stored, so turning the limit on again
    // brings that speed back.
    m_prefs->setDownloadLimit(downloadLimited, downloadLimited ? downloadText.toInt() : savedDownloadSpeed.toInt());
    m_prefs->setUploadLimit(uploadLimited ? 1 : 0, uploadLimited ? uploadText.toInt() : savedUploadSpeed.toInt());
    // Rates are announced when download is limited or any bandwidth value differs from its saved
    // state. The unit is the typed number times 1024, with -1 for no limit.
    if (downloadLimited || downloadLimited != savedDownloadLimited || downloadText != savedDownloadSpeed || uploadText != savedUploadSpeed
        || uploadLimited != savedUploadLimited) {
        emit updateBandwidth(uploadLimited ? uploadText.toInt() * 1024 : -1,
                             downloadLimited ? downloadText.toInt() * 1024 : -1);
    }

    // Auto maps to 1 and manual to 2; otherwise, including when nothing is checked, the mode is 0.
    const int mode = ui->proxySettingAuto->isChecked() ? 1 : ui->proxySettingManual->isChecked() ? 2 : 0;
    if (mode != savedProxySetting) {
        m_prefs->setProxySetting(mode);
        savedProxySetting = mode;
    }
    // Type, server and credentials are stored only for manual mode.
    if (mode == 2) {
        const int type = ui->proxyTypeBox->currentIndex();
        if (type != savedProxyType) {
            m_prefs->setProxyType(type);
            savedProxyType = type;
        }
        if (ui->proxyServer->text() != savedProxyHost || ui->proxyPort->text() != savedProxyPort) {
            savedProxyHost = ui->proxyServer->text();
            savedProxyPort = ui->proxyPort->text();
            m_prefs->setProxyServer(savedProxyHost, savedProxyPort);
        }
        savedNeedAuth = ui->proxyEnableAuth->isChecked();
        // Credentials are stored only while authentication is on and the account or password text
        // changed.
        if (savedNeedAuth
            && (ui->proxyUsername->text() != savedProxyAccount || ui->proxyPassword->text() != savedProxyPassword)) {
            savedProxyAccount = ui->proxyUsername->text();
            savedProxyPassword = ui->proxyPassword->text();
            reportStore(m_prefs->setProxyAuth(savedNeedAuth, savedProxyAccount, savedProxyPassword));
        }
    }

    // This comparison is case-sensitive, unlike the checks in onBrowLocation.
    if (ui->LocationEdit->text() != savedLocation)
        moveFolder(savedLocation, ui->LocationEdit->text());
}

void PreferencesDialog::moveFolder(const QString &oldLocation, const QString &newLocation)
{
    // The order matters. It creates the target, registers it and its shortcut, and stores it. It
    // then announces the old location with false, copies the contents over, and finally announces
    // the new location with true, so listeners see the old path before the copy and the new path
    // after it.
    QDir().mkpath(newLocation);
    registerShellFolder(newLocation);
    createLinksShortcut(newLocation);
    m_prefs->setSharedFolderLocation(newLocation);
    emit sharedLocationChange(false, oldLocation);
    SyncPaths::instance()->copyFolder(oldLocation, newLocation, true);
    savedLocation = newLocation;
    emit sharedLocationChange(true, newLocation);
}

void PreferencesDialog::onSetLinkState()
{
    const int answer = commonDialog::showMessageBox(this, tr("解除这台电脑的绑定?"),
        tr("如果您解除绑定，KELVO 文件夹中的内容将停止同步，但是并不会从这台电脑中被删除。"), QMessageBox::Information,
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer != QMessageBox::Yes)
        return;
    // After Yes, autostart is turned on, the database is reset, unlinkRequest is emitted and the
    // dialog ends before a fresh copy of the program is started.
    setAutostart(true);
    Preferences::resetDatabase();
    emit unlinkRequest();
    done(0);
    // The path is one argument as it is: a command line would be split at its quotes.
    QProcess::startDetached(programPath(), {});
}

void PreferencesDialog::closeEvent(QCloseEvent *event)
{
    // The notice appears only for a close of the window itself, not one inside done(), and only if
    // some proxy value differs from the snapshot taken in load().
    if (!m_ending && proxyDiffers(savedProxy(), openingProxy))
        commonDialog::showMessageBox(this, tr("KELVO设置"), tr("代理设置修改成功！该修改在下次启动 KELVO 时生效。"),
                                     QMessageBox::Information, QMessageBox::Ok);
    commonDialog::closeEvent(event);
}
