#pragma once

#include <QThread>

#include <functional>

class QObject;

// Runs an object in a thread of its own for the length of a test's scope.
// When the scope ends, the stop function runs first (to end a blocking call
// in that thread), then the thread is ended and joined; the object itself
// outlives it, so declare the object before this.
class TestThread
{
public:
    TestThread(QObject *object, std::function<void()> stop);
    ~TestThread();
    TestThread(const TestThread &) = delete;
    TestThread &operator=(const TestThread &) = delete;

private:
    QThread m_thread;
    std::function<void()> m_stop;
};
