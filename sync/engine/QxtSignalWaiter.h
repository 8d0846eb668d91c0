#pragma once

#include <QEventLoop>
#include <QObject>

class QTimerEvent;

// Waits for one signal of one object while the calling thread's events go
// on being processed. Created before the action that leads to the signal,
// it also catches a signal emitted before wait() is entered.
class QxtSignalWaiter : public QObject
{
    Q_OBJECT

public:
    QxtSignalWaiter(const QObject *sender, const char *signal);

    // One-shot form: waits for the next emission.
    static bool wait(const QObject *sender, const char *signal, int msec = -1,
                     QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents);

    // True when the signal came within msec (negative: no limit). With reset
    // an emission seen before this call does not count.
    bool wait(int msec = -1, bool reset = false, QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents);
    bool hasCapturedSignal() const { return m_ready; }

public slots:
    void signalCaught();
    // Ends a running wait as if its time were up.
    void cancel();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    bool m_ready = false;
    bool m_timedOut = false;
    int m_timerId = 0;
    QEventLoop *m_loop = nullptr;
};
