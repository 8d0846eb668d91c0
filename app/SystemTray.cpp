/*
 * Drives the notification-area icon. The controller pushes tray states, per-file sync actions,
 * speeds and batch ends in, and the icon, tool tip, menu and balloons follow. Per-batch counters
 * and path sets fill from setFileSyncing and setRemovalHeld, and setSyncManagerState empties them
 * when a batch ends, after its balloon. m_currentState keeps the last non-paused state, so
 * resuming and the hint's blinking can restore the icon. Menu commands go out as signals or are
 * handled here, and the screenshot path captures, plays a shutter sound and saves a uniquely named
 * PNG under the shared folder.
 */
#include "SystemTray.h"

#include "ClientSettings.h"
#include "KelvoClient.h"
#include "Preferences.h"
#include "PreferencesDialog.h"
#include "QxtGlobalShortcut.h"
#include "Screenshot.h"
#include "SyncPaths.h"
#include "UserRuntimeFolder.h"
#include "commonDialog.h"
#include "pointerDialog.h"

#include <QAction>
#include <QDateTime>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeySequence>
#include <QScreen>
#include <QSoundEffect>
#include <QTextDocument>
#include <QUrl>

#include <algorithm>
#include <cstdlib>

namespace {

// The tool tip takes text that looks like markup for rich text, so a line
// carrying a file name is handed over escaped whenever it would be taken so.
QString asShown(const QString &line)
{
    // Example: a name like "<b>x</b>" is judged rich text and becomes escaped,
    // whitespace-preserving markup, while an ordinary name passes through unchanged.
    return Qt::mightBeRichText(line) ? Qt::convertFromPlainText(line, Qt::WhiteSpacePre) : line;
}

// A menu entry is one line, and a menu cuts an entry's text at a tab (what
// follows is taken for a shortcut): every control character and line
// separator of a name is shown as its visible picture (a tab as U+2409,
// a line feed as U+240A), so the whole name stays on one line.
QString oneLine(const QString &name)
{
    // Control pictures sit at U+2400 plus the control code, so by the same offset 0x1B maps to
    // U+241B; DEL has its own picture at U+2421.
    constexpr char16_t kControlPictures = 0x2400;
    constexpr char16_t kDeletePicture = 0x2421;
    // NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR have no picture of their own and all share the
    // newline symbol.
    constexpr char16_t kNewlinePicture = 0x2424;
    QString shown = name;
    // Each UTF-16 unit is replaced in place, so the length never changes, and surrogate halves lie
    // above every tested range and pass through.
    for (QChar &c : shown) {
        const char16_t u = c.unicode();
        if (u < 0x20)
            c = QChar(char16_t(kControlPictures + u));
        else if (u == 0x7f)
            c = QChar(kDeletePicture);
        else if (u == 0x85 || u == 0x2028 || u == 0x2029)
            c = QChar(kNewlinePicture);
    }
    return shown;
}

const QString kIconIdle = QStringLiteral(":/resources/icons/tray_icon.png");
const QString kIconSyncDone = QStringLiteral(":/resources/icons/sync_done.png");
const QString kIconPaused = QStringLiteral(":/resources/icons/pause_sync.png");
const QString kIconOffline = QStringLiteral(":/resources/icons/offline.png");
// onSyncingIcon fills in the frame number, from 0 to kAnimationFrames - 1.
const QString kIconAnimation = QStringLiteral(":/resources/icons/syn_refresh0%1.png");
const QString kIconPause = QStringLiteral(":/resources/icons/control_pause_blue.png");
const QString kIconResume = QStringLiteral(":/resources/icons/control_play_blue.png");

const QString kScreenshotFolder = QStringLiteral("Screenshots");
// Names a screenshot by local time to the second, so a shot at 14:03:09 gets a stamp ending in
// 140309.
const QString kScreenshotStamp = QStringLiteral("yyyyMMddhhmmss");
const QString kSoundFileName = QStringLiteral("CameraShutter.wav");
// The bundled sound is copied out to a real file by getScreenShotSoundFile, because the effect is
// given a local file URL.
const QString kSoundResource = QStringLiteral(":/resources/sounds/CameraShutter.wav");
const QString kHelpPath = QStringLiteral("/help");
// Names tried beside a screenshot of the same second before giving up.
constexpr int kMaxScreenshotNames = 1000;

// The pointer hint's place relative to the icon and its motion.
constexpr int kHintStartDx = 170;
// Worked: with the icon's top-left at (1800, 1050), the first hint goes to (1630, 760), and
// onFlicker then uses (1555, 740 plus the bob).
constexpr int kHintStartDy = 290;
constexpr int kHintDx = 245;
constexpr int kHintDy = 310;
// The bob is |n mod 80 - 40|, a triangle wave that runs from 40 down to 0 and back over 80 ticks.
// At the 20 ms flicker interval, that is 1.6 s per cycle and a 40-pixel swing.
constexpr int kBobPeriodTicks = 80;
// The icon toggles every 40 ticks, which is 0.8 s at the 20 ms flicker interval.
constexpr int kBlinkTicks = 40;

// Never reset, so a second hint in the same process goes on where the first stopped.
int flickerTicks = 0;
// Starts false, so the toggle at tick 0 blanks the icon first.
bool flickerBlink = false;

} // namespace

SystemTray::SystemTray(QObject *parent)
    : QSystemTrayIcon(parent)
    , m_prefs(new Preferences(this))
    , m_hotKey(new QxtGlobalShortcut(this))
{
    // Registered under both spellings, so that queued connections or string-based signatures
    // naming either form find the type.
    qRegisterMetaType<QSystemTrayIcon::ActivationReason>("QSystemTrayIcon::ActivationReason");
    qRegisterMetaType<QSystemTrayIcon::ActivationReason>("ActivationReason");

    setIcon(QIcon(kIconIdle));
    setToolTip(QStringLiteral("KELVO"));
    createMenu();
    // The menu is a member, so it lives exactly as long as the icon that shows it.
    setContextMenu(&m_menu);
    connect(this, &QSystemTrayIcon::activated, this, &SystemTray::OnActivated);
    connect(&m_animationTimer, &QTimer::timeout, this, &SystemTray::onSyncingIcon);
    // Connected once here, so a second hint does not tick twice.
    connect(&m_flickerTimer, &QTimer::timeout, this, &SystemTray::onFlicker);

    m_client = KelvoClient::instance();
    m_syncPaths = SyncPaths::instance();
    // Account details from the client refill the space entry and the stored preferences whenever
    // they arrive.
    connect(m_client, &KelvoClient::accountInfoReceived, this, &SystemTray::OnAccountInfoReceived);

    connect(m_hotKey, &QxtGlobalShortcut::activated, this, &SystemTray::onScreenshotTimerTriggered);
    // Called once at start so the sound file is already in the user's runtime folder before the
    // first shot; the path it returns is not kept here.
    getScreenShotSoundFile();
    // The key sequence and its on/off state come from stored preferences; onScreenShortcutChanged
    // replaces them later.
    m_hotKey->setShortcut(QKeySequence(m_prefs->getScreenShortcutHotkey()));
    m_hotKey->setEnabled(m_prefs->getEnableScreenShortcut());

    // Single-shot: a context click starts it, and the request goes out one second later. Because
    // starting an active timer restarts it, several right clicks within that second yield one
    // request.
    m_accountInfoDelay.setInterval(kAccountInfoDelayMs);
    m_accountInfoDelay.setSingleShot(true);
    connect(&m_accountInfoDelay, &QTimer::timeout, this, &SystemTray::delayAccountInfoRequestTimeout);
}

SystemTray::~SystemTray()
{
    // The hint window has no parent and would outlive the icon it points at.
    if (m_pointerDialog)
        delete m_pointerDialog.data();
}

void SystemTray::createMenu()
{
    // Every entry is a child of m_menu; the pointers kept are used later to enable, rename or
    // refill the entries.
    m_openFolderAction = m_menu.addAction(QIcon(QStringLiteral(":/resources/icons/open_kelvo.png")),
                                          QStringLiteral("打开K盘"), this, &SystemTray::onOpenFolderTriggered);
    m_screenshotAction = m_menu.addAction(QIcon(QStringLiteral(":/resources/icons/screenshot.png")),
                                          QStringLiteral("截图"), this, &SystemTray::onScreenshotTriggered);
    m_pauseAction = m_menu.addAction(QIcon(kIconPause), QStringLiteral("暂停同步"), this,
                                     &SystemTray::onPauseSyncTriggered);
    m_recentFilesMenu = m_menu.addMenu(QIcon(QStringLiteral(":/resources/icons/recentfilelist.png")),
                                       QStringLiteral("最近同步的文件"));
    // The recent-files submenu stays disabled until addRecentFile puts a first name in it.
    m_recentFilesMenu->menuAction()->setEnabled(false);
    m_menu.addSeparator();
    m_spaceAction = m_menu.addAction(QIcon(QStringLiteral(":/resources/icons/drive_cd_empty.png")),
                                     QStringLiteral("正在获取空间信息..."));
    // A disabled, text-only entry that OnAccountInfoReceived rewrites with used and total space.
    m_spaceAction->setEnabled(false);
    m_helpAction = m_menu.addAction(QIcon(QStringLiteral(":/resources/icons/help.png")), QStringLiteral("帮助和反馈"),
                                    this, &SystemTray::onVisitHelpsiteTriggered);
    m_websiteAction = m_menu.addAction(QIcon(QStringLiteral(":/resources/icons/launch_website.png")),
                                       QStringLiteral("访问 KELVO 网站"), this, &SystemTray::onVisitWebsiteTriggered);
    m_preferencesAction = m_menu.addAction(QIcon(QStringLiteral(":/resources/icons/preferences.png")),
                                           QStringLiteral("设置"), this, &SystemTray::onPreferencesTriggered);
    m_exitAction = m_menu.addAction(QIcon(QStringLiteral(":/resources/icons/exit.png")), QStringLiteral("退出"), this,
                                    &SystemTray::onExitTriggered);
}

QString SystemTray::versionText() const
{
    // Four values from the preferences dialog's table, joined with dots after the product name.
    const int *v = PreferencesDialog::kVersionBytes;
    return QStringLiteral("KELVO %1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]);
}

// Only the folder, screenshot and pause entries follow the connection; help, website, settings and
// exit stay usable offline. m_online also gates the delayed account request in OnActivated.
void SystemTray::setActionsEnabled(bool enabled)
{
    m_openFolderAction->setEnabled(enabled);
    m_screenshotAction->setEnabled(enabled);
    m_pauseAction->setEnabled(enabled);
    m_online = enabled;
}

void SystemTray::setProxyOnly(bool proxyOnly)
{
    m_proxyOnly = proxyOnly;
}

void SystemTray::startAnimation()
{
    m_animationTimer.setInterval(kAnimationIntervalMs);
    m_animationTimer.start();
}

void SystemTray::setTrayState(int state)
{
    // Paused is an overlay, not a stored state: m_currentState keeps the state beneath it so that
    // resume can return to it. Any state other than offline re-enables the actions, and only the
    // syncing state keeps the animation running.
    if (state != kStatePaused)
        m_currentState = state;
    if (state != kStateSyncing)
        m_animationTimer.stop();
    if (state != kStateOffline)
        setActionsEnabled(true);
    switch (state) {
    case kStateIdle:
        setIcon(QIcon(kIconIdle));
        break;
    case kStateSyncDone:
        setIcon(QIcon(kIconSyncDone));
        break;
    case kStateSyncing:
        startAnimation();
        break;
    case kStatePaused:
        setIcon(QIcon(kIconPaused));
        // The paused case is the only one here that sets the tool tip; the other states keep
        // whatever line was last shown.
        setToolTip(versionText() + QStringLiteral("\r\n文件同步已暂停。"));
        break;
    case kStateOffline:
        setIcon(QIcon(kIconOffline));
        // Runs after the earlier check, so offline always ends with the actions disabled and
        // m_online false.
        setActionsEnabled(false);
        break;
    default:
        break;
    }
}

void SystemTray::onSyncingIcon()
{
    // Frames cycle 0, 1, 2, 3, 0 at 500 ms each. The counter is never reset, so a restarted
    // animation continues from the frame where the last one stopped.
    m_animationFrame = (m_animationFrame + 1) % kAnimationFrames;
    setIcon(QIcon(kIconAnimation.arg(m_animationFrame)));
}

void SystemTray::setFileSyncing(const QString &relFilePath, bool isFolder, RealSyncAction action)
{
    // Counts each distinct file once per batch, under the action first reported for it and keyed
    // by SyncPaths::toPathKey; folders are never counted. Example: a file added and then modified
    // in one batch counts only as an add.
    if (!isFolder) {
        const QString key = m_syncPaths->toPathKey(relFilePath);
        if (!m_seenPaths.contains(key)) {
            ++m_actionCounts[action];
            m_seenPaths.insert(key);
        }
    }
    // Only the last path segment is shown, so "docs/a/b.txt" gives "b.txt".
    const QString name = relFilePath.section(QLatin1Char('/'), -1);
    QString line;
    switch (action) {
    case kRealLocalAdd:
    case kRealLocalModify:
        line = QStringLiteral("正在上传 \"%1\"").arg(name);
        break;
    case kRealLocalDelete:
        line = QStringLiteral("正在删除 \"%1\"").arg(name);
        break;
    case kRealServerAdd:
    case kRealServerModify:
    case kRealServerDelete:
    case kRealConflict:
        line = QStringLiteral("正在从云中同步文件 \"%1\"").arg(name);
        break;
    // These actions leave both the tool tip and the remembered line untouched.
    case kRealDoNothing:
    case kRealUpdateDB:
        return;
    }
    setToolTip(asShown(line));
    // The unescaped line is kept so that setTransferSpeed can append the speed and then escape the
    // whole text.
    m_toolTipLine = line;
}

void SystemTray::setTransferSpeed(RealSyncAction action, int uploadSpeed, int downloadSpeed)
{
    // Only content uploads and downloads carry a speed; deletes, conflicts and the other actions
    // return early and leave the tool tip alone.
    int speed = 0;
    switch (action) {
    case kRealLocalAdd:
    case kRealLocalModify:
        speed = uploadSpeed;
        break;
    case kRealServerAdd:
    case kRealServerModify:
        speed = downloadSpeed;
        break;
    default:
        return;
    }
    // Speed updates never overwrite the tool tip while the icon is offline.
    if (m_currentState == kStateOffline)
        return;
    // A zero speed shows the bare line; any other speed adds a second line with the formatted size
    // and "/S".
    if (speed == 0)
        setToolTip(asShown(m_toolTipLine));
    else
        setToolTip(asShown(m_toolTipLine + QStringLiteral("\n速度: ") + commonDialog::formatSize(speed) + QStringLiteral("/S")));
}

void SystemTray::setSyncManagerState(SyncManagerState state)
{
    // A working manager starts the animation without touching the tool tip. Any other state ends
    // the batch: the done icon and tool tip, one balloon, and then the per-batch counters and sets
    // are cleared for the next batch.
    if (state == kSyncWorking) {
        m_currentState = kStateSyncing;
        setActionsEnabled(true);
        startAnimation();
        return;
    }
    m_currentState = kStateSyncDone;
    m_animationTimer.stop();
    setActionsEnabled(true);
    setIcon(QIcon(kIconSyncDone));
    setToolTip(versionText() + QStringLiteral("\r\n所有文件都已更新！"));
    // Held removals take precedence, so a batch with any held path shows no counts balloon.
    if (m_heldPaths.isEmpty())
        showBatchBalloon();
    else
        showHeldBalloon();
    m_actionCounts.clear();
    m_seenPaths.clear();
    m_heldPaths.clear();
}

void SystemTray::setRemovalHeld(const QString &relFilePath)
{
    // A set, so a path held twice within one batch is reported once.
    m_heldPaths.insert(m_syncPaths->toPathKey(relFilePath));
}

void SystemTray::showHeldBalloon()
{
    // Forced, as the full-quota warning is: the user removed these items and
    // sees them come back, which needs saying even with prompts off.
    showMessage(QStringLiteral("KELVO 文件夹中的%1个项目没有从云中删除").arg(m_heldPaths.size()),
                QStringLiteral("KELVO 文件夹看起来是空的或已被替换（例如磁盘未连接），"
                               "所以从中消失的%1个项目没有从云中删除，已重新下载到文件夹中。")
                    .arg(m_heldPaths.size()),
                QSystemTrayIcon::Warning, kBatchBalloonTimeoutMs, true);
}

void SystemTray::showBatchBalloon()
{
    // Only server-side adds, modifications and deletions count, so a batch of local uploads alone
    // shows nothing. Example: 3 adds alone give the add title with 3; 3 adds and 1 delete give the
    // mixed title with 4.
    const int a = m_actionCounts.value(kRealServerAdd);
    const int u = m_actionCounts.value(kRealServerModify);
    const int d = m_actionCounts.value(kRealServerDelete);
    const int total = a + u + d;
    if (total == 0)
        return;
    QString title;
    QString message;
    if (a > 0 && u == 0 && d == 0) {
        title = QStringLiteral("新增加%1个文件").arg(a);
        message = QStringLiteral("新增加%1个文件到您的KELVO文件夹。").arg(a);
    } else if (a == 0 && u > 0 && d == 0) {
        title = QStringLiteral("更新了%1个文件").arg(u);
        message = QStringLiteral("更新了%1个文件到您的KELVO文件夹。").arg(u);
    } else if (a == 0 && u == 0 && d > 0) {
        title = QStringLiteral("删除了%1个文件").arg(d);
        message = QStringLiteral("%1个文件从您的KELVO文件夹中删除。").arg(d);
    } else {
        title = QStringLiteral("同步了%1个文件").arg(total);
        message = QStringLiteral("同步了%1个文件到您的KELVO文件夹。").arg(total);
    }
    // Not forced, so this balloon appears only when prompts are on.
    showMessage(title, message, QSystemTrayIcon::Information, kBatchBalloonTimeoutMs, false);
}

void SystemTray::addRecentFile(const QString &absFilePath)
{
    // Keeps at most kMaxRecentFiles distinct names, oldest first. Matching is by file name alone,
    // so a name already listed keeps its old place, and directories are skipped. Example: with
    // five names listed, a sixth new name drops the first.
    const QFileInfo info(absFilePath);
    if (info.isDir())
        return;
    const QString name = info.fileName();
    if (m_recentFiles.contains(name))
        return;
    m_recentFiles.append(name);
    while (m_recentFiles.size() > kMaxRecentFiles)
        m_recentFiles.removeFirst();
    // The submenu is rebuilt whole on each addition, and its entries are disabled because they
    // only list names.
    m_recentFilesMenu->clear();
    // A menu reads "&" as the mark of a shortcut letter; a file name means it as itself.
    for (const QString &file : std::as_const(m_recentFiles))
        m_recentFilesMenu->addAction(oneLine(file).replace(QLatin1Char('&'), QStringLiteral("&&")))->setEnabled(false);
    m_recentFilesMenu->menuAction()->setEnabled(true);
}

void SystemTray::OnAccountInfoReceived(const QString &userName, const QString &email, const QString &ssoUrl,
                                       qlonglong bytesAvailable, qlonglong bytesUsed)
{
    // The byte counts are kept here and also stored in the preferences, along with the user's
    // name, email and login address.
    m_bytesAvailable = bytesAvailable;
    m_bytesUsed = bytesUsed;
    m_spaceAction->setText(QStringLiteral("已使用 %1 / 总空间 %2")
                               .arg(commonDialog::formatSize(double(bytesUsed)),
                                    commonDialog::formatSize(double(bytesAvailable))));
    m_prefs->setUserName(userName);
    m_prefs->setUserEmail(email);
    m_prefs->setUsedSpace(bytesUsed);
    m_prefs->setTotalSpace(bytesAvailable);
    m_prefs->setAutologinUrl(ssoUrl);
}

void SystemTray::delayAccountInfoRequestTimeout()
{
    // Runs one second after a context click, through the single-shot timer set up in the
    // constructor.
    m_client->requestAccountInfo();
}

void SystemTray::showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon,
                             int millisecondsTimeoutHint, bool bForce)
{
    // With prompts off, every balloon is suppressed except the forced ones.
    if (m_prefs->getDisplayPrompt() || bForce)
        QSystemTrayIcon::showMessage(title, message, icon, millisecondsTimeoutHint);
}

void SystemTray::showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon,
                             int millisecondsTimeoutHint)
{
    // The shorter overloads fill in the defaults: the information icon, kBalloonTimeoutMs, and not
    // forced.
    showMessage(title, message, icon, millisecondsTimeoutHint, false);
}

void SystemTray::showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon)
{
    showMessage(title, message, icon, kBalloonTimeoutMs, false);
}

void SystemTray::showMessage(const QString &title, const QString &message)
{
    showMessage(title, message, QSystemTrayIcon::Information, kBalloonTimeoutMs, false);
}

void SystemTray::OnActivated(QSystemTrayIcon::ActivationReason reason)
{
    // A double click opens the folder. A right click while online schedules an account refresh, so
    // the space entry is fresher the next time. Any activation ends a running hint.
    if (reason == QSystemTrayIcon::DoubleClick)
        onOpenFolderTriggered();
    else if (reason == QSystemTrayIcon::Context && m_online)
        m_accountInfoDelay.start();
    if (m_flickering)
        onStopFlicker();
}

void SystemTray::onPauseSyncTriggered()
{
    // Pausing emits first and then draws the paused icon; resuming redraws the remembered state
    // first and then emits. setTrayState(kStatePaused) leaves m_currentState intact, which is what
    // lets resume restore it.
    m_paused = !m_paused;
    if (m_paused) {
        m_pauseAction->setText(QStringLiteral("恢复同步"));
        m_pauseAction->setIcon(QIcon(kIconResume));
        emit pauseSyncSlot(true);
        setTrayState(kStatePaused);
    } else {
        m_pauseAction->setText(QStringLiteral("暂停同步"));
        m_pauseAction->setIcon(QIcon(kIconPause));
        setTrayState(m_currentState);
        emit pauseSyncSlot(false);
    }
}

QString SystemTray::sharedFolderRoot()
{
    const QString location = m_prefs->getSharedFolderLocation();
    // An empty stored location means the default root.
    return location.isEmpty() ? SyncPaths::defaultRootPath() : location;
}

void SystemTray::onOpenFolderTriggered()
{
    commonDialog::openFolder(sharedFolderRoot());
}

void SystemTray::onVisitWebsiteTriggered()
{
    // The account's address comes from the service; any other than a web
    // address gives way to the site's own.
    QUrl address(m_prefs->getAutologinUrl(), QUrl::StrictMode);
    if (!commonDialog::isWebAddress(address))
        address = QUrl(QStringLiteral("http://") + ClientSettings::current().webHost() + QStringLiteral("/"));
    QDesktopServices::openUrl(address);
}

void SystemTray::onVisitHelpsiteTriggered()
{
    // Help is the configured web host followed by /help, over plain http.
    QDesktopServices::openUrl(QUrl(QStringLiteral("http://") + ClientSettings::current().webHost() + kHelpPath));
}

void SystemTray::onPreferencesTriggered()
{
    // One dialog at a time: QPointer goes null once the dialog is destroyed, so a later click
    // opens a new one, and while it exists a click only brings it forward.
    if (m_preferencesDialog) {
        m_preferencesDialog->activateWindow();
        return;
    }
    // Parentless, so it is a top-level window, and it is given the m_proxyOnly value of the
    // moment.
    m_preferencesDialog = new PreferencesDialog(nullptr, m_proxyOnly);
    // Unlinking the account is handled the same way as choosing exit.
    connect(m_preferencesDialog, &PreferencesDialog::unlinkRequest, this, &SystemTray::onExitTriggered);
    connect(m_preferencesDialog, &PreferencesDialog::sharedLocationChange, this, &SystemTray::sharedLocationChange);
    connect(m_preferencesDialog, &PreferencesDialog::updateBandwidth, this, &SystemTray::onUpdateBandwidth);
    connect(m_preferencesDialog, &PreferencesDialog::screenShortcutChanged, this,
            &SystemTray::onScreenShortcutChanged);
    connect(m_preferencesDialog, &PreferencesDialog::lanSyncEnabledChanged, this, &SystemTray::lanSyncEnabledChanged);
    m_preferencesDialog->show();
    m_preferencesDialog->raise();
}

void SystemTray::onUpdateBandwidth(qint32 nUploadSpeed, qint32 nDownloadSpeed)
{
    emit updateBandwidth(nUploadSpeed, nDownloadSpeed);
}

void SystemTray::onScreenShortcutChanged(bool enbale, const QString &hotKey)
{
    // Takes effect at once, without rereading the preferences.
    m_hotKey->setShortcut(QKeySequence(hotKey));
    m_hotKey->setEnabled(enbale);
}

void SystemTray::onExitTriggered()
{
    emit exitRequested();
}

void SystemTray::onScreenshotTriggered()
{
    takeScreenshot();
}

void SystemTray::onScreenshotTimerTriggered()
{
    // The hot key is registered whether or not the user is logged in, so a press is ignored until
    // the client is logged in.
    if (m_client->isLoggedIn())
        takeScreenshot();
}

void SystemTray::takeScreenshot()
{
    // The root is read before capturing, so a location change during selection does not move this
    // shot.
    const QString root = sharedFolderRoot() + QLatin1Char('/');
    // The hot key is off while the selector is open, so a second press cannot start a capture
    // inside the first; its earlier enabled state is restored afterwards.
    const bool hotKeyWasEnabled = m_hotKey->isEnabled();
    if (hotKeyWasEnabled)
        m_hotKey->setEnabled(false);
    QPixmap image;
    {
        // Scoped so that the Screenshot and its selector are destroyed before saving starts.
        Screenshot shot;
        image = shot.capture();
    }
    if (hotKeyWasEnabled)
        m_hotKey->setEnabled(true);
    if (image.isNull())
        return;

    // Created on the first shot and reused afterwards; when no sound file can be provided, no
    // source is set.
    if (!m_shutterSound) {
        m_shutterSound = new QSoundEffect(this);
        const QString sound = getScreenShotSoundFile();
        if (!sound.isEmpty())
            m_shutterSound->setSource(QUrl::fromLocalFile(sound));
    }
    m_shutterSound->play();

    const QString folder = root + kScreenshotFolder;
    // If the folder cannot be made, the first open fails with no file present, which ends the loop
    // unsaved.
    if (!QFileInfo::exists(folder))
        QDir().mkpath(folder);
    // A second screenshot within the same second takes a free name beside
    // the first; the exclusive create also never writes through a link.
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    const QString stem = folder + QDir::separator() + now.toString(kScreenshotStamp);
    QString path;
    bool saved = false;
    // Tries stem.png, then stem(1).png up to stem(999).png, so two shots in the same second give
    // ...140309.png and ...140309(1).png. An open that fails because the name is taken moves on to
    // the next name; an open that fails for any other reason stops trying.
    for (int n = 0; n < kMaxScreenshotNames && !saved; ++n) {
        path = n == 0 ? stem + QStringLiteral(".png") : stem + QStringLiteral("(%1).png").arg(n);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (!file.exists())
                break;
            continue;
        }
        // A failed write or flush removes the partial file, so the name does not hold a broken
        // image; saved stays false and the next name is tried.
        saved = image.save(&file, "png") && file.flush();
        if (!saved)
            file.remove();
    }
    qDebug() << "SystemTray::takeScreenshot" << path << saved;

    // A taken screenshot resumes a paused sync, by the same toggle the menu entry uses.
    if (m_paused)
        onPauseSyncTriggered();
    // A picture that is not there has no link to ask for.
    if (saved)
        emit screenShots(path);
}

QString SystemTray::getScreenShotSoundFile()
{
    // The user's own private folder, so no other user can plant the file
    // that is played.
    const QString folder = UserRuntimeFolder::path();
    if (folder.isEmpty())
        return QString();
    const QString path = folder + QDir::separator() + kSoundFileName;
    if (!QFileInfo::exists(path) && !QFile::copy(kSoundResource, path))
        return QString();
    return path;
}

void SystemTray::startFlicker()
{
    // Restarting the timer and replacing any open hint means that a second call shows one hint,
    // not two.
    m_flickerTimer.setInterval(kFlickerIntervalMs);
    m_flickerTimer.start();
    m_flickering = true;
    if (m_pointerDialog)
        m_pointerDialog->close();
    m_pointerDialog = new pointerDialog(nullptr);
    connect(m_pointerDialog, &pointerDialog::stopFlicker, this, &SystemTray::onStopFlicker);
    // Starts at the first offsets; the next onFlicker tick moves it to the bobbing position.
    m_pointerDialog->move(hintPosition(kHintStartDx, kHintStartDy));
    m_pointerDialog->show();
}

void SystemTray::onFlicker()
{
    // Every tick moves the hint; only ticks where n is a multiple of 40 toggle the icon between
    // blank and the current state's icon.
    const int n = flickerTicks;
    if (m_pointerDialog)
        m_pointerDialog->move(hintPosition(kHintDx, kHintDy + std::abs(n % kBobPeriodTicks - kBobPeriodTicks / 2)));
    if (n % kBlinkTicks != 0) {
        ++flickerTicks;
        return;
    }
    if (!flickerBlink)
        setIcon(QIcon());
    else
        setTrayState(m_paused ? kStatePaused : m_currentState);
    flickerBlink = !flickerBlink;
    ++flickerTicks;
}

QPoint SystemTray::hintPosition(int dx, int dy) const
{
    // geometry() is the icon's area on screen, and its top-left is the anchor that every offset is
    // subtracted from.
    const QRect iconRect = geometry();
    const QPoint place(iconRect.left() - dx, iconRect.top() - dy);
    QScreen *screen = QGuiApplication::screenAt(iconRect.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen || !m_pointerDialog)
        return place;
    // Only the picture shows; past the screen's edge it is lost, and
    // without a compositor its clear part shows black where it lies.
    const QRect area = screen->availableGeometry();
    const QRect picture = m_pointerDialog->pictureRect();
    // Keeps the picture, which pictureRect places inside the window, within the free area
    // horizontally. Example: with area x 0..1919, a picture spanning x 10..209 and a place.x of
    // -50, x becomes max(-10, min(-50, 1710)) = -10, which puts the picture's left edge at 0.
    const int x = std::max(area.left() - picture.left(), std::min(place.x(), area.right() - picture.right()));
    int y = place.y();
    // Moved aside, the picture no longer points at the icon: it must not cover it either.
    if (x != place.x() && picture.translated(x, y).intersects(iconRect))
        y = iconRect.top() - 1 - picture.bottom();
    // The vertical clamp comes last, so on a short screen it wins over the lift above.
    y = std::max(area.top() - picture.top(), std::min(y, area.bottom() - picture.bottom()));
    return QPoint(x, y);
}

void SystemTray::onStopFlicker()
{
    // Clearing the pointer lets a later startFlicker skip the close. The icon is redrawn because
    // the last blink may have left it blank.
    m_flickering = false;
    if (m_pointerDialog) {
        m_pointerDialog->close();
        m_pointerDialog = nullptr;
    }
    setTrayState(m_paused ? kStatePaused : m_currentState);
    m_flickerTimer.stop();
}
