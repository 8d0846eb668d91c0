/*
 * Grabs the primary screen's virtual desktop, lets a fresh AreaSelector pick a rectangle, and
 * returns that cut. Each capture deletes the previous selector.
 */
#include "Screenshot.h"

#include "AreaSelector.h"

#include <QGuiApplication>
#include <QScreen>

Screenshot::Screenshot(QObject *parent)
    : QObject(parent)
{
}

Screenshot::~Screenshot()
{
    delete m_selector;
}

QPixmap Screenshot::capture()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect desktop = screen->virtualGeometry();
        m_pixmap = screen->grabWindow(0, desktop.x(), desktop.y(), desktop.width(), desktop.height());
    }

    delete m_selector;
    m_selector = new AreaSelector(this);
    // A rejected selector yields a null pixmap, while m_pixmap keeps the full grab.
    if (m_selector->exec() != QDialog::Accepted)
        return QPixmap();
    m_pixmap = m_pixmap.copy(m_selector->selectedRect());
    return m_pixmap;
}
