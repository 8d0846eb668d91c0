#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

// Drives the screenshot area selector wherever a capture opens it: each
// selector window that shows gets the steps once. A selector the steps left
// open is cancelled after a while, so a capture always returns.
class SelectorDriver : public QObject
{
public:
    using Steps = std::function<void(QWidget *selector)>;
    static constexpr int kLeftOpenMs = 3000;

    explicit SelectorDriver(Steps steps, QObject *parent = nullptr);

    // How many selector windows have shown so far.
    int seen() const { return m_seen; }
    void setSteps(Steps steps) { m_steps = std::move(steps); }

    // Drags from one point to the other with the left button (both corners
    // are inside the rectangle), which accepts the selection.
    static Steps drag(QPoint from, QPoint to);
    static Steps pressEscape();

private:
    void poll();

    Steps m_steps;
    QTimer m_timer;
    QPointer<QWidget> m_current;
    int m_seen = 0;
};
