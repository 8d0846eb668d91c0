/*
 * Tells the user the KELVO folder has gone, naming the stored folder and user when known, and
 * offers two ways out. Exit ends the application. Relink asks for confirmation and then accepts
 * with 1. m_ending lets closeEvent tell an ending through done apart from a close of the window,
 * which also exits.
 */
#include "FolderMissingDialog.h"
#include "ui_FolderMissingDialog.h"

#include "Preferences.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

FolderMissingDialog::FolderMissingDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::FolderMissingDialog)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_QuitOnClose, false);

    QString folder;
    QString user;
    {
        // The stored folder and user name are copied out in this block, so the Preferences object
        // lives only while they are read.
        Preferences prefs;
        folder = prefs.getSharedFolderLocation();
        user = prefs.getUserName();
    }
    ui->lblText->setText(buildMessage(folder, user));

    connect(ui->btnExit, SIGNAL(clicked()), this, SLOT(OnExit()));
    connect(ui->btnReLink, SIGNAL(clicked()), this, SLOT(OnReLink()));
}

FolderMissingDialog::~FolderMissingDialog()
{
    delete ui;
}

QString FolderMissingDialog::buildMessage(const QString &folder, const QString &user)
{
    QString message = tr("  您的 KELVO 文件夹已经不在原来的位置，可能已经被被移动或者删除了。在该文件夹被恢复之前，KELVO 将无法工作。\n\n");
    if (!folder.isEmpty())
        message += tr("  KELVO 文件夹应该在这个位置：") + folder + QStringLiteral("\n\n");
    message += tr("  如果您想将它移动回来，请点击下面的“退出”按钮，然后移动 KELVO 文件夹到原来的位置，并重新启动 KELVO。\n\n");
    if (!user.isEmpty())
        message += tr("  本台电脑之前已被绑定到 ") + user + tr(" 这个帐户。");
    else
        message += tr("  本台电脑之前已被绑定到一个KELVO账号");
    message += tr("如果您希望重新绑定这个帐户，并从云端下载和恢复您的 KELVO 文件夹，请点击下面的“重新绑定”按钮。");
    return message;
}

void FolderMissingDialog::OnExit()
{
    // The dialog finishes with 0 first, then the event loop is told to exit with 0.
    done(0);
    QCoreApplication::exit(0);
}

void FolderMissingDialog::OnReLink()
{
    QMessageBox box(this);
    box.setWindowTitle(tr("Kelvo"));
    box.setText(tr("是否需要重新绑定到本主机？\n点击\"确定\"按钮，KELVO将引导你重新登录。"));
    box.setIcon(QMessageBox::Information);
    box.addButton(tr("确定"), QMessageBox::ActionRole);
    box.addButton(tr("取消"), QMessageBox::ActionRole);
    box.exec();

    const QAbstractButton *clicked = box.clickedButton();
    // The answer is found by comparing the clicked button's text with the translated OK label; a
    // null clicked button counts as cancel.
    const int answer = (clicked && clicked->text() == tr("确定")) ? QMessageBox::Ok : QMessageBox::Cancel;
    if (answer == QMessageBox::Ok)
        done(1);
}

// Ending by a button or Escape is not a close of the window, which alone
// asks the application to exit.
void FolderMissingDialog::done(int result)
{
    m_ending = true;
    QDialog::done(result);
    m_ending = false;
}

void FolderMissingDialog::closeEvent(QCloseEvent *event)
{
    // Only a close that is not part of done exits the application.
    if (!m_ending)
        QCoreApplication::exit(0);
    QDialog::closeEvent(event);
}
