/*
 * Runs trayer as a child process to act as the test's tray host, and runs xdotool as a bounded
 * helper process; stop moves from terminate to kill.
 */
#include "TrayHost.h"

#include <QSystemTrayIcon>
#include <QTest>

TrayHost::~TrayHost()
{
    stop();
}

bool TrayHost::start(Edge edge)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        qWarning("TrayHost: no X display");
        return false;
    }
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Asks trayer for an opaque 160 by 32 pixel strip on the bottom edge, aligned right or left.
    m_process.start(QStringLiteral("trayer"),
                    {QStringLiteral("--edge"), QStringLiteral("bottom"), QStringLiteral("--align"),
                     edge == Edge::Left ? QStringLiteral("left") : QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                     QStringLiteral("--width"), QStringLiteral("160"), QStringLiteral("--heighttype"),
                     QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("32"),
                     QStringLiteral("--transparent"), QStringLiteral("false")});
    if (!m_process.waitForStarted(kStartWaitMs)) {
        qWarning("TrayHost: trayer did not start: %s", qPrintable(m_process.errorString()));
        return false;
    }
    // qWaitFor keeps the event loop running while it checks; after a timeout trayer keeps running
    // until stop or the destructor ends it.
    if (!QTest::qWaitFor([]() { return QSystemTrayIcon::isSystemTrayAvailable(); }, kStartWaitMs)) {
        qWarning("TrayHost: no tray appeared on the display");
        return false;
    }
    return true;
}

void TrayHost::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // Kills the process only after terminate has gone unanswered for kStartWaitMs.
    if (!m_process.waitForFinished(kStartWaitMs)) {
        m_process.kill();
        m_process.waitForFinished(kStartWaitMs);
    }
}

int TrayHost::xdotool(const QStringList &arguments, int timeoutMs)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.start(QStringLiteral("xdotool"), arguments);
    // A timeout and a crash both give -1; otherwise the result is the tool's exit code.
    if (!tool.waitForFinished(timeoutMs)) {
        tool.kill();
        tool.waitForFinished(timeoutMs);
        return -1;
    }
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}
