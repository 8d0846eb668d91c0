#include "QtSingleApplication.h"

#include "UserRuntimeFolder.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

#include <unistd.h>

QtSingleApplication::QtSingleApplication(int &argc, char **argv, bool GUIenabled)
    : QApplication(argc, argv)
    , m_id(idFor(QCoreApplication::applicationFilePath()))
{
    Q_UNUSED(GUIenabled);
    claim();
}

QtSingleApplication::~QtSingleApplication()
{
    endInstance();
}

QString QtSingleApplication::idFor(const QString &programPath)
{
    const QByteArray identity = QFileInfo(programPath).absoluteFilePath().toUtf8() + '\0'
        + QByteArray::number(qulonglong(::geteuid()));
    return QStringLiteral("kelvo-") + QString::fromLatin1(QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(16));
}

QString QtSingleApplication::lockPath(const QString &id)
{
    const QString folder = UserRuntimeFolder::path();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + id + QStringLiteral(".lock");
}

QString QtSingleApplication::socketPath(const QString &id)
{
    const QString folder = UserRuntimeFolder::path();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + id + QStringLiteral(".sock");
}

void QtSingleApplication::claim()
{
    const QString lock = lockPath(m_id);
    const QString socket = socketPath(m_id);
    if (lock.isEmpty()) {
        // Without a private folder nothing can be shared safely; this copy runs alone.
        m_primary = true;
        return;
    }
    m_lock = std::make_unique<QLockFile>(lock);
    // A lock is stale only when its process is gone, never by age.
    m_lock->setStaleLockTime(0);
    const QDeadlineTimer deadline(kEndingWaitMs);
    for (;;) {
        if (m_lock->tryLock(0)) {
            m_primary = true;
            break;
        }
        if (UserRuntimeFolder::someoneListens(socket) || deadline.hasExpired())
            return;
        QThread::msleep(kRetryMs);
    }
    if (!UserRuntimeFolder::clearStaleSocket(socket))
        return;
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // Copies only look whether anyone listens; what they leave is dropped.
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = m_server->nextPendingConnection())
            peer->deleteLater();
    });
    m_server->listen(socket);
}

void QtSingleApplication::endInstance()
{
    if (!m_server)
        return;
    m_server->close();
    delete m_server;
    m_server = nullptr;
}
