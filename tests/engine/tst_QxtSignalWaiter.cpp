/*
 * Checks the single-signal waiter against an object whose only member is a fired() signal. An
 * emission before wait() is kept, and a missing one makes wait() return false near its limit. One
 * sent from a timer, in this thread or in another, ends the wait early.
 */
#include "QxtSignalWaiter.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QtTest>

class Emitter : public QObject
{
    Q_OBJECT
signals:
    void fired();
};

// The worker's wait for one signal: an early emission counts, a missing one
// ends at the time limit, one from another thread wakes the wait.
class tst_QxtSignalWaiter : public QObject
{
    Q_OBJECT

private slots:
    void emissionBeforeWaitCounts();
    void missingSignalEndsAtTheLimit();
    void emissionDuringWaitEndsIt_data();
    void emissionDuringWaitEndsIt();
};

void tst_QxtSignalWaiter::emissionBeforeWaitCounts()
{
    Emitter emitter;
    QxtSignalWaiter waiter(&emitter, SIGNAL(fired()));
    emit emitter.fired();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(waiter.wait(5000));
    // Well under the 5000 ms limit, so wait() returned on the kept emission, not by timing out.
    QVERIFY(timer.elapsed() < 1000);
    // With reset, the earlier emission no longer counts.
    QVERIFY(!waiter.wait(50, true));
}

void tst_QxtSignalWaiter::missingSignalEndsAtTheLimit()
{
    Emitter emitter;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!QxtSignalWaiter::wait(&emitter, SIGNAL(fired()), 200));
    // 190 rather than 200 leaves room for timer granularity.
    QVERIFY(timer.elapsed() >= 190);
}

void tst_QxtSignalWaiter::emissionDuringWaitEndsIt_data()
{
    QTest::addColumn<bool>("otherThread");
    QTest::newRow("same thread") << false;
    QTest::newRow("other thread") << true;
}

void tst_QxtSignalWaiter::emissionDuringWaitEndsIt()
{
    QFETCH(bool, otherThread);
    Emitter emitter;
    QThread thread;
    if (otherThread) {
        emitter.moveToThread(&thread);
        thread.start();
    }
    QxtSignalWaiter waiter(&emitter, SIGNAL(fired()));
    // With the emitter as context, the lambda runs in the emitter's thread after 100 ms, so in the
    // other-thread row the signal comes from that thread.
    QTimer::singleShot(100, &emitter, [&emitter] { emit emitter.fired(); });
    QElapsedTimer timer;
    timer.start();
    QVERIFY(waiter.wait(10000));
    QVERIFY(timer.elapsed() < 5000);
    thread.quit();
    thread.wait();
}

QTEST_GUILESS_MAIN(tst_QxtSignalWaiter)
#include "tst_QxtSignalWaiter.moc"
