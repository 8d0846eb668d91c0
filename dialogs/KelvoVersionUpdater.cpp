#include "KelvoVersionUpdater.h"

#include "Authenticode.h"
#include "ClientSettings.h"
#include "CodePage.h"
#include "ShellExecute.h"
#include "UserRuntimeFolder.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString versionPart(qint32 version, int shift)
{
    return QString::number((quint32(version) >> shift) & 0xFF);
}

// True for a regular file of the user's own that nobody else may write.
bool isOwnFile(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
           && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The file opened for reading without following a link or waiting on a
// FIFO; -1 unless it is a file of the user's own.
int openOwnFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && !isOwnFile(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QByteArray readAll(int fd)
{
    QFile file;
    return file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) ? file.readAll() : QByteArray();
}

QByteArray digestOf(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

} // namespace

KelvoVersionUpdater::KelvoVersionUpdater(QObject *parent)
    : QObject(parent)
    , m_speedTimer(new QTimer(this))
{
    m_speedTimer->setSingleShot(true);
    connect(m_speedTimer, SIGNAL(timeout()), this, SLOT(onspeedTimeOut()));
}

KelvoVersionUpdater::~KelvoVersionUpdater()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
    m_speedTimer->stop();
    delete m_speedTimer;
}

QString KelvoVersionUpdater::updateFolder()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        return QString();
    const QString folder = cache + QStringLiteral("/kelvo/update");
    QDir().mkpath(QFileInfo(folder).path());
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    return UserRuntimeFolder::isPrivateFolder(folder) ? folder : QString();
}

QString KelvoVersionUpdater::setupPathFor(qint32 version)
{
    const QString folder = updateFolder();
    if (folder.isEmpty())
        return QString();
    return QStringLiteral("%1/KelvoSetup(%2_%3_%4_%5).exe")
        .arg(folder, versionPart(version, 24), versionPart(version, 16), versionPart(version, 8),
             versionPart(version, 0));
}

QString KelvoVersionUpdater::downloadAddress()
{
    return QStringLiteral("http://") + ClientSettings::current().downloadHost() + QStringLiteral("/downloads/KelvoSetup.exe");
}

void KelvoVersionUpdater::download(qint32 newestVersion)
{
    m_newestVersion = newestVersion;
    m_done = 0;
    m_doneAtLastTick = 0;
    m_complete = false;

    const QUrl address(downloadAddress());
    m_setupPath = setupPathFor(newestVersion);
    m_checkedDigest.clear();

    // A link at the name counts as present too, so it meets the check and goes.
    const QFileInfo present(m_setupPath);
    if (!m_setupPath.isEmpty() && (present.exists() || present.isSymLink())) {
        emit KelvoUpdatedCompleted(checkSetup(m_setupPath));
        return;
    }

    if (!openTemporaryFile()) {
        qDebug() << "Create Kelvosetup.tmp error.";
        return;
    }

    QUrl target = address;
    if (target.port() == -1)
        target.setPort(80);
    QNetworkRequest request(target);
    // The setup file is fetched as it is; a cached or redirected copy could
    // be another file than the one the progress counts.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
    m_reply = m_http.get(request);
    connect(m_reply, &QNetworkReply::readyRead, this, &KelvoVersionUpdater::onReplyReadyRead);
    connect(m_reply, &QNetworkReply::downloadProgress, this, [this](qint64 done, qint64 total) {
        // A size the server never announced counts as 0, as an unknown
        // total did before; the reply's own final report would otherwise
        // make any cut-off body look complete.
        const bool announced = m_reply && m_reply->header(QNetworkRequest::ContentLengthHeader).isValid();
        onHttpdataReadProgress(int(done), announced ? int(total) : 0);
    });
    connect(m_reply, &QNetworkReply::finished, this, [this]() {
        onHttpDone(m_reply && m_reply->error() != QNetworkReply::NoError);
    });
    m_speedTimer->start(kSpeedTickMs);
}

bool KelvoVersionUpdater::openTemporaryFile()
{
    if (m_file.isOpen())
        m_file.close();
    if (m_setupPath.isEmpty())
        return false;
    m_tempPath = QFileInfo(m_setupPath).path() + QStringLiteral("/KelvoSetup.tmp");
    // Never through a link, never waiting on a FIFO, and only a file of the
    // user's own is emptied.
    const int fd = ::open(QFile::encodeName(m_tempPath).constData(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (!isOwnFile(fd) || ::ftruncate(fd, 0) != 0
        || !m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

void KelvoVersionUpdater::onReplyReadyRead()
{
    if (m_reply && m_file.isOpen())
        m_file.write(m_reply->readAll());
}

void KelvoVersionUpdater::onHttpdataReadProgress(int done, int total)
{
    m_done = done;
    m_complete = (done == total);
    emit KelvoUpdateCurrentState(m_speed, done, total);
}

void KelvoVersionUpdater::onHttpDone(bool)
{
    onReplyReadyRead();
    QString errorText;
    if (m_reply) {
        errorText = m_reply->errorString();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    m_file.close();

    if (m_complete) {
        if (QFile::rename(m_tempPath, m_setupPath))
            emit KelvoUpdatedCompleted(checkSetup(m_setupPath));
        else
            emit KelvoUpdatedCompleted(false);
    } else {
        qDebug() << "KelvoVersionUpdater::onHttpDone" << ("\"" + errorText + "\"");
        emit KelvoUpdatedCompleted(false);
    }
}

void KelvoVersionUpdater::onspeedTimeOut()
{
    m_speed = m_done - m_doneAtLastTick;
    m_doneAtLastTick = m_done;
    m_speedTimer->start(kSpeedTickMs);
}

bool KelvoVersionUpdater::checkSetup(const QString &path)
{
    m_checkedDigest.clear();
    const int fd = openOwnFile(path);
    if (fd >= 0) {
        const QByteArray bytes = readAll(fd);
        ::close(fd);
        if (Authenticode::isTrustedFromSamePublisher(bytes)) {
            m_checkedDigest = digestOf(bytes);
            return true;
        }
    }
    qDebug() << "KelvoVersionUpdater::checkSetup" << "refused, file removed";
    // A link goes, never what it points to.
    QFile::remove(path);
    return false;
}

bool KelvoVersionUpdater::runSetup()
{
    const int fd = m_checkedDigest.isEmpty() ? -1 : openOwnFile(m_setupPath);
    bool checked = fd >= 0 && digestOf(readAll(fd)) == m_checkedDigest;
    // A download carries no execute permission here, which the system
    // starts a program by; it is given to the file that was read.
    if (checked)
        checked = ::fchmod(fd, S_IRUSR | S_IWUSR | S_IXUSR) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!checked) {
        qDebug() << "KelvoVersionUpdater::runSetup" << "not the checked file";
        return false;
    }
    const QByteArray file = CodePage::toAnsi(m_setupPath);
    const auto started = reinterpret_cast<quintptr>(ShellExecuteA(nullptr, "open", file.constData(), "/S", nullptr, SW_HIDE));
    if (started <= 32) {
        qDebug() << "KelvoVersionUpdater::runSetup" << "not started" << started;
        return false;
    }
    return true;
}
