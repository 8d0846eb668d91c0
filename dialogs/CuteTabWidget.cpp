/*
 * Installs a CuteTabBar and paints only one line under it, across the widget's full width.
 */
#include "CuteTabWidget.h"

#include "CuteTabBar.h"

#include <QPainter>

CuteTabWidget::CuteTabWidget(QWidget *parent)
    : QTabWidget(parent)
    , m_tabBar(new CuteTabBar(this))
{
    setTabBar(m_tabBar);
}

void CuteTabWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const int y = tabBar()->y() + tabBar()->height();
    painter.drawLine(0, y, width(), y);
}
