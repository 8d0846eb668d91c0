#include "CuteTabBar.h"

#include <QFont>
#include <QIcon>
#include <QStyleOptionTab>
#include <QStylePainter>

namespace {
constexpr int kLabelTopInset = 11;
constexpr int kLabelBottomInset = 3;
constexpr int kTitlePointSize = 9;
} // namespace

CuteTabBar::CuteTabBar(QWidget *parent)
    : QTabBar(parent)
{
}

void CuteTabBar::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    for (int i = 0; i < count(); ++i) {
        // The style draws the tab's shape only, so the label can be laid out
        // as icon over title whatever the style would do with it.
        QStyleOptionTab option;
        initStyleOption(&option, i);
        option.icon = QIcon();
        option.text.clear();
        painter.drawControl(QStyle::CE_TabBarTab, option);

        QRect label = tabRect(i);
        label.setTop(label.top() + kLabelTopInset);
        label.setBottom(label.bottom() - kLabelBottomInset);
        painter.setPen(Qt::black);
        painter.setFont(QFont(QStringLiteral("Arial"), kTitlePointSize));
        painter.drawText(label, Qt::AlignHCenter | Qt::AlignBottom, tabText(i));
        tabIcon(i).paint(&painter, label, Qt::AlignHCenter | Qt::AlignTop, QIcon::Normal, QIcon::Off);
    }
}

QSize CuteTabBar::tabSizeHint(int) const
{
    return QSize(kTabWidth, kTabHeight);
}
