#include "KelvoVersionUpdater.h"

#include "Authenticode.h"
#include "ClientSettings.h"
#include "CodePage.h"
#include "ShellExecute.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {

QString versionPart(qint32 version, int shift)
{
    return QString::number((quint32(version) >> shift) & 0xFF);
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

QString KelvoVersionUpdater::setupPathFor(qint32 version)
{
    return QStringLiteral("%1/KelvoSetup(%2_%3_%4_%5).exe")
        .arg(QDir::tempPath(), versionPart(version, 24), versionPart(version, 16), versionPart(version, 8),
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
    const QString folder = QDir::tempPath();
    m_setupPath = setupPathFor(newestVersion);

    if (QFileInfo::exists(m_setupPath)) {
        emit KelvoUpdatedCompleted(checkSetup(m_setupPath));
        return;
    }

    m_tempPath = folder + QStringLiteral("/KelvoSetup.tmp");
    QDir().mkpath(QFileInfo(m_tempPath).absolutePath());
    if (m_file.isOpen())
        m_file.close();
    m_file.setFileName(m_tempPath);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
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
    if (Authenticode::isTrustedFromSamePublisher(path))
        return true;
    qDebug() << "KelvoVersionUpdater::checkSetup" << "signature refused, file removed";
    QFile::remove(path);
    return false;
}

void KelvoVersionUpdater::runSetup()
{
    // A download carries no execute permission here, which the system
    // starts a program by; the check has already passed.
    QFile::setPermissions(m_setupPath, QFile::permissions(m_setupPath) | QFile::ExeOwner);
    const QByteArray file = CodePage::toAnsi(m_setupPath);
    ShellExecuteA(nullptr, "open", file.constData(), "/S", nullptr, SW_HIDE);
}
