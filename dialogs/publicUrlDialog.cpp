/*
 * Fills a dialog with one file's name, size, local time and public link. OpenSharedUrl hands the
 * link to the desktop only when it parses strictly as an http or https address with a host, and
 * the edit's copy signal shows a confirmation text.
 */
#include "publicUrlDialog.h"
#include "ui_publicUrlDialog.h"

#include <QDesktopServices>
#include <QPixmap>
#include <QUrl>

publicUrlDialog::publicUrlDialog(QWidget *parent)
    : commonDialog(parent)
    , ui(new Ui::publicUrlDialog)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint);
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, true);

    ui->label_7->hide();
    ui->lblSinaIcon->hide();
    ui->lblqqIcon->hide();
    ui->lblSinaIcon->setPixmap(QPixmap(QStringLiteral(":/resources/icons/weibosina01.png")));
    ui->lblqqIcon->setPixmap(QPixmap(QStringLiteral(":/resources/icons/weiboqq01.png")));

    connect(ui->btnOpenUrl, SIGNAL(clicked()), this, SLOT(OpenSharedUrl()));
    connect(ui->sharedUrlEdit, SIGNAL(copySharedLinkSuccess()), this, SLOT(OnCopySharedLinkSuccess()));
}

publicUrlDialog::~publicUrlDialog()
{
    delete ui;
}

void publicUrlDialog::setFileInfo(const QString &fileName, double size, const QDateTime &modified, const QString &link)
{
    ui->lblFileName->setText(fileName);
    // formatSize turns 1536 into 1.50KB.
    ui->lblFileSize->setText(commonDialog::formatSize(size));
    // Shown in local time as year/month/day with a 24-hour clock.
    ui->lblUpdateDate->setText(modified.toLocalTime().toString(QStringLiteral("yyyy/MM/dd hh:mm")));
    ui->sharedUrlEdit->setText(link);
}

void publicUrlDialog::OpenSharedUrl()
{
    const QString link = ui->sharedUrlEdit->text();
    if (link.isEmpty())
        return;
    // The link comes from the service.
    const QUrl url(link, QUrl::StrictMode);
    if (!isWebAddress(url))
        return;
    QDesktopServices::openUrl(url);
}

void publicUrlDialog::OnCopySharedLinkSuccess()
{
    ui->lblCopySharedSuccess->setText(tr("复制成功"));
}
