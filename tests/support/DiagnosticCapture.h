#pragma once

#include <QMutex>
#include <QStringList>
#include <QtGlobal>

// Collects every diagnostic line of the process, from any thread, while it
// lives; the handler in place before it comes back when it goes. One at a
// time.
class DiagnosticCapture
{
public:
    DiagnosticCapture();
    ~DiagnosticCapture();
    DiagnosticCapture(const DiagnosticCapture &) = delete;
    DiagnosticCapture &operator=(const DiagnosticCapture &) = delete;

    QStringList lines() const;
    // Every line joined, for "never in any line" checks and failure messages.
    QString text() const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    mutable QMutex m_lock;
    QStringList m_lines;
    QtMessageHandler m_previous;
};
