/*
 * On a press over non-empty text, selects and copies all of it, then emits copySharedLinkSuccess.
 */
#include "QLineEdit2.h"

#include <QApplication>
#include <QClipboard>

QLineEdit2::QLineEdit2(QWidget *parent)
    : QLineEdit(parent)
{
}

void QLineEdit2::mousePressEvent(QMouseEvent *)
{
    if (text().isEmpty())
        return;
    selectAll();
    QApplication::clipboard()->setText(text(), QClipboard::Clipboard);
    emit copySharedLinkSuccess();
}
