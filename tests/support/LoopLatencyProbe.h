#pragma once

#include <QElapsedTimer>
#include <QTimer>

// A short timer on the thread that makes it: how late its ticks came is
// how long that thread's event loop was held up.
class LoopLatencyProbe
{
public:
    static constexpr int kTickMs = 50;

    LoopLatencyProbe();

    // The largest delay of a tick past its time since the probe was made.
    qint64 largestLatenessMs() const;

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_largest = 0;
};
