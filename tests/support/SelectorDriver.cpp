/*
 * Watches the top-level windows every 10 ms for a visible widget whose class name is AreaSelector.
 * Each newly shown one is waited on until exposed and then handed to the steps once. A single-shot
 * timer presses Escape on it after kLeftOpenMs if it is still showing. drag and pressEscape build
 * steps from mouse events sent directly and from QTest key clicks.
 */
#include "SelectorDriver.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

namespace {

constexpr int kPollMs = 10;

void send(QWidget *w, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held, QPoint p)
{
    // sendEvent delivers the event straight to the widget without the window system; the global
    // position comes from the widget's own mapping of the local point.
    QMouseEvent event(type, QPointF(p), w->mapToGlobal(QPointF(p)), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

} // namespace

SelectorDriver::SelectorDriver(Steps steps, QObject *parent)
    : QObject(parent)
    , m_steps(std::move(steps))
{
    m_timer.setInterval(kPollMs);
    connect(&m_timer, &QTimer::timeout, this, &SelectorDriver::poll);
    m_timer.start();
}

void SelectorDriver::poll()
{
    // While the current selector still shows, no other window is examined, so steps run on one
    // selector at a time.
    if (m_current && m_current->isVisible())
        return;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows) {
        // A widget is matched by its most derived class name from the meta-object, so a subclass
        // with another name would not count.
        if (w == m_current || !w->isVisible() || qstrcmp(w->metaObject()->className(), "AreaSelector") != 0)
            continue;
        m_current = w;
        ++m_seen;
        if (!QTest::qWaitForWindowExposed(w))
            qWarning("SelectorDriver: the selector was not exposed");
        QPointer<QWidget> selector = w;
        // The timer is given the selector as context, so it is dropped if the selector is
        // destroyed; the QPointer guards the check as well.
        QTimer::singleShot(kLeftOpenMs, w, [selector]() {
            if (selector && selector->isVisible()) {
                qWarning("SelectorDriver: the selector was left open; cancelling it");
                QTest::keyClick(selector, Qt::Key_Escape);
            }
        });
        if (m_steps)
            m_steps(w);
        return;
    }
}

SelectorDriver::Steps SelectorDriver::drag(QPoint from, QPoint to)
{
    return [from, to](QWidget *w) {
        send(w, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, from);
        // The move reports the left button as held, so the selector sees a drag rather than a
        // hover.
        send(w, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, to);
        send(w, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, to);
    };
}

SelectorDriver::Steps SelectorDriver::pressEscape()
{
    return [](QWidget *w) { QTest::keyClick(w, Qt::Key_Escape); };
}
