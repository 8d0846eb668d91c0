#pragma once

#include <QDialog>

namespace Ui {
class pointerDialog;
}

// The first-run hint: a translucent picture of a pointer above the tray
// icon. Any click on it ends the hint.
class pointerDialog : public QDialog
{
    Q_OBJECT

public:
    explicit pointerDialog(QWidget *parent = nullptr);
    ~pointerDialog() override;

    // Where the picture lies in the window; the rest of the window is clear.
    QRect pictureRect() const;

signals:
    void stopFlicker();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    Ui::pointerDialog *ui;
};
