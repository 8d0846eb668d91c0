#pragma once

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QTest>
#include <QWidget>

// Pictures of windows for a person to look at: saved as PNG files into the
// folder KELVO_SCREENSHOT_DIR names, and nowhere when it is not set.
namespace DialogScreenshot {

inline void save(QWidget *window, const QString &name)
{
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTest::qWait(50);
    const QPixmap picture = window->grab();
    QVERIFY(!picture.isNull());
    const QString folder = qEnvironmentVariable("KELVO_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QVERIFY(picture.save(QDir(folder).filePath(name + QStringLiteral(".png"))));
}

// A part of the screen as it is shown, for what is more than one window
// (a tray icon with its open menu).
inline void saveScreen(const QRect &area, const QString &name)
{
    QTest::qWait(50);
    QScreen *screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    const QPixmap picture = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    QVERIFY(!picture.isNull());
    const QString folder = qEnvironmentVariable("KELVO_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QVERIFY(picture.save(QDir(folder).filePath(name + QStringLiteral(".png"))));
}

} // namespace DialogScreenshot
