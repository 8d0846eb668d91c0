/*
 * Turns one signal into a blocking wait. The constructor connects the sender's signal to
 * signalCaught, and wait runs a local event loop until that slot, cancel or the timer quits it.
 * m_ready stays set once caught, so a later wait returns at once unless reset clears it.
 */
#include "QxtSignalWaiter.h"

#include <QTimerEvent>

QxtSignalWaiter::QxtSignalWaiter(const QObject *sender, const char *signal)
{
    Q_ASSERT(sender && signal);
    // An emission from another thread arrives queued, so the flag is only
    // ever touched by the waiting thread.
    connect(sender, signal, this, SLOT(signalCaught()));
}

bool QxtSignalWaiter::wait(const QObject *sender, const char *signal, int msec, QEventLoop::ProcessEventsFlags flags)
{
    QxtSignalWaiter waiter(sender, signal);
    return waiter.wait(msec, false, flags);
}

bool QxtSignalWaiter::wait(int msec, bool reset, QEventLoop::ProcessEventsFlags flags)
{
    if (reset)
        m_ready = false;
    if (m_ready)
        return true;
    m_timedOut = false;
    if (msec >= 0)
        m_timerId = startTimer(msec, Qt::PreciseTimer);
    QEventLoop loop;
    m_loop = &loop;
    // The loop is entered only while neither end has been reached yet, because a quit issued
    // before exec starts does not stop it.
    if (!m_ready && !m_timedOut)
        loop.exec(flags);
    m_loop = nullptr;
    if (m_timerId) {
        killTimer(m_timerId);
        m_timerId = 0;
    }
    return m_ready;
}

void QxtSignalWaiter::signalCaught()
{
    m_ready = true;
    if (m_loop)
        m_loop->quit();
}

void QxtSignalWaiter::cancel()
{
    m_timedOut = true;
    if (m_loop)
        m_loop->quit();
}

void QxtSignalWaiter::timerEvent(QTimerEvent *event)
{
    // Any other timer of this object is ignored.
    if (event->timerId() != m_timerId)
        return;
    killTimer(m_timerId);
    m_timerId = 0;
    cancel();
}
