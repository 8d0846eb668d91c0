/*
 * Shows the newest client version with release notes fetched from the web host's update log page,
 * and drives the download through the KelvoVersionUpdater member. setVersions must be called after
 * construction: it stores the three versions that updateRequired compares and starts the notes
 * request, whose reply fills the text as it arrives. Choosing to update now swaps the buttons for
 * the progress bar and speed label, which the updater's state reports then feed. Completion either
 * starts the setup and ends the program, or, when the update was required, tells of the failure
 * and ends it too.
 */
#include "autoupdateReminderDialog.h"
#include "ui_autoupdateReminderDialog.h"

#include "ClientSettings.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPalette>
#include <QUrl>

autoupdateReminderDialog::autoupdateReminderDialog(QWidget *parent)
    : commonDialog(parent)
    , ui(new Ui::autoupdateReminderDialog)
{
    ui->setupUi(this);
    // Closing this dialog alone never ends the program, and the dialog deletes itself on close.
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, true);

    m_lastPercentage = 0;
    ui->ReleaseNoteEdit->setReadOnly(true);
    ui->ReleaseNoteEdit->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A clear base in every colour group, with the style sheet and the viewport's own palette
    // below, lets the dialog's background show through the notes whether the window is active,
    // inactive or disabled.
    QPalette palette = ui->ReleaseNoteEdit->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Base, QColor(0, 0, 0, 0));
    ui->ReleaseNoteEdit->setPalette(palette);
    ui->ReleaseNoteEdit->setStyleSheet(QStringLiteral("background: 0;"));
    // The text sits on the scroll area's viewport, which paints its own base.
    ui->ReleaseNoteEdit->viewport()->setPalette(palette);
    ui->ReleaseNoteEdit->viewport()->setAutoFillBackground(false);

    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(0);
    ui->progressBar->setAlignment(Qt::AlignCenter);
    // The progress widgets and Cancel stay hidden until onImmediately shows them.
    ui->progressBar->hide();
    ui->btnCancel->hide();
    ui->lblSpeed->hide();

    connect(ui->btnOK, SIGNAL(clicked()), this, SLOT(onImmediately()));
    connect(ui->btnReminderLater, SIGNAL(clicked()), this, SLOT(onReminderLater()));
    connect(ui->btnCancel, SIGNAL(clicked()), this, SLOT(onCancel()));
    connect(&m_updater, SIGNAL(KelvoUpdatedCompleted(bool)), this, SLOT(onUpdatedCompleted(bool)));
    connect(&m_updater, SIGNAL(KelvoUpdateCurrentState(int,int,int)), this, SLOT(onUpdateCurrentState(int,int,int)));
}

autoupdateReminderDialog::~autoupdateReminderDialog()
{
    // The reply may already be gone, in which case QPointer reads null. Disconnecting first keeps
    // a late readyRead from reaching this dialog while it is destroyed.
    if (m_notesReply) {
        m_notesReply->disconnect(this);
        m_notesReply->abort();
    }
    delete ui;
}

QString autoupdateReminderDialog::updateLogAddress()
{
    return QStringLiteral("http://") + ClientSettings::current().webHost() + QStringLiteral("/index/updatelog");
}

void autoupdateReminderDialog::setVersions(qint32 minimalVersion, qint32 newestVersion, qint32 ownVersion)
{
    m_minimalVersion = minimalVersion;
    m_newestVersion = newestVersion;
    m_ownVersion = ownVersion;
    setNotes(QString());

    QUrl address(updateLogAddress());
    // QUrl reports -1 when the address names no port, so 80 is set explicitly.
    if (address.port() == -1)
        address.setPort(80);
    m_notesBytes.clear();
    m_notesReply = m_notesHttp.get(QNetworkRequest(address));
    connect(m_notesReply, &QNetworkReply::readyRead, this, &autoupdateReminderDialog::onReadyRead);
    // The reply deletes itself once finished, which also clears m_notesReply through QPointer.
    connect(m_notesReply, &QNetworkReply::finished, m_notesReply, &QObject::deleteLater);
}

void autoupdateReminderDialog::setNotes(const QString &text)
{
    const quint32 v = quint32(m_newestVersion);
    // Each byte of the packed version is one field: 0x01020304 reads 1.2.3.4.
    QString notes = tr("最新版本: %1.%2.%3.%4\n").arg(v >> 24).arg((v >> 16) & 0xFF).arg((v >> 8) & 0xFF).arg(v & 0xFF);
    notes += text.isEmpty() ? tr("-更新了一些功能。") : text;
    ui->ReleaseNoteEdit->setText(notes);
}

void autoupdateReminderDialog::onReadyRead()
{
    if (!m_notesReply)
        return;
    // A refused request (a missing page) keeps the default line.
    const int status = m_notesReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Read before the status check, so a refused reply's bytes are drained too; text after a NUL
    // byte is dropped.
    const QByteArray part = m_notesReply->readAll();
    if (status != 200)
        return;
    const int zero = part.indexOf('\0');
    setNotes(QString::fromUtf8(zero < 0 ? part : part.left(zero)));
}

void autoupdateReminderDialog::onImmediately()
{
    ui->btnOK->hide();
    ui->btnReminderLater->hide();
    ui->btnCancel->show();
    ui->progressBar->show();
    ui->lblSpeed->show();
    m_updater.download(m_newestVersion);
}

void autoupdateReminderDialog::onReminderLater()
{
    // Below the minimal version, later is not allowed and the program ends.
    if (updateRequired()) {
        QCoreApplication::exit(0);
        return;
    }
    done(1);
}

void autoupdateReminderDialog::onCancel()
{
    if (!updateRequired()) {
        done(1);
        return;
    }
    const int answer = commonDialog::showMessageBox(this, tr("KELVO 自动更新提醒"),
        tr("您现在的KELVO版本过低,需要下载新版本才能继续使用。是否取消更新？"), QMessageBox::Information,
        QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
    if (answer == QMessageBox::Ok)
        QCoreApplication::exit(0);
}

void autoupdateReminderDialog::onUpdateCurrentState(int countPerSec, int currentDone, int totalCount)
{
    ui->lblSpeed->setText(tr("下载更新中...（下载速度：%1/s，已下载 %2/%3）")
                              .arg(commonDialog::formatSize(countPerSec), commonDialog::formatSize(currentDone),
                                   commonDialog::formatSize(totalCount)));
    // Widened to 64 bits before multiplying, since 30,000,000 bytes done times 100 overflows an
    // int. With 512 of 2048 done the bar shows 25, and a figure below the last one shown is held
    // at the last, so the bar never moves back.
    int percentage = totalCount == 0 ? 0 : int(qint64(currentDone) * 100 / totalCount);
    if (percentage < m_lastPercentage)
        percentage = m_lastPercentage;
    m_lastPercentage = percentage;
    ui->progressBar->setValue(percentage);
}

void autoupdateReminderDialog::onUpdatedCompleted(bool bResult)
{
    if (bResult) {
        ui->progressBar->setValue(100);
        if (m_updater.runSetup()) {
            QCoreApplication::exit(0);
            return;
        }
    }
    // An optional update that failed leaves the dialog as it is; a required one cannot go on, so
    // the program ends after the message.
    if (!updateRequired())
        return;
    commonDialog::showMessageBox(this, tr("KELVO 自动更新提醒"), tr("KELVO 更新失败,请稍后重试。"),
                                 QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok);
    QCoreApplication::exit(0);
}
