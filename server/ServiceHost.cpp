/*
 * Starts and stops the whole service from one data folder, in an order where each step needs the
 * one before. It takes the folder's lock, opens and integrity-checks the database, checks the
 * content store against it, loads the TLS files, then binds the API, the optional web and the data
 * listeners, and writes the bound ports last. The store's mode follows the store check's verdict,
 * and the API service, web server and data server all borrow the database and the store. Any
 * failure returns false with a reason. stop() also runs from the destructor and tolerates parts
 * that never started.
 */
#include "ServiceHost.h"

#include "ApiServer.h"
#include "ApiService.h"
#include "ContentStore.h"
#include "DataServer.h"
#include "ServerDatabase.h"
#include "StoreCheck.h"
#include "TlsFiles.h"
#include "WebServer.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

ServiceHost::ServiceHost(const QString &dataFolder, const ServerSettings &settings, QObject *parent)
    : QObject(parent), m_folder(dataFolder), m_settings(settings)
{
}

ServiceHost::~ServiceHost()
{
    stop();
}

bool ServiceHost::start(QString *error)
{
    const QDir dir(m_folder);
    // The lock sits in the data folder itself, so two processes on one folder collide whatever
    // ports they use.
    m_lock = std::make_unique<QLockFile>(dir.filePath(QLatin1String(kLockFile)));
    // Only a lock whose process is gone is stale, however old it is.
    m_lock->setStaleLockTime(0);
    // tryLock(0) returns at once instead of waiting. LockFailedError means a live process holds
    // the lock, and its pid is named when readable; any other error means the folder could not be
    // written.
    if (!m_lock->tryLock(0)) {
        qint64 pid = 0;
        QString host;
        QString application;
        if (m_lock->error() == QLockFile::LockFailedError && m_lock->getLockInfo(&pid, &host, &application))
            *error = QStringLiteral("another kelvo-server (pid %1) is serving %2").arg(pid).arg(m_folder);
        else if (m_lock->error() == QLockFile::LockFailedError)
            *error = QStringLiteral("another kelvo-server is serving %1").arg(m_folder);
        else
            *error = QStringLiteral("cannot write the lock file in %1").arg(m_folder);
        // Dropped so that stop() has no lock to release that this process never held.
        m_lock.reset();
        return false;
    }
    m_db = std::make_unique<ServerDatabase>();
    const QString databaseFile = dir.filePath(QLatin1String(kDatabaseFile));
    // open() fills `error` with the database's own reason, which is then wrapped with the file
    // name.
    if (!m_db->open(databaseFile, error)) {
        *error = QStringLiteral("cannot open the database %1: %2").arg(databaseFile, *error);
        return false;
    }
    // A damaged database must not be served: what a computer makes of a
    // wrong tree can be to delete its own good copies.
    if (const QString problem = m_db->integrityProblem(); !problem.isEmpty()) {
        *error = QStringLiteral("the database %1 is damaged (%2); restore it from a backup").arg(databaseFile, problem);
        return false;
    }
    const QString storeFolder = dir.filePath(QLatin1String(kStoreFolder));
    // The check only reads. Lost contents or a damaged small store are logged and do not stop the
    // start.
    StoreCheck check(*m_db, storeFolder);
    if (!check.run(error))
        return false;
    if (!check.sound())
        qWarning("%s", qPrintable(check.summary(m_folder)));
    // Full serving only when the check judged small.db sound, or absent with nothing lost that it
    // could have held; otherwise small contents are only read from it.
    m_store = std::make_unique<ContentStore>(
        storeFolder, check.smallStoreWritable() ? ContentStore::Mode::Serve : ContentStore::Mode::ServeSmallReadOnly);
    QSslConfiguration tls;
    if (!TlsFiles::prepare(m_folder, &tls, error))
        return false;

    // The service, the web server and the data server keep references to m_db and m_store, so both
    // must outlive them.
    m_service = std::make_unique<ApiService>(*m_db, *m_store, m_settings);
    m_api = new ApiServer(*m_service, m_settings, this);
    // The plain port is tried only when enabled; either bind failing fails the start with the API
    // server's error text.
    if (!m_api->listenTls(m_settings.listenAddress, m_settings.apiPort, tls)
        || (m_settings.plainEnabled && !m_api->listenPlain(m_settings.listenAddress, m_settings.plainPort))) {
        *error = QStringLiteral("API server: %1").arg(m_api->errorString());
        return false;
    }
    if (m_settings.webEnabled) {
        m_web = new WebServer(*m_db, *m_store, m_settings, this);
        if (!m_web->listen(m_settings.listenAddress, m_settings.webPort)) {
            *error = QStringLiteral("web server: %1").arg(m_web->errorString());
            return false;
        }
        // Links must name the port actually bound when the settings asked for any.
        if (m_settings.webUrl.isEmpty())
            m_service->setWebUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_web->port()));
    }
    // A copy, so that every listener shares listenAddress whatever the data settings name.
    DataServerSettings data = m_settings.data;
    data.address = m_settings.listenAddress;
    m_data = std::make_unique<DataServer>(*m_store, *m_db, data);
    if (!m_data->listen()) {
        *error = QStringLiteral("data server: %1").arg(m_data->errorString());
        return false;
    }
    qInfo("ServiceHost: data port on %s port %u", qPrintable(m_settings.listenAddress.toString()), m_data->serverPort());
    // Written only after all listeners are bound, so a script that sees the file reads real ports.
    if (!writePorts()) {
        *error = QStringLiteral("cannot write %1").arg(dir.filePath(QLatin1String(kPortsFile)));
        return false;
    }
    return true;
}

void ServiceHost::stop()
{
    // Each part is checked, so stop() after a failed or partial start, or twice, does no harm.
    if (m_data)
        m_data->close();
    if (m_api)
        m_api->close();
    if (m_web)
        m_web->close();
    // Ports of a stopped service must not be mistaken for live ones; the
    // file is only ever this service's, since the lock keeps others out.
    if (m_wrotePorts)
        QFile::remove(QDir(m_folder).filePath(QLatin1String(kPortsFile)));
    m_wrotePorts = false;
    m_data.reset();
    if (m_lock)
        m_lock->unlock();
    m_lock.reset();
}

bool ServiceHost::writePorts()
{
    QSaveFile file(QDir(m_folder).filePath(QLatin1String(kPortsFile)));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray text = "[ports]\n";
    text += "api=" + QByteArray::number(m_api->tlsPort()) + '\n';
    text += "plain=" + QByteArray::number(m_api->plainPort()) + '\n';
    // Web shows 0 when it is disabled.
    text += "web=" + QByteArray::number(m_web ? m_web->port() : 0) + '\n';
    text += "data=" + QByteArray::number(m_data->serverPort()) + '\n';
    // Set only when every byte was written and committed, so stop() deletes only a file this host
    // made.
    m_wrotePorts = file.write(text) == text.size() && file.commit();
    return m_wrotePorts;
}
