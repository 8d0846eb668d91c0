#include "Kelvo.h"

#include "ClientSettings.h"
#include "CodePage.h"
#include "ConfigurationDialog.h"
#include "FolderMissingDialog.h"
#include "KelvoClient.h"
#include "NativeSettings.h"
#include "Preferences.h"
#include "QtSingleApplication.h"
#include "ShellChangeNotify.h"
#include "ShellFolder.h"
#include "SyncManager.h"
#include "SyncPaths.h"
#include "SystemTray.h"
#include "autoupdateReminderDialog.h"
#include "commonDialog.h"
#include "publicUrlDialog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QPointer>
#include <QProcess>
#include <QUrl>

namespace {

const QString kInternetSettingsKey =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
// What follows "socks=" must at least hold a host, a colon and a port.
constexpr int kMinimumSocksEntry = 9;
constexpr int kMinimumPortPart = 2;

} // namespace

Kelvo::Kelvo(QObject *parent, bool secondCopy)
    : QObject(parent)
{
    if (!secondCopy)
        m_tray = new SystemTray(this);
    m_preferences = new Preferences(this);
    // Never deleted: its worker and monitors end with the process.
    if (!secondCopy)
        m_syncManager = new SyncManager();
    m_syncPaths = SyncPaths::instance();
    m_client = KelvoClient::instance();

    if (m_tray) {
        connect(m_tray, &SystemTray::exitRequested, this, &Kelvo::onExitRequested);
        connect(m_tray, &SystemTray::sharedLocationChange, this, &Kelvo::onKelvoPathChanged);
    }
    if (m_syncManager) {
        m_syncManager->setLanSyncEnabled(m_preferences->getStartLocalSync());
        const qint32 upload = m_preferences->getUploadLimitedType() != 0
            ? m_preferences->getUploadLimitedSpeed().toInt() * kKilobyte
            : -1;
        const qint32 download = m_preferences->getDownloadIsLimited()
            ? m_preferences->getDownloadLimitedSpeed().toInt() * kKilobyte
            : -1;
        m_syncManager->setBandwidth(upload, download);
    }

    if (!secondCopy) {
        connect(m_client, &KelvoClient::accountLoginReceived, this, &Kelvo::onLoginResponseReceived,
                Qt::QueuedConnection);
        connect(m_client, &KelvoClient::generatePublicUrlReceived, this, &Kelvo::onGeneratePublicUrlReceived,
                Qt::QueuedConnection);
        connect(m_client, &KelvoClient::versionReceived, this, &Kelvo::onVersionReceived, Qt::QueuedConnection);
        connect(m_client, &KelvoClient::connectEvent, this, &Kelvo::onConnectEvent, Qt::QueuedConnection);
    }

    if (m_tray) {
        connect(m_tray, &SystemTray::screenShots, this, &Kelvo::onPublicUrlFile);
        connect(m_tray, &SystemTray::updateBandwidth, this, &Kelvo::onUpdateBandwidth);
    }
    if (m_syncManager) {
        connect(m_syncManager, &SyncManager::fileStateChanaged, this, &Kelvo::onFileStateChanaged,
                Qt::QueuedConnection);
        connect(m_syncManager, &SyncManager::syncState, this, &Kelvo::onSyncManagerState);
        connect(m_syncManager, &SyncManager::fileSyncing, this, &Kelvo::onFileSyncing);
        connect(m_syncManager, &SyncManager::taskCompleted, this, &Kelvo::onTaskCompleted);
        connect(m_syncManager, &SyncManager::outOfQuota, this, &Kelvo::onOutOfQuota);
        connect(m_syncManager, &SyncManager::transferFileSpeed, this, &Kelvo::onTransferFileSpeed);
        // Queued: the engine reports it from within its own start and dispatch.
        connect(m_syncManager, &SyncManager::folderMissing, this, &Kelvo::onFolderMissing, Qt::QueuedConnection);
    }
    if (m_tray) {
        connect(m_tray, &SystemTray::pauseSyncSlot, this, &Kelvo::onPauseSync);
        // The preferences' LAN switch takes effect without a restart.
        connect(m_tray, &SystemTray::lanSyncEnabledChanged, m_syncManager, &SyncManager::setLanSyncEnabled);
        connect(m_syncManager, &SyncManager::removalHeld, m_tray, &SystemTray::setRemovalHeld);
    }

    ClientSettings::fillServerHost();
    m_preferences->setDbVersion(QString::fromLatin1(kDbVersion));
    m_ownVersion = kClientVersion;
}

Kelvo::~Kelvo() = default;

void Kelvo::start()
{
    m_tray->setVisible(true);
    m_tray->setActionsEnabled(false);
    setupProxy();
    if (m_client->isConnected())
        return;
    m_client->connectToServer(kConnectTimeoutMs);
    m_tray->setToolTip(tr("正在连接..."));
}

void Kelvo::onConnectEvent()
{
    if (m_wizardOpen)
        return;
    if (m_client->isConnected()) {
        m_tray->setProxyOnly(false);
        m_client->sendVersionRequest(m_ownVersion);
    } else if (m_autoReconnect) {
        m_tray->setTrayState(SystemTray::kStateOffline);
        m_tray->setToolTip(tr("正在连接。。。"));
        m_client->reconnectToServer(kConnectTimeoutMs);
    }
}

void Kelvo::onVersionReceived(qint32 newestVer, qint32 minVer)
{
    if (m_wizardOpen)
        return;
    m_newestVersion = newestVer;
    m_minimalVersion = minVer;
    if (m_ownVersion > newestVer) {
        m_autoReconnect = false;
        m_client->disconnectFromServer();
        m_syncManager->stopSync();
        m_tray->hide();
        QCoreApplication::quit();
        return;
    }
    if (m_ownVersion < newestVer) {
        m_autoReconnect = false;
        auto *reminder = new autoupdateReminderDialog();
        reminder->setVersions(minVer, newestVer, m_ownVersion);
        if (reminder->exec() == QDialog::Rejected)
            return;
    }
    if (!checkSharedFolder())
        return;

    QString token;
    QString secret;
    if (!m_preferences->getAccountToken(token, secret)) {
        auto *wizard = new ConfigurationDialog();
        m_wizardOpen = true;
        if (wizard->exec() == QDialog::Rejected) {
            quitApplication();
            return;
        }
        m_wizardOpen = false;
        // Its own handling of the connection ends with it, before it is gone.
        QObject::disconnect(m_client, nullptr, wizard, nullptr);
        m_firstRun = true;
        // The folder chosen in the wizard is the user's own choice, not a disk that changed.
        m_syncManager->acceptRootChange();
        // A connection lost while the wizard ran was the wizard's to retry;
        // from here on it is ours, as after any start: the login follows the
        // next version answer.
        if (!m_client->isConnected()) {
            onConnectEvent();
            return;
        }
    }
    m_preferences->getAccountToken(token, secret);
    m_client->login(token, secret);
    m_tray->setActionsEnabled(true);
    if (m_firstRun) {
        m_tray->startFlicker();
        openSyncFolder();
        m_firstRun = false;
    } else {
        const QString location = m_preferences->getSharedFolderLocation();
        ShellFolder::registerShellFolder(location);
        ShellFolder::createLinksShortcut(location);
    }
}

void Kelvo::onLoginResponseReceived(AccountLoginResponse_Error error)
{
    if (error != AccountLoginResponse::SUCCESS) {
        Preferences::resetDatabase();
        restartAfterReset();
        return;
    }
    if (!m_ipcServer) {
        m_ipcServer = new IPCServer(this);
        connect(m_ipcServer, &IPCServer::menuCmdReq, this, &Kelvo::onMenuCmdReq, Qt::QueuedConnection);
        m_ipcServer->Start(QString::fromLatin1(kPipeName));
    }
    QString root = m_preferences->getSharedFolderLocation();
    if (root.isEmpty())
        root = SyncPaths::defaultRootPath();
    m_syncPaths->setRootPath(root);
    if (!m_paused) {
        m_syncManager->startSync();
        m_tray->setTrayState(SystemTray::kStateSyncing);
    } else {
        m_tray->setTrayState(SystemTray::kStatePaused);
    }
    m_client->requestAccountInfo();
}

void Kelvo::restartAfterReset()
{
    m_autoReconnect = false;
    m_client->disconnectFromServer();
    // The worker's last task may take a while; the new copy starts only once
    // this one has nothing left but to end, so its wait for the lock is short.
    m_syncManager->stopSync();
    m_tray->hide();
    // A message box open now (a link refused as the login went) stays until
    // the user closes it: ending the run would take it away unread.
    if (QMessageBox *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
        connect(box, &QObject::destroyed, this, &Kelvo::restartAfterReset,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
        return;
    }
    // Copies started from now on wait for this one to be gone.
    if (auto *app = qobject_cast<QtSingleApplication *>(QCoreApplication::instance()))
        app->endInstance();
    // The path is one argument as it is: a command line would be split at its quotes.
    QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
    QCoreApplication::quit();
}

bool Kelvo::checkSharedFolder()
{
    const QString location = m_preferences->getSharedFolderLocation();
    if (location.isEmpty() || QDir(location).exists())
        return true;
    FolderMissingDialog dialog;
    if (dialog.exec() == QDialog::Rejected)
        return false;
    Preferences::resetDatabase();
    restartAfterReset();
    return false;
}

void Kelvo::onFolderMissing(QString rootPath)
{
    qDebug().noquote() << "Kelvo::onFolderMissing" << QStringLiteral("\"%1\"").arg(rootPath);
    // Syncing has stopped: the icon must not go on saying that all is in step.
    m_tray->setTrayState(SystemTray::kStateOffline);
    m_tray->setToolTip(tr("KELVO 文件夹缺失"));
    // One dialog at a time; while the wizard runs the folder is being chosen anew.
    if (m_folderMissingShown || m_wizardOpen)
        return;
    m_folderMissingShown = true;
    FolderMissingDialog dialog;
    const int result = dialog.exec();
    m_folderMissingShown = false;
    if (result == QDialog::Accepted) {
        Preferences::resetDatabase();
        restartAfterReset();
    }
}

bool Kelvo::openSyncFolder()
{
    return commonDialog::openFolder(m_preferences->getSharedFolderLocation() + QDir::separator());
}

void Kelvo::quitApplication()
{
    m_autoReconnect = false;
    if (m_syncManager)
        m_syncManager->stopSync();
    if (m_tray)
        m_tray->hide();
    // Every loop ends, a dialog's or a message box's nested one too, and one
    // opened later returns at once; quit() would first ask each window to
    // close, and a box that cannot be closed would keep the run alive.
    QCoreApplication::exit(0);
}

bool Kelvo::handleArguments(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i) {
        if (QString::fromLocal8Bit(argv[i]) == QLatin1String("/home")) {
            qDebug() << "找到home参数。";
            return openSyncFolder();
        }
    }
    return true;
}

void Kelvo::setupProxy()
{
    m_tray->setProxyOnly(true);
    int setting = m_preferences->getProxySetting();
    QNetworkProxy::ProxyType type = QNetworkProxy::NoProxy;
    QString host;
    QString port;
    QString user;
    QString password;
    if (setting == 1) {
        if (!readSystemProxy(setting, host, port) || setting == 0)
            return;
        type = QNetworkProxy::Socks5Proxy;
    } else if (setting == 2) {
        const int proxyType = m_preferences->getProxyType();
        if (proxyType == 1)
            type = QNetworkProxy::HttpProxy;
        else if (proxyType == 0)
            type = QNetworkProxy::Socks5Proxy;
        m_preferences->getProxyServer(host, port);
        if (m_preferences->getProxyNeedAuth())
            m_preferences->getProxyAuth(user, password);
    } else {
        // No proxy, and any value the dialog never writes, leave the connection direct.
        return;
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy(type, host, quint16(port.toUInt()), user, password));
}

bool Kelvo::readSystemProxy(int &setting, QString &host, QString &port)
{
    const NativeSettings settings(kInternetSettingsKey);
    if (settings.value(QStringLiteral("ProxyEnable"), QStringLiteral("0")).toInt() == 0) {
        setting = 0;
        return true;
    }
    const QString server = settings.value(QStringLiteral("ProxyServer"), QString()).toString();
    if (server.isEmpty())
        return false;
    qsizetype entry = 0;
    const qsizetype socks = server.indexOf(QStringLiteral("socks="));
    if (socks < 0) {
        if (server.contains(QLatin1Char('=')))
            return false;
    } else {
        const qsizetype equals = server.indexOf(QLatin1Char('='), socks);
        if (server.size() - equals - 1 < kMinimumSocksEntry)
            return false;
        entry = equals + 1;
    }
    const qsizetype colon = server.indexOf(QLatin1Char(':'), entry);
    if (colon < 0 || server.size() - colon - 1 < kMinimumPortPart)
        return false;
    host = server.mid(entry, colon - entry);
    const qsizetype end = server.indexOf(QLatin1Char(';'), colon);
    port = server.mid(colon + 1, end < 0 ? -1 : end - colon - 1);
    return !host.isEmpty() && !port.isEmpty();
}

void Kelvo::onMenuCmdReq(IPCMenuCmdReq_Action action, QList<QString> paths)
{
    if (action == IPCMenuCmdReq::GetLink && !paths.isEmpty())
        onPublicUrlFile(paths.first());
}

void Kelvo::onPublicUrlFile(QString absFilePath)
{
    const QFileInfo info(absFilePath);
    QString target = absFilePath;
    if (!m_syncPaths->isInRoot(absFilePath)) {
        target = m_syncPaths->makeFreeName(absFilePath);
        if (info.isDir())
            m_syncPaths->copyFolder(absFilePath, target, true);
        // Only a regular file has content to copy; opening a FIFO would wait for a writer for good.
        else if (info.isFile())
            QFile::copy(absFilePath, target);
    }
    TreeItem item;
    item.setPath(m_syncPaths->toRelativePath(target));
    item.setIsFolder(info.isDir());
    m_client->requestPublicUrl(item);
    m_syncManager->requestFileSync(item.path());
}

void Kelvo::onGeneratePublicUrlReceived(TreeItem item, QString url, GeneratePublicUrlResponse_Status status)
{
    qDebug().noquote() << "Kelvo::onGeneratePublicUrlReceived" << " url = " << QStringLiteral("\"%1\"").arg(url)
                       << "; state = " << int(status);
    if (status != GeneratePublicUrlResponse::SUCCESS) {
        commonDialog::showMessageBox(nullptr, tr("KELVO 错误"), tr("获取链接失败，请检查您的网络链接或稍后再试。"),
                                     QMessageBox::Information, QMessageBox::NoButton);
        return;
    }
    const QFileInfo info(m_syncPaths->toAbsolutePath(item.path()));
    auto *dialog = new publicUrlDialog();
    dialog->setFileInfo(info.fileName(), double(info.size()), info.lastModified(), url);
    dialog->show();
}

void Kelvo::onFileStateChanaged(QString absFilePath)
{
    const qsizetype rootLength = m_syncPaths->rootPath().size();
    // Innermost folder first, the folder itself last, then the item: the
    // file manager asks again for the overlay of each.
    for (qsizetype i = absFilePath.size() - 1; i >= 1; --i) {
        if (absFilePath.at(i) != QLatin1Char('/'))
            continue;
        const std::u16string folder = QDir::toNativeSeparators(absFilePath.left(i)).toStdU16String();
        SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW, folder.c_str(), nullptr);
        if (i == rootLength)
            break;
    }
    const QByteArray item = CodePage::toAnsi(QDir::toNativeSeparators(absFilePath));
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHA, item.constData(), nullptr);
}

void Kelvo::onTaskCompleted(QString filePath, RealSyncAction action, SyncProcessState state)
{
    if (state != kProcessDone)
        return;
    // A path the engine refused, or one it only took note of, ends done
    // too; only a file whose content went up or came down was synchronised.
    switch (action) {
    case kRealLocalAdd:
    case kRealLocalModify:
    case kRealServerAdd:
    case kRealServerModify:
    case kRealConflict:
        m_tray->addRecentFile(m_syncPaths->toAbsolutePath(filePath));
        break;
    case kRealDoNothing:
    case kRealLocalDelete:
    case kRealServerDelete:
    case kRealUpdateDB:
        break;
    }
}

void Kelvo::onOutOfQuota(QString filePath)
{
    Q_UNUSED(filePath);
    m_tray->showMessage(QStringLiteral("KELVO 空间已满！"),
                        QStringLiteral("对不起，您当前 KELVO 文件夹中的文件总容量已超出您的帐户所对应的最大空间，"
                                       "请删除部分文件或购买更多空间。点击查看更多信息。"),
                        QSystemTrayIcon::Warning, 3000, true);
}

void Kelvo::onSyncManagerState(SyncManagerState state)
{
    m_tray->setSyncManagerState(state);
}

void Kelvo::onFileSyncing(QString relFilePath, bool isFolder, RealSyncAction action)
{
    m_tray->setFileSyncing(relFilePath, isFolder, action);
}

void Kelvo::onTransferFileSpeed(RealSyncAction action, qint32 uploadSpeed, qint32 downloadSpeed)
{
    m_tray->setTransferSpeed(action, uploadSpeed, downloadSpeed);
}

void Kelvo::onUpdateBandwidth(qint32 nUploadSpeed, qint32 nDownloadSpeed)
{
    if (m_syncManager)
        m_syncManager->setBandwidth(nUploadSpeed, nDownloadSpeed);
}

void Kelvo::onPauseSync(bool bPause)
{
    if (m_syncManager) {
        if (bPause)
            m_syncManager->stopSync();
        else
            m_syncManager->startSync();
    }
    m_paused = bPause;
}

void Kelvo::onKelvoPathChanged(bool bNewDir, QString absFilePath)
{
    qDebug().noquote() << "onKelvoPathChanged: " << (bNewDir ? "true" : "false")
                       << QStringLiteral("\"%1\"").arg(absFilePath);
    if (!bNewDir) {
        m_syncManager->stopSync();
        return;
    }
    m_syncPaths->setRootPath(absFilePath);
    // The user moved the folder: its new identity is the one to remember.
    m_syncManager->acceptRootChange();
    if (!m_paused)
        m_syncManager->startSync();
}

void Kelvo::onExitRequested()
{
    quitApplication();
}
