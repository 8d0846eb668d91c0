/*
 * Tests AreaSelector, the frameless, always-on-top overlay that Screenshot::capture shows over the
 * whole virtual desktop to pick a rectangle. CaptureRun starts a capture and polls until the
 * selector is visible, then runs a test's steps on it once. A timer rejects any selector still
 * open 200 ms later and records that in leftOpen, so tests can tell whether their own input ended
 * the capture. Mouse events are sent directly to the selector through small helpers. placeLabel is
 * tested on its own as a static function, with hand-worked geometry.
 */
#include "AreaSelector.h"
#include "Screenshot.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <functional>

// Runs one capture and drives its selector with the given steps once it is
// on the screen; returns what the capture returned.
class CaptureRun
{
public:
    using Steps = std::function<void(AreaSelector *)>;

    // capture() only returns once the selection ends, so the steps are run from a timer that fires
    // while capture waits.
    QPixmap run(const Steps &steps)
    {
        // Set after the first match, so the steps run only once even though the timer keeps
        // firing.
        bool driven = false;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&]() {
            // selector() is null until the capture has created its window.
            AreaSelector *selector = shot.selector();
            if (driven || !selector || !selector->isVisible())
                return;
            driven = true;
            QVERIFY(QTest::qWaitForWindowExposed(selector));
            steps(selector);
            // A capture the steps left open ends here, so the run returns.
            QTimer::singleShot(200, selector, [selector]() {
                if (selector->isVisible()) {
                    leftOpen = true;
                    selector->reject();
                }
            });
        });
        poll.start();
        // Reset before each capture; it is static so the single-shot lambda, which captures only
        // the selector, can set it.
        leftOpen = false;
        return shot.capture();
    }

    Screenshot shot;
    static inline bool leftOpen = false;
};

// Events go straight to the window, so a press never brings a move of its
// own to the press point with it.
void send(AreaSelector *s, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held, QPoint p)
{
    // The global position is derived from the local point, so both agree as they would for a real
    // event.
    QMouseEvent event(type, QPointF(p), s->mapToGlobal(QPointF(p)), button, held, Qt::NoModifier);
    QApplication::sendEvent(s, &event);
}
void press(AreaSelector *s, Qt::MouseButton b, QPoint p) { send(s, QEvent::MouseButtonPress, b, b, p); }
// A release reports no buttons still held.
void release(AreaSelector *s, Qt::MouseButton b, QPoint p) { send(s, QEvent::MouseButtonRelease, b, Qt::NoButton, p); }
// A move with no button held; the selector only sees it because it has mouse tracking on.
void move(AreaSelector *s, QPoint p) { send(s, QEvent::MouseMove, Qt::NoButton, Qt::NoButton, p); }
// A move with the left button held, i.e. a drag.
void drag(AreaSelector *s, QPoint p) { send(s, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, p); }

class tst_AreaSelector : public QObject
{
    Q_OBJECT

private slots:
    void selectorCoversTheDesktop();
    void dragSelects_data();
    void dragSelects();
    void cancels_data();
    void cancels();
    void emptySelectionIsNotAccepted_data();
    void emptySelectionIsNotAccepted();
    void clickMoveClickAccepts();
    void pressInsideSelectionAcceptsIt();
    void labelPlacement_data();
    void labelPlacement();
};

void tst_AreaSelector::selectorCoversTheDesktop()
{
    CaptureRun run;
    QRect geometry;
    Qt::WindowFlags flags;
    run.run([&](AreaSelector *s) {
        geometry = s->geometry();
        flags = s->windowFlags();
        QVERIFY(!s->testAttribute(Qt::WA_QuitOnClose));
        QVERIFY(s->hasMouseTracking());
        QCOMPARE(s->cursor().shape(), Qt::CrossCursor);
        s->reject();
    });
    const QSize desktop = QGuiApplication::primaryScreen()->virtualGeometry().size();
    // The selector spans the primary screen's virtual desktop from the origin.
    QCOMPARE(geometry, QRect(QPoint(0, 0), desktop));
    QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
    QVERIFY(flags.testFlag(Qt::X11BypassWindowManagerHint));
}

void tst_AreaSelector::dragSelects_data()
{
    QTest::addColumn<QPoint>("from");
    QTest::addColumn<QPoint>("to");
    QTest::addColumn<QRect>("expected");
    const QSize d = QGuiApplication::primaryScreen()->virtualGeometry().size();
    // The rectangle runs from press to release inclusive, e.g. (100,120) to (300,250) is 201 × 131
    // pixels.
    QTest::newRow("down-right") << QPoint(100, 120) << QPoint(300, 250) << QRect(QPoint(100, 120), QPoint(300, 250));
    QTest::newRow("up-left gives the same rectangle") << QPoint(300, 250) << QPoint(100, 120)
                                                      << QRect(QPoint(100, 120), QPoint(300, 250));
    // Points past the desktop are clamped to its last pixel, width − 1 and height − 1.
    QTest::newRow("past the bottom-right edge is clamped")
        << QPoint(d.width() - 50, d.height() - 40) << QPoint(d.width() + 500, d.height() + 500)
        << QRect(QPoint(d.width() - 50, d.height() - 40), QPoint(d.width() - 1, d.height() - 1));
    QTest::newRow("past the top-left edge is clamped") << QPoint(40, 30) << QPoint(-300, -200)
                                                       << QRect(QPoint(0, 0), QPoint(40, 30));
}

void tst_AreaSelector::dragSelects()
{
    QFETCH(QPoint, from);
    QFETCH(QPoint, to);
    QFETCH(QRect, expected);
    CaptureRun run;
    QRect selected;
    const QPixmap result = run.run([&](AreaSelector *s) {
        press(s, Qt::LeftButton, from);
        // An intermediate drag to the midpoint before the final one.
        drag(s, (from + to) / 2);
        drag(s, to);
        // Read before the release, since the release ends the capture.
        selected = s->selectedRect();
        release(s, Qt::LeftButton, to);
    });
    QCOMPARE(selected, expected);
    QVERIFY(!CaptureRun::leftOpen);
    // The captured pixmap has the same size as the selected rectangle.
    QCOMPARE(result.size(), expected.size());
}

void tst_AreaSelector::cancels_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("right button") << 0;
    QTest::newRow("middle button") << 1;
    QTest::newRow("escape") << 2;
}

void tst_AreaSelector::cancels()
{
    QFETCH(int, how);
    CaptureRun run;
    const QPixmap result = run.run([&](AreaSelector *s) {
        press(s, Qt::LeftButton, QPoint(10, 10));
        drag(s, QPoint(200, 200));
        // A right or middle press, or Escape, during a drag cancels the capture; leftOpen stays
        // false because the selector closed itself, and the result is null.
        if (how == 0)
            press(s, Qt::RightButton, QPoint(50, 50));
        else if (how == 1)
            press(s, Qt::MiddleButton, QPoint(50, 50));
        else
            QTest::keyClick(s, Qt::Key_Escape);
    });
    QVERIFY(!CaptureRun::leftOpen);
    QVERIFY(result.isNull());
}

void tst_AreaSelector::emptySelectionIsNotAccepted_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("release after a plain click") << 0;
    QTest::newRow("return with no selection") << 1;
    QTest::newRow("enter with no selection") << 2;
    QTest::newRow("other keys are passed on") << 3;
}

void tst_AreaSelector::emptySelectionIsNotAccepted()
{
    QFETCH(int, how);
    CaptureRun run;
    const QPixmap result = run.run([&](AreaSelector *s) {
        if (how == 0) {
            press(s, Qt::LeftButton, QPoint(60, 60));
            release(s, Qt::LeftButton, QPoint(60, 60));
        } else if (how == 1) {
            QTest::keyClick(s, Qt::Key_Return);
        } else if (how == 2) {
            QTest::keyClick(s, Qt::Key_Enter);
        } else {
            press(s, Qt::LeftButton, QPoint(10, 10));
            drag(s, QPoint(80, 80));
            // Other keys do not accept the half-drawn selection; only the timeout closes the
            // selector, which sets leftOpen.
            QTest::keyClick(s, Qt::Key_A);
            QTest::keyClick(s, Qt::Key_Space);
        }
        QVERIFY(s->isVisible());
    });
    QVERIFY(CaptureRun::leftOpen);
    QVERIFY(result.isNull());
}

void tst_AreaSelector::clickMoveClickAccepts()
{
    CaptureRun run;
    QRect selected;
    const QPixmap result = run.run([&](AreaSelector *s) {
        press(s, Qt::LeftButton, QPoint(50, 60));
        // A click without a drag anchors a corner and keeps the selector open.
        release(s, Qt::LeftButton, QPoint(50, 60));
        QVERIFY(s->isVisible());
        move(s, QPoint(150, 100));
        move(s, QPoint(250, 160));
        // Button-less moves extend the selection and a second press accepts it: (50,60) to
        // (250,160) is 201 × 101.
        press(s, Qt::LeftButton, QPoint(250, 160));
        selected = s->selectedRect();
        release(s, Qt::LeftButton, QPoint(250, 160));
    });
    QCOMPARE(selected, QRect(QPoint(50, 60), QPoint(250, 160)));
    QVERIFY(!CaptureRun::leftOpen);
    QCOMPARE(result.size(), selected.size());
}

void tst_AreaSelector::pressInsideSelectionAcceptsIt()
{
    CaptureRun run;
    QRect afterSecondPress;
    const QPixmap result = run.run([&](AreaSelector *s) {
        press(s, Qt::LeftButton, QPoint(100, 100));
        release(s, Qt::LeftButton, QPoint(100, 100));
        move(s, QPoint(300, 200));
        // A press inside the current selection keeps it as is rather than moving a corner to the
        // press point.
        press(s, Qt::LeftButton, QPoint(200, 150));
        afterSecondPress = s->selectedRect();
        release(s, Qt::LeftButton, QPoint(200, 150));
    });
    QCOMPARE(afterSecondPress, QRect(QPoint(100, 100), QPoint(300, 200)));
    QVERIFY(!CaptureRun::leftOpen);
    // (100,100) to (300,200) inclusive is 201 × 101 pixels.
    QCOMPARE(result.size(), QSize(201, 101));
}

void tst_AreaSelector::labelPlacement_data()
{
    QTest::addColumn<QRect>("selection");
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QPoint>("label");
    QTest::addColumn<QPoint>("text");
    // The text is 40 x 14 pixels and its label 4 pixels wider on the left;
    // the selection is shrunk by one at the right and bottom before placing.
    const QSize big(1000, 800);
    // Selection shrunk to 300 × 200 at (200,200) has its centre at (350,300); the 40 × 14 text
    // centred there starts at (330,293), and the label starts 2 pixels further left.
    QTest::newRow("large: centred") << QRect(200, 200, 301, 201) << big << QPoint(328, 293) << QPoint(330, 293);
    // The shrunk selection is exactly 100 × 100, and this row expects it to be labelled above
    // rather than centred; the label's bottom lands 2 pixels above the top edge (184 + 14 = 198).
    QTest::newRow("100 x 100 is never centred: above") << QRect(200, 200, 101, 101) << big << QPoint(200, 184)
                                                       << QPoint(202, 184);
    // No room above, so the label goes to the left, ending 2 pixels before x = 300 (254 + 44 =
    // 298).
    QTest::newRow("at the top edge: left of it") << QRect(300, 0, 50, 50) << big << QPoint(254, 0) << QPoint(256, 0);
    QTest::newRow("small in the top-left corner: below") << QRect(0, 0, 60, 30) << big << QPoint(15, 31)
                                                          << QPoint(17, 31);
    QTest::newRow("narrow in the top-left corner: right of it") << QRect(0, 0, 20, 785) << big << QPoint(21, 770)
                                                                 << QPoint(23, 770);
    // The selection fills almost all of a 100 × 60 window, so neither rectangle is moved.
    QTest::newRow("nothing fits: left where it was") << QRect(10, 5, 90, 55) << QSize(100, 60) << QPoint(-4, 0)
                                                      << QPoint(0, 0);
}

void tst_AreaSelector::labelPlacement()
{
    QFETCH(QRect, selection);
    QFETCH(QSize, window);
    QFETCH(QPoint, label);
    QFETCH(QPoint, text);
    QRect textRect(0, 0, 40, 14);
    QRect labelRect = textRect.adjusted(-4, 0, 0, 0);
    // placeLabel rewrites both rectangles through the pointers; no selector window is needed.
    AreaSelector::placeLabel(selection.adjusted(0, 0, -1, -1), window, &labelRect, &textRect);
    QCOMPARE(labelRect, QRect(label, QSize(44, 14)));
    QCOMPARE(textRect, QRect(text, QSize(40, 14)));
}

QTEST_MAIN(tst_AreaSelector)
#include "tst_AreaSelector.moc"
