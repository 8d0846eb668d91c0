/*
 * Runs the sync engine without a window and reports on standard output one line at a time: ready,
 * done, held, fail, idle or an error. prepare must run first: it loads the settings file, checks
 * the folder against the account's stored rows and login, reads a password from standard input
 * when no token is stored, and builds the SyncManager with its signals connected. It returns -1 to
 * go on or an exit code. start then connects to the service, a connection asks for a token or logs
 * in, and a login starts the sync. shutdown and fail each end the event loop only once, guarded by
 * m_ending.
 */
#include "EngineDriver.h"

#include "ClientSettings.h"
#include "DataAccess.h"
#include "FilesAccess.h"
#include "KelvoClient.h"
#include "Preferences.h"
#include "SyncManager.h"
#include "SyncPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <cstdio>
#include <iostream>
#include <string>

EngineDriver::EngineDriver(const EngineOptions &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
    , m_client(KelvoClient::instance())
{
}

EngineDriver::~EngineDriver() = default;

// Keeps each path on one output line. A backslash is doubled; newline, return and tab become \n,
// \r and \t; other C0 and C1 control codes become \x with two hex digits, so a character 0x01
// prints as \x01.
QString EngineDriver::escapedPath(const QString &path)
{
    QString escaped;
    escaped.reserve(path.size());
    for (const QChar c : path) {
        const ushort u = c.unicode();
        if (u == '\\')
            escaped += QLatin1String("\\\\");
        else if (u == '\n')
            escaped += QLatin1String("\\n");
        else if (u == '\r')
            escaped += QLatin1String("\\r");
        else if (u == '\t')
            escaped += QLatin1String("\\t");
        else if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            escaped += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

void EngineDriver::printLine(const QString &line)
{
    // Flushed after every line, so a reader on a pipe sees each report as it happens.
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

int EngineDriver::prepare()
{
    if (!QFileInfo(m_options.configFile).isFile()) {
        printLine(QStringLiteral("error no such settings file: %1").arg(escapedPath(m_options.configFile)));
        return kExitBadArguments;
    }
    ClientSettings::setCurrent(ClientSettings::fromFile(m_options.configFile));
    ClientSettings::fillServerHost();

    m_preferences = std::make_unique<Preferences>();
    FilesAccess files;
    // Rows under the root mean this account has synchronised before.
    const bool hasRows = files.countFolderTreeItems(QStringLiteral("/")) > 0;
    const QString folder = QDir::cleanPath(QFileInfo(m_options.folder).absoluteFilePath());
    const QString stored = m_preferences->getSharedFolderLocation();
    // The rows describe the folder they were synchronised with; against
    // another one every item would look removed.
    if (hasRows && !stored.isEmpty() && QDir::cleanPath(stored) != folder) {
        printLine(QStringLiteral("error folder unusable: this account is synchronised with %1").arg(escapedPath(stored)));
        return kExitFolderUnusable;
    }
    const QFileInfo info(folder);
    if (info.exists() && !info.isDir()) {
        printLine(QStringLiteral("error folder unusable: %1 is not a folder").arg(escapedPath(folder)));
        return kExitFolderUnusable;
    }
    // A missing folder is created only for an account with no rows; with rows it counts as lost,
    // not as new.
    if (!info.exists()) {
        if (hasRows) {
            printLine(QStringLiteral("error folder missing: %1").arg(escapedPath(folder)));
            return kExitFolderUnusable;
        }
        if (!QDir().mkpath(folder)) {
            printLine(QStringLiteral("error folder unusable: %1 cannot be created").arg(escapedPath(folder)));
            return kExitFolderUnusable;
        }
    }
    // The folder is stored only after all checks have passed.
    SyncPaths::instance()->setRootPath(folder);
    m_preferences->setSharedFolderLocation(folder);

    QString token;
    QString secret;
    m_preferences->getAccountToken(token, secret);
    const QString storedUser = m_preferences->getUserName();
    // A token stored for one user is not reused for another; onTokenReceived stores the user name
    // beside the token.
    if (!token.isEmpty() && !storedUser.isEmpty() && storedUser != m_options.user) {
        printLine(QStringLiteral("error bad arguments: the stored login is another user's"));
        return kExitBadArguments;
    }
    if (token.isEmpty() || secret.isEmpty()) {
        // The password is read only when no complete token is stored: one line, with a trailing
        // carriage return from CRLF input removed.
        std::string line;
        std::getline(std::cin, line);
        m_password = QString::fromStdString(line);
        if (m_password.endsWith(QLatin1Char('\r')))
            m_password.chop(1);
        if (m_password.isEmpty()) {
            printLine(QStringLiteral("error bad arguments: no stored login and no password on standard input"));
            return kExitBadArguments;
        }
    }

    m_manager = std::make_unique<SyncManager>();
    m_manager->setLanSyncEnabled(m_options.lan);
    // Tests run the product's timers shortened and transfers slowed; the product never sets these.
    const QStringList delays = qEnvironmentVariable("KELVO_ENGINE_TEST_DELAYS").split(QLatin1Char(','));
    // An unset variable splits into one empty field, so each setting applies only with exactly its
    // count of fields; a field that is not a number reads as 0.
    if (delays.size() == 3)
        m_manager->setDelaysForTest(delays.at(0).toInt(), delays.at(1).toInt(), delays.at(2).toInt());
    const QStringList limits = qEnvironmentVariable("KELVO_ENGINE_TEST_LIMITS").split(QLatin1Char(','));
    if (limits.size() == 2)
        m_manager->setBandwidth(limits.at(0).toInt(), limits.at(1).toInt());
    const QStringList heartbeat = qEnvironmentVariable("KELVO_ENGINE_TEST_HEARTBEAT").split(QLatin1Char(','));
    if (heartbeat.size() == 2)
        m_client->setHeartbeatIntervalsForTesting(heartbeat.at(0).toInt(), heartbeat.at(1).toInt());
    connect(m_manager.get(), &SyncManager::taskCompleted, this, &EngineDriver::onTaskCompleted);
    connect(m_manager.get(), &SyncManager::syncState, this, &EngineDriver::onSyncState);
    connect(m_manager.get(), &SyncManager::folderMissing, this, &EngineDriver::onFolderMissing);
    connect(m_manager.get(), &SyncManager::syncFailed, this, &EngineDriver::onSyncFailed);
    connect(m_manager.get(), &SyncManager::removalHeld, this, &EngineDriver::onRemovalHeld);
    connect(m_manager.get(), &SyncManager::taskLeftAlone, this, &EngineDriver::onTaskLeftAlone);
    // -1 means no exit code, and the caller goes on to start.
    return -1;
}

void EngineDriver::start()
{
    // Queued, so each handler runs from the event loop after the client's own call has returned.
    connect(m_client, &KelvoClient::connectEvent, this, &EngineDriver::onConnectEvent, Qt::QueuedConnection);
    connect(m_client, &KelvoClient::accountTokenReceived, this, &EngineDriver::onTokenReceived,
            Qt::QueuedConnection);
    connect(m_client, &KelvoClient::accountLoginReceived, this, &EngineDriver::onLoginReceived,
            Qt::QueuedConnection);
    m_client->connectToServer(kConnectTimeoutMs);
}

void EngineDriver::shutdown()
{
    // Only the first of shutdown and fail acts, so a later signal cannot print or exit a second
    // time.
    if (m_ending)
        return;
    m_ending = true;
    if (m_manager)
        m_manager->stopSync();
    m_client->disconnectFromServer();
    QCoreApplication::exit(kExitClean);
}

void EngineDriver::fail(int code, const QString &text)
{
    if (m_ending)
        return;
    m_ending = true;
    printLine(QStringLiteral("error ") + text);
    // Also drops a reconnection waiting for its turn.
    m_client->disconnectFromServer();
    if (m_manager)
        m_manager->stopSync();
    QCoreApplication::exit(code);
}

void EngineDriver::onConnectEvent()
{
    if (m_ending)
        return;
    // A failed or lost connection is retried. A live one logs in with the stored token, or asks
    // for a token with the password read in prepare.
    if (!m_client->isConnected()) {
        m_client->reconnectToServer(kConnectTimeoutMs);
        return;
    }
    QString token;
    QString secret;
    m_preferences->getAccountToken(token, secret);
    if (token.isEmpty() || secret.isEmpty())
        m_client->requestToken(m_options.user, m_password, resourceName());
    else
        m_client->login(token, secret);
}

QString EngineDriver::resourceName()
{
    // The service keeps one token per resource, so every installation needs a
    // name of its own or each new one would end the login of the one before.
    QString uuid = m_preferences->getLoginUuid();
    if (uuid.isEmpty()) {
        uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_preferences->setLoginUuid(uuid);
    }
    // Only the first 8 characters of the stored identifier are used: 0f1e2d3c-... gives the suffix
    // 0f1e2d3c.
    return QString::fromLatin1(kResource) + QLatin1Char(' ') + uuid.left(8);
}

void EngineDriver::onTokenReceived(AccountTokenResponse_Error error, const QString &token, const QString &secret)
{
    if (error != AccountTokenResponse::SUCCESS || token.isEmpty() || secret.isEmpty()) {
        fail(kExitLoginRefused, QStringLiteral("login refused"));
        return;
    }
    // The password is no longer needed once a token is in hand; the user name stored next is what
    // prepare compares on the next run.
    m_password.clear();
    if (!m_preferences->setAccountToken(token, secret)) {
        fail(kExitLoginRefused, QStringLiteral("login refused: the token cannot be stored"));
        return;
    }
    m_preferences->setUserName(m_options.user);
    m_client->login(token, secret);
}

void EngineDriver::onLoginReceived(AccountLoginResponse_Error error)
{
    if (m_ending)
        return;
    if (error != AccountLoginResponse::SUCCESS) {
        // A login the service has ended stays ended: asking again would only repeat the refusal.
        fail(kExitLoginRefused, QStringLiteral("login refused"));
        return;
    }
    // Each connection logs in anew: a service that came back is told as the first login was.
    printLine(QStringLiteral("ready"));
    m_manager->startSync();
}

void EngineDriver::onTaskCompleted(QString filePath, RealSyncAction action, SyncProcessState state)
{
    Q_UNUSED(action);
    // The held mark and the left-alone reason are taken out at every report, whatever its state,
    // so each applies only to the report that follows it.
    const bool held = m_heldPaths.remove(filePath);
    const QString leftAlone = m_leftAlone.take(filePath);
    // A path left alone twice for the same reason prints one fail; a new reason prints again, and
    // a later done clears the remembered reason.
    if ((state == kProcessDone || state == kProcessFailed) && !leftAlone.isEmpty()) {
        // "done" would claim the path matches the service; each cause is told once, not at every retry.
        // A held removal whose item could not be fetched again is such a path too, and so is
        // a path a closed folder hides, which is tried again until the folder opens.
        if (m_failPrinted.value(filePath) != leftAlone) {
            m_failPrinted.insert(filePath, leftAlone);
            printLine(QStringLiteral("fail ") + escapedPath(filePath));
        }
    } else if (state == kProcessDone) {
        m_failPrinted.remove(filePath);
        // held marks a finished removal that onRemovalHeld reported.
        printLine((held ? QStringLiteral("held ") : QStringLiteral("done ")) + escapedPath(filePath));
    } else if (state == kProcessFailed || state == kProcessOutOfQuota)
        printLine(QStringLiteral("fail ") + escapedPath(filePath));
}

void EngineDriver::onSyncState(SyncManagerState state)
{
    // Only idle is reported.
    if (state != kSyncIdle)
        return;
    // The manager says idle before the last task's own report is relayed,
    // and also when a tree answer's paths are still queued: look again once
    // the events already waiting have been handled.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_ending && m_manager->isIdle())
                printLine(QStringLiteral("idle"));
        },
        Qt::QueuedConnection);
}

void EngineDriver::onFolderMissing(QString rootPath)
{
    // The root folder vanishing ends the engine with the folder-unusable code.
    fail(kExitFolderUnusable, QStringLiteral("folder missing: %1").arg(escapedPath(rootPath)));
}

void EngineDriver::onRemovalHeld(QString filePath)
{
    m_heldPaths.insert(filePath);
}

void EngineDriver::onTaskLeftAlone(QString filePath, QString reason)
{
    // Kept until that path's next task report, which onTaskCompleted turns into a fail line.
    m_leftAlone.insert(filePath, reason);
}

void EngineDriver::onSyncFailed(QString filePath, QString reason)
{
    // Failures per path are printed from onTaskCompleted, so this signal prints nothing.
    Q_UNUSED(filePath);
    Q_UNUSED(reason);
}
