/*
 * Moves the object into its own thread on construction; destruction calls stop, then quits and
 * joins.
 */
#include "TestThread.h"

#include <QObject>

TestThread::TestThread(QObject *object, std::function<void()> stop)
    : m_stop(std::move(stop))
{
    object->moveToThread(&m_thread);
    m_thread.start();
}

TestThread::~TestThread()
{
    if (m_stop)
        m_stop();
    m_thread.quit();
    m_thread.wait();
}
