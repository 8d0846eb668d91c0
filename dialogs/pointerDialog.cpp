#include "pointerDialog.h"
#include "ui_pointerDialog.h"

#include <QRegion>

pointerDialog::pointerDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::pointerDialog)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose, true);
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Only the picture takes clicks: a clear window here still catches the
    // pointer, and it lies over the tray icon it points at.
    setMask(QRegion(ui->label_pointer->geometry()));
}

pointerDialog::~pointerDialog()
{
    delete ui;
}

QRect pointerDialog::pictureRect() const
{
    return ui->label_pointer->geometry();
}

void pointerDialog::mousePressEvent(QMouseEvent *)
{
    emit stopFlicker();
    close();
}

// Nothing of the window itself is drawn, so only the label's picture shows.
void pointerDialog::paintEvent(QPaintEvent *)
{
}
