#pragma once

#include <QTabWidget>

class CuteTabBar;

// A tab widget with a CuteTabBar and, instead of a framed pane, one line
// under the tabs.
class CuteTabWidget : public QTabWidget
{
    Q_OBJECT
public:
    explicit CuteTabWidget(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    CuteTabBar *m_tabBar;
};
