#include "QtSingleApplication.h"

#include "UserRuntimeFolder.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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
    const QDeadlineTimer deadline(kEndingWaitMs);
    for (;;) {
        // A copy that listens runs, whatever lock it holds: one of an earlier
        // version left running through an update holds none of this kind.
        if (UserRuntimeFolder::someoneListens(socket))
            return;
        const LockState state = takeLock(lock);
        if (state == LockState::Unsupported) {
            // A file system without such locks: like a missing folder, this copy runs alone.
            m_primary = true;
            return;
        }
        if (state == LockState::Taken) {
            m_primary = true;
            break;
        }
        if (state == LockState::Unopened || deadline.hasExpired())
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

QtSingleApplication::LockState QtSingleApplication::takeLock(const QString &path)
{
    if (m_lockFd < 0) {
        // Never inherited: a program this copy starts must not hold its lock.
        m_lockFd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_lockFd < 0)
            return LockState::Unopened;
    }
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0) {
        // What an earlier holder wrote (another host's name, say) means nothing.
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (::ftruncate(m_lockFd, 0) == 0)
            [[maybe_unused]] const ssize_t written = ::pwrite(m_lockFd, pid.constData(), size_t(pid.size()), 0);
        return LockState::Taken;
    }
    if (errno == EWOULDBLOCK || errno == EINTR)
        return LockState::Held;
    ::close(m_lockFd);
    m_lockFd = -1;
    return LockState::Unsupported;
}

void QtSingleApplication::endInstance()
{
    if (!m_server)
        return;
    m_server->close();
    delete m_server;
    m_server = nullptr;
}
