/*
 * Checks the custom tab bar and tab widget by sizing them and reading pixels from a grabbed image.
 * It checks the shortcut field by having the X server press real keys through the xdotool program,
 * and the dialog font families by the family they resolve to and the glyphs it holds. Small
 * helpers build a solid 24 by 24 icon and sort pixels into strongly red or dark, so an icon and
 * its title can be told apart in a grab. Each test builds its own widgets, shows them and waits
 * for exposure before measuring.
 */
#include "CuteTabBar.h"
#include "CuteTabWidget.h"
#include "QShortcutKeyEdit.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPixmap>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>

namespace {

// Fills a 24 by 24 pixmap with one colour, so every icon pixel has the same colour and can be
// located exactly in a grab.
QIcon solidIcon(QColor colour)
{
    QPixmap pixmap(24, 24);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

// True only for strongly red pixels (red above 200, green and blue below 60), the colour every
// pixel of solidIcon(Qt::red) has.
bool isRed(QRgb p)
{
    return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60;
}

// True when all three channels are below 90; the tests take such pixels as title text or a drawn
// line.
bool isDark(QRgb p)
{
    return qRed(p) < 90 && qGreen(p) < 90 && qBlue(p) < 90;
}

// Counts the key releases a widget receives, so a test knows when
// the keys it had the X server press have all arrived.
class KeyReleaseCounter : public QObject
{
public:
    // Non-repeated key releases seen so far; it only ever grows.
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyRelease && !static_cast<QKeyEvent *>(event)->isAutoRepeat())
            ++count;
        // Returning false lets every event, the releases included, still reach the watched widget.
        return false;
    }
};

// Runs xdotool to completion and returns true only when it exits with code 0, so a program that
// cannot start or a failed command fails the caller's check.
bool xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

} // namespace

class tst_Widgets : public QObject
{
    Q_OBJECT
private slots:
    void tabBarSizesEveryTab();
    void tabBarDrawsIconAboveTitle();
    void tabWidgetDrawsOneLineUnderItsTabs();
    void shortcutEdit_data();
    void shortcutEdit();
    void dialogFontsHaveChineseGlyphs_data();
    void dialogFontsHaveChineseGlyphs();
};

void tst_Widgets::tabBarSizesEveryTab()
{
    CuteTabWidget widget;
    // qobject_cast yields null unless the widget's tab bar really is a CuteTabBar, and the parent
    // check confirms that the bar belongs to this widget.
    auto *bar = qobject_cast<CuteTabBar *>(widget.tabBar());
    QVERIFY(bar);
    QCOMPARE(bar->parent(), &widget);
    for (const char *title : {"常规", "带宽", "代理", "高级", "帐户"})
        widget.addTab(new QWidget, solidIcon(Qt::red), QString::fromUtf8(title));
    widget.resize(400, 300);
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    // Every tab must be 58 by 61 pixels whatever its two-character title, the same size the next
    // test gives a lone bar.
    for (int i = 0; i < bar->count(); ++i)
        QCOMPARE(bar->tabRect(i).size(), QSize(58, 61));
}

void tst_Widgets::tabBarDrawsIconAboveTitle()
{
    CuteTabBar bar;
    bar.addTab(solidIcon(Qt::red), QStringLiteral("常规"));
    bar.resize(58, 61);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    const QImage image = bar.grab().toImage();
    const QRect tab = bar.tabRect(0);

    QRect icon;
    int lowestDark = -1;
    // Scans the tab's rows, leaving out six columns at each side. Red pixels grow the icon's
    // bounding rectangle. Dark pixels count only below row top+11+24, where a 24-pixel icon drawn
    // from row top+11 ends, so the lowest such row is taken as the bottom of the title.
    for (int y = tab.top(); y <= tab.bottom(); ++y) {
        for (int x = tab.left() + 6; x <= tab.right() - 6; ++x) {
            const QRgb p = image.pixel(x, y);
            if (isRed(p))
                icon |= QRect(x, y, 1, 1);
            else if (isDark(p) && y > tab.top() + 11 + 24)
                lowestDark = qMax(lowestDark, y);
        }
    }
    QVERIFY2(!icon.isEmpty(), "the icon is drawn");
    QCOMPARE(icon.top(), tab.top() + 11);
    QVERIFY2(qAbs(icon.center().x() - tab.center().x()) <= 1, "the icon is centred");
    QVERIFY2(lowestDark > icon.bottom(), "the title lies below the icon");
    QVERIFY2(lowestDark <= tab.bottom() - 3, "the title keeps off the bottom edge");
}

void tst_Widgets::tabWidgetDrawsOneLineUnderItsTabs()
{
    CuteTabWidget widget;
    // A white styled background makes the dark line under the bar stand out in the grab.
    widget.setStyleSheet("CuteTabWidget { background: white; }");
    widget.setAttribute(Qt::WA_StyledBackground);
    widget.addTab(new QLabel, solidIcon(Qt::red), QStringLiteral("常规"));
    widget.resize(300, 200);
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    const QImage image = widget.grab().toImage();
    // The first row below the tab bar: a bar at y=0 with height 61 gives row 61. Every seventh
    // column of that row must be dark.
    const int y = widget.tabBar()->y() + widget.tabBar()->height();
    for (int x = 0; x < widget.width(); x += 7)
        QVERIFY2(isDark(image.pixel(x, y)), qPrintable(QString("line at x=%1").arg(x)));
}

void tst_Widgets::shortcutEdit_data()
{
    // Steps: "in" and "out" move the focus; anything else is a chord the X
    // server presses and releases, in xdotool's names, modifiers first.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("recorded");

    // shown is the field's text and recorded is its key sequence at the end; the field starts at
    // Ctrl+Alt+S, so a recorded Ctrl+Alt+S means nothing new was taken.
    QTest::newRow("bare key gets Ctrl+Alt") << QStringList{"in", "q"} << "Ctrl+Alt+Q" << "Ctrl+Alt+Q";
    QTest::newRow("modifiers kept as typed") << QStringList{"in", "shift+F5"} << "Shift+F5" << "Shift+F5";
    QTest::newRow("three modifiers") << QStringList{"in", "ctrl+alt+shift+a"} << "Ctrl+Alt+Shift+A" << "Ctrl+Alt+Shift+A";
    QTest::newRow("modifier alone is shown, not recorded") << QStringList{"in", "ctrl"} << "Ctrl+" << "Ctrl+Alt+S";
    QTest::newRow("two modifiers alone") << QStringList{"in", "ctrl+shift"} << "Ctrl+Shift+" << "Ctrl+Alt+S";
    QTest::newRow("modifier alone then leaving restores") << QStringList{"in", "alt", "out"} << "Ctrl+Alt+S" << "Ctrl+Alt+S";
    QTest::newRow("focus empties the field") << QStringList{"in"} << "" << "Ctrl+Alt+S";
    QTest::newRow("leaving without a key restores") << QStringList{"in", "out"} << "Ctrl+Alt+S" << "Ctrl+Alt+S";
    QTest::newRow("a new combination stays after leaving") << QStringList{"in", "ctrl+shift+k", "out"} << "Ctrl+Shift+K" << "Ctrl+Shift+K";
    QTest::newRow("a complete key then a modifier alone") << QStringList{"in", "ctrl+k", "alt", "out"} << "Ctrl+K" << "Ctrl+K";
    QTest::newRow("last complete key wins") << QStringList{"in", "F2", "shift+F3"} << "Shift+F3" << "Shift+F3";
}

// Real key presses on the test's X server, as a user types them: what the
// field sees of a modifier's own press is the platform's, not the test's.
void tst_Widgets::shortcutEdit()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, shown);
    QFETCH(QString, recorded);
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("real key presses need the X server");
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(), "xdotool presses the keys");

    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *edit = new QShortcutKeyEdit;
    auto *other = new QLineEdit;
    layout->addWidget(edit);
    layout->addWidget(other);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // With no window manager on the test's X server nothing activates the
    // window: the server's keyboard focus is moved to it, and the
    // application is told which window is active.
    QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window.winId())}));
    QApplication::setActiveWindow(&window);
    QTRY_VERIFY(window.isActiveWindow());
    // The other field takes focus first, so the "in" step is a real focus change into the shortcut
    // field.
    other->setFocus();
    edit->setKeySequence("Ctrl+Alt+S");
    QCOMPARE(edit->text(), QString("Ctrl+Alt+S"));
    QCOMPARE(edit->keySequence(), QString("Ctrl+Alt+S"));

    KeyReleaseCounter releases;
    edit->installEventFilter(&releases);
    for (const QString &step : steps) {
        if (step == "in") {
            edit->setFocus(Qt::MouseFocusReason);
            QTRY_VERIFY(edit->hasFocus());
        } else if (step == "out") {
            other->setFocus(Qt::MouseFocusReason);
            QTRY_VERIFY(other->hasFocus());
        } else {
            // A chord presses one key per '+'-separated part and releases each one, so
            // "ctrl+shift+k" adds three releases; waiting for that total keeps the next step from
            // starting before the keys arrive.
            const int expected = releases.count + int(step.count(QLatin1Char('+'))) + 1;
            QVERIFY(xdotool({QStringLiteral("key"), step}));
            QTRY_COMPARE(releases.count, expected);
        }
    }
    QCOMPARE(edit->text(), shown);
    QCOMPARE(edit->keySequence(), recorded);
}

void tst_Widgets::dialogFontsHaveChineseGlyphs_data()
{
    QTest::addColumn<QString>("family");
    QTest::newRow("song") << QStringLiteral("宋体");
    QTest::newRow("new song") << QStringLiteral("新宋体");
    QTest::newRow("hei") << QStringLiteral("黑体");
}

void tst_Widgets::dialogFontsHaveChineseGlyphs()
{
    QFETCH(QString, family);
    // QFontInfo reports the family that was actually picked for the requested name, so the check
    // sees the substitute, not the name asked for.
    const QFont font(family, 9);
    const QFontInfo info(font);
    QVERIFY2(info.family().startsWith("WenQuanYi"), qPrintable(info.family()));
    const QFontMetrics metrics(font);
    // Each character of the sample text must have a glyph in the chosen font; a failure names the
    // missing character.
    for (const QChar c : QStringLiteral("盘从这里进入文件夹确定取消"))
        QVERIFY2(metrics.inFont(c), qPrintable(QString(c)));
}

QTEST_MAIN(tst_Widgets)
#include "tst_Widgets.moc"
