#pragma once

#include <QTabBar>

// A tab bar whose tabs show their icon above their title, all one size.
class CuteTabBar : public QTabBar
{
    Q_OBJECT
public:
    explicit CuteTabBar(QWidget *parent = nullptr);

    static constexpr int kTabWidth = 58;
    static constexpr int kTabHeight = 61;

protected:
    void paintEvent(QPaintEvent *event) override;
    QSize tabSizeHint(int index) const override;
};
