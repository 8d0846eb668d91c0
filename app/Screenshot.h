#pragma once

#include <QObject>
#include <QPixmap>

class AreaSelector;

// One screenshot: photographs the whole desktop, lets the user pick an
// area of it and hands that part back.
class Screenshot : public QObject
{
    Q_OBJECT

public:
    explicit Screenshot(QObject *parent = nullptr);
    ~Screenshot() override;

    // The chosen part of the desktop, or a null pixmap when cancelled.
    QPixmap capture();

    // The photograph the selector draws.
    QPixmap pixmap() const { return m_pixmap; }

    // The selector of the last capture, for whoever drives it.
    AreaSelector *selector() const { return m_selector; }

private:
    QPixmap m_pixmap;
    AreaSelector *m_selector = nullptr;
};
