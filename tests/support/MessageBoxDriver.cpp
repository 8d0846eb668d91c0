/*
 * Watches for modal message boxes on a 10 ms timer and answers each newly shown one once. When the
 * active modal widget is a QMessageBox not handled before, poll records its title, text, icon,
 * button captions, default button, quit-on-close flag and parent. It then runs the next queued
 * action on it, or ends it with done(-1) when the queue is empty. The factories build actions from
 * real mouse and key events through QTest. The two "Ignored" variants try a key press or a close
 * first and click the named button only if the box is still showing.
 */
#include "MessageBoxDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QTest>

namespace {

constexpr int kPollMs = 10;

// Compares against text() as it stands, so a caption with an '&' mnemonic must include it; the
// first exact match wins and nullptr means none matched.
QAbstractButton *buttonWithCaption(QMessageBox *box, const QString &caption)
{
    const QList<QAbstractButton *> buttons = box->buttons();
    for (QAbstractButton *button : buttons) {
        if (button->text() == caption)
            return button;
    }
    return nullptr;
}

void clickButton(QMessageBox *box, const QString &caption)
{
    QAbstractButton *button = buttonWithCaption(box, caption);
    if (!button) {
        qWarning("MessageBoxDriver: no button \"%s\"; ending the box", qPrintable(caption));
        // Ending the box with -1 makes its exec() return instead of leaving the test waiting on an
        // open modal.
        box->done(-1);
        return;
    }
    QTest::mouseClick(button, Qt::LeftButton);
}

} // namespace

MessageBoxDriver::MessageBoxDriver(QObject *parent)
    : QObject(parent)
{
    m_timer.setInterval(kPollMs);
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxDriver::poll);
    m_timer.start();
}

MessageBoxDriver::~MessageBoxDriver() = default;

void MessageBoxDriver::then(Action action)
{
    m_actions.append(std::move(action));
}

void MessageBoxDriver::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    // m_current keeps each box from being recorded and answered again on every tick until it
    // closes; being a QPointer, it clears itself when the box is deleted.
    if (!box || box == m_current || !box->isVisible())
        return;
    m_current = box;

    Seen seen;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    const QList<QAbstractButton *> buttons = box->buttons();
    for (QAbstractButton *button : buttons)
        seen.buttons.append(button->text());
    if (box->defaultButton())
        seen.defaultButton = box->defaultButton()->text();
    seen.quitOnClose = box->testAttribute(Qt::WA_QuitOnClose);
    seen.parent = box->parentWidget();
    m_seen.append(seen);

    if (m_actions.isEmpty()) {
        box->done(-1);
        return;
    }
    // The action is removed from the queue before it runs, because an action may spin the event
    // loop and so re-enter poll.
    const Action action = m_actions.takeFirst();
    action(box);
}

MessageBoxDriver::Action MessageBoxDriver::click(const QString &caption)
{
    return [caption](QMessageBox *box) { clickButton(box, caption); };
}

MessageBoxDriver::Action MessageBoxDriver::press(Qt::Key key)
{
    return [key](QMessageBox *box) { QTest::keyClick(box, key); };
}

MessageBoxDriver::Action MessageBoxDriver::closeWindow()
{
    return [](QMessageBox *box) { box->close(); };
}

MessageBoxDriver::Action MessageBoxDriver::pressIgnoredThenClick(Qt::Key key, const QString &caption)
{
    return [key, caption](QMessageBox *box) {
        QTest::keyClick(box, key);
        // processEvents lets the key take effect before visibility is checked; if the box has
        // closed, the click is skipped and only a warning is left.
        QApplication::processEvents();
        if (!box->isVisible()) {
            qWarning("MessageBoxDriver: the key ended the box");
            return;
        }
        clickButton(box, caption);
    };
}

MessageBoxDriver::Action MessageBoxDriver::closeIgnoredThenClick(const QString &caption)
{
    return [caption](QMessageBox *box) {
        box->close();
        QApplication::processEvents();
        if (!box->isVisible()) {
            qWarning("MessageBoxDriver: closing ended the box");
            return;
        }
        clickButton(box, caption);
    };
}
