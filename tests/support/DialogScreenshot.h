#pragma once

#include <QDir>
#include <QPixmap>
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

} // namespace DialogScreenshot
