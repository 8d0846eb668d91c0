#pragma once

#include <QProcess>
#include <QStringList>

// A notification-area host (trayer) on the test's own X display, so a tray
// icon is really embedded and can be seen, clicked and pressed from outside.
// It is started by the test and ended by it, by its own process.
class TrayHost
{
public:
    static constexpr int kStartWaitMs = 10000;

    TrayHost() = default;
    ~TrayHost();

    // Where along the screen's bottom edge the host sits.
    enum class Edge { Right, Left };

    // Starts the host and waits until the display has a tray to embed in;
    // false (with the reason as a warning) when there is none.
    bool start(Edge edge = Edge::Right);
    void stop();

    // Runs xdotool with the arguments on the same display; its exit status.
    static int xdotool(const QStringList &arguments, int timeoutMs = 5000);

private:
    QProcess m_process;
};
