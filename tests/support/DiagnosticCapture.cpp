/*
 * Sends every Qt diagnostic message into the one live capture object: the constructor claims a
 * process-wide slot and installs a static handler, the handler appends lines under the object's
 * mutex, and the destructor restores the handler that was there before.
 */
#include "DiagnosticCapture.h"

#include <QMutexLocker>

#include <atomic>

namespace {

std::atomic<DiagnosticCapture *> current{nullptr};

} // namespace

DiagnosticCapture::DiagnosticCapture()
{
    DiagnosticCapture *expected = nullptr;
    // Only one capture may hold the slot at a time; Q_UNUSED keeps builds where Q_ASSERT compiles
    // away free of an unused-variable warning.
    const bool first = current.compare_exchange_strong(expected, this);
    Q_ASSERT(first);
    Q_UNUSED(first);
    m_previous = qInstallMessageHandler(&DiagnosticCapture::handler);
}

DiagnosticCapture::~DiagnosticCapture()
{
    qInstallMessageHandler(m_previous);
    current.store(nullptr);
}

QStringList DiagnosticCapture::lines() const
{
    QMutexLocker locker(&m_lock);
    return m_lines;
}

QString DiagnosticCapture::text() const
{
    return lines().join(QLatin1Char('\n'));
}

void DiagnosticCapture::clear()
{
    QMutexLocker locker(&m_lock);
    m_lines.clear();
}

void DiagnosticCapture::handler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    DiagnosticCapture *capture = current.load();
    // A message that arrives after the slot is cleared is dropped, and messages are never passed
    // on to the earlier handler.
    if (!capture)
        return;
    QMutexLocker locker(&capture->m_lock);
    capture->m_lines << message;
}
