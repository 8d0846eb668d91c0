/*
 * Measures how long the creating thread's event loop is held up. A precise timer ticks every
 * kTickMs, and each tick keeps the largest amount by which it arrived after its due time.
 */
#include "LoopLatencyProbe.h"

#include <QtGlobal>

LoopLatencyProbe::LoopLatencyProbe()
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kTickMs);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        // restart() returns the gap since the previous tick and starts a new one. For example, a
        // gap of 130 ms against a 50 ms tick records 80 ms of lateness.
        m_largest = qMax(m_largest, m_sinceTick.restart() - kTickMs);
    });
    m_sinceTick.start();
    m_timer.start();
}

qint64 LoopLatencyProbe::largestLatenessMs() const
{
    // A tick held up right now counts too.
    return qMax(m_largest, m_sinceTick.elapsed() - kTickMs);
}
