/*
 * Tests the dialog that reports a missing shared folder, plus the flashing pointer hint it can
 * show. Each test either builds the dialog from values stored through Preferences, or runs it
 * modally through runModal and presses Exit, Escape, close or Re-link on it. A test passes only if
 * the dialog returns the expected result and the application is asked to exit only when it should
 * be. Message boxes raised by Re-link are answered by a MessageBoxDriver whose actions are queued
 * before the click that opens them. The screenshots test stores values and captures both windows.
 */
#include "DialogScreenshot.h"
#include "FolderMissingDialog.h"
#include "MessageBoxDriver.h"
#include "Preferences.h"
#include "pointerDialog.h"

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Only its difference from 0 matters: the outer loop ends with this value when nothing asked the
// application to exit, and with 0 when something did.
constexpr int kNoExitRequest = 7;

// Runs the dialog modally inside a loop of its own and reports the
// dialog's result and whether the application was asked to exit (which
// ends every running loop with 0).
struct ModalRun
{
    // Holds the value returned by QDialog::exec: 0 when the dialog was rejected and 1 when it was
    // accepted. The -1 remains only if exec was never reached.
    int result = -1;
    bool exitRequested = false;
};

// Everything runs from inside the outer loop, so an exit request made during the dialog is seen by
// that loop. The lambdas capture locals by reference, which holds because outer.exec() blocks
// until they have all run. For example, Exit gives result 0 and an outer result of 0, so
// exitRequested is true. Escape also gives result 0, but the 50 ms timer ends the outer loop with
// 7, so exitRequested is false.
ModalRun runModal(QDialog *dialog, const std::function<void()> &steps)
{
    ModalRun run;
    QEventLoop outer;
    QTimer::singleShot(0, &outer, [&]() {
        // Posted to the dialog so it fires inside the dialog's own exec loop, after the window can
        // be exposed. The steps therefore act on a visible modal dialog.
        QTimer::singleShot(0, dialog, [&]() {
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            steps();
        });
        run.result = dialog->exec();
        // The 50 ms grace period gives an exit request raised while the dialog closes a chance to
        // end the outer loop with 0 before this timer ends it with 7.
        QTimer::singleShot(50, &outer, [&]() { outer.exit(kNoExitRequest); });
    });
    run.exitRequested = outer.exec() == 0;
    if (run.exitRequested) {
        // An exit request makes every later loop end at once until the
        // application's own loop has run.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
    }
    return run;
}

// Looks the button up by object name and returns null if there is none.
QPushButton *button(QWidget *w, const char *name)
{
    return w->findChild<QPushButton *>(QLatin1String(name));
}

} // namespace

class tst_FolderMissingDialog : public QObject
{
    Q_OBJECT

private slots:
    void message_data();
    void message();
    void exitEndsTheDialogAndTheProgram();
    void closingAsksToExit();
    void escapeRejectsWithoutExit();
    void relink_data();
    void relink();
    void pointerClickEndsTheHint();
    void screenshots();
};

void tst_FolderMissingDialog::message_data()
{
    // Each row stores a folder and a user name, then gives the full label text the dialog must
    // build from them.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("expected");
    // The text is assembled from fixed fragments. The folder sentence appears only when a folder
    // is stored, and the account sentence takes one of two forms depending on whether a user name
    // is stored.
    const QString start = QStringLiteral("  您的 KELVO 文件夹已经不在原来的位置，可能已经被被移动或者删除了。在该文件夹被恢复之前，KELVO 将无法工作。\n\n");
    const QString moveBack = QStringLiteral("  如果您想将它移动回来，请点击下面的“退出”按钮，然后移动 KELVO 文件夹到原来的位置，并重新启动 KELVO。\n\n");
    const QString relink = QStringLiteral("如果您希望重新绑定这个帐户，并从云端下载和恢复您的 KELVO 文件夹，请点击下面的“重新绑定”按钮。");
    QTest::newRow("folder and user")
        << QStringLiteral("/home/u/KELVO") << QStringLiteral("alice")
        << start + QStringLiteral("  KELVO 文件夹应该在这个位置：/home/u/KELVO\n\n") + moveBack
               + QStringLiteral("  本台电脑之前已被绑定到 alice 这个帐户。") + relink;
    QTest::newRow("no user: the account fragment runs straight into the next")
        << QStringLiteral("/home/u/KELVO") << QString()
        << start + QStringLiteral("  KELVO 文件夹应该在这个位置：/home/u/KELVO\n\n") + moveBack
               + QStringLiteral("  本台电脑之前已被绑定到一个KELVO账号") + relink;
    // With no folder stored, the folder sentence is dropped entirely and the move-back paragraph
    // follows the opening one directly.
    QTest::newRow("no folder stored") << QString() << QStringLiteral("bob")
                                      << start + moveBack + QStringLiteral("  本台电脑之前已被绑定到 bob 这个帐户。") + relink;
}

void tst_FolderMissingDialog::message()
{
    QFETCH(QString, folder);
    QFETCH(QString, user);
    QFETCH(QString, expected);
    {
        // Scoped so that this Preferences object is destroyed before the dialog below is
        // constructed and reads the stored values.
        Preferences prefs;
        QVERIFY(prefs.setSharedFolderLocation(folder));
        QVERIFY(prefs.setUserName(user));
    }
    FolderMissingDialog dialog;
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("lblText"))->text(), expected);
    QCOMPARE(dialog.size(), QSize(504, 445));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Kelvo文件夹缺失"));
    // With WA_QuitOnClose off, closing this window by itself does not end the application; an exit
    // has to be requested explicitly.
    QVERIFY(!dialog.testAttribute(Qt::WA_QuitOnClose));
}

void tst_FolderMissingDialog::exitEndsTheDialogAndTheProgram()
{
    FolderMissingDialog dialog;
    // Both values matter: rejected as the result, and an exit request seen by the outer loop.
    const ModalRun run = runModal(&dialog, [&]() { QTest::mouseClick(button(&dialog, "btnExit"), Qt::LeftButton); });
    QCOMPARE(run.result, 0);
    QVERIFY(run.exitRequested);
}

void tst_FolderMissingDialog::closingAsksToExit()
{
    FolderMissingDialog dialog;
    // A plain close is handled like Exit: the dialog is rejected and the exit request follows.
    const ModalRun run = runModal(&dialog, [&]() { dialog.close(); });
    QCOMPARE(run.result, 0);
    QVERIFY(run.exitRequested);
}

void tst_FolderMissingDialog::escapeRejectsWithoutExit()
{
    FolderMissingDialog dialog;
    // Escape also rejects with 0, but unlike Exit and close it makes no exit request. That
    // difference is the only thing exitRequested distinguishes here.
    const ModalRun run = runModal(&dialog, [&]() { QTest::keyClick(&dialog, Qt::Key_Escape); });
    QCOMPARE(run.result, 0);
    QVERIFY(!run.exitRequested);
}

void tst_FolderMissingDialog::relink_data()
{
    QTest::addColumn<bool>("cancelFirst");
    QTest::newRow("confirmed at once") << false;
    QTest::newRow("cancelled, asked again, confirmed") << true;
}

void tst_FolderMissingDialog::relink()
{
    QFETCH(bool, cancelFirst);
    FolderMissingDialog dialog;
    // The actions queued here answer the message boxes in the order they appear. Any action left
    // over shows up in pending().
    MessageBoxDriver boxes;
    if (cancelFirst)
        boxes.then(MessageBoxDriver::click(QStringLiteral("取消")));
    boxes.then(MessageBoxDriver::pressIgnoredThenClick(Qt::Key_Escape, QStringLiteral("确定")));
    const ModalRun run = runModal(&dialog, [&]() {
        QTest::mouseClick(button(&dialog, "btnReLink"), Qt::LeftButton);
        if (cancelFirst) {
            QVERIFY(dialog.isVisible());
            QTest::mouseClick(button(&dialog, "btnReLink"), Qt::LeftButton);
        }
    });
    // A confirmed re-link accepts the dialog with 1 and does not ask the application to exit.
    QCOMPARE(run.result, 1);
    QVERIFY(!run.exitRequested);
    QCOMPARE(boxes.pending(), 0);
    QCOMPARE(boxes.seen().size(), cancelFirst ? 2 : 1);
    // Only the first box's fields are compared. When cancelFirst is set, the count of two confirms
    // that a second, separate box was shown.
    const MessageBoxDriver::Seen &box = boxes.seen().constFirst();
    QCOMPARE(box.title, QStringLiteral("Kelvo"));
    QCOMPARE(box.text, QStringLiteral("是否需要重新绑定到本主机？\n点击\"确定\"按钮，KELVO将引导你重新登录。"));
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, (QStringList{QStringLiteral("确定"), QStringLiteral("取消")}));
    // An empty default button means the box was given no default.
    QCOMPARE(box.defaultButton, QString());
    QCOMPARE(box.parent, &dialog);
}

void tst_FolderMissingDialog::pointerClickEndsTheHint()
{
    // QPointer becomes null once the hint is deleted, which the last check relies on.
    QPointer<pointerDialog> hint = new pointerDialog;
    QVERIFY(hint->testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(!hint->testAttribute(Qt::WA_QuitOnClose));
    QVERIFY(hint->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(hint->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QCOMPARE(hint->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    hint->show();
    QVERIFY(QTest::qWaitForWindowExposed(hint));
    QSignalSpy stop(hint.data(), &pointerDialog::stopFlicker);
    // A right click on the pointer label is what ends the hint: it emits stopFlicker once and the
    // hint deletes itself.
    QTest::mouseClick(hint->findChild<QLabel *>(QStringLiteral("label_pointer")), Qt::RightButton);
    QCOMPARE(stop.count(), 1);
    // The deletion may come later through the event loop, so the check polls until the pointer has
    // been cleared.
    QTRY_VERIFY(hint.isNull());
}

void tst_FolderMissingDialog::screenshots()
{
    {
        Preferences prefs;
        // Non-ASCII folder and user values are stored so the screenshot shows how such text is
        // rendered in the message.
        QVERIFY(prefs.setSharedFolderLocation(QStringLiteral("/home/用户/KELVO")));
        QVERIFY(prefs.setUserName(QStringLiteral("张三")));
    }
    FolderMissingDialog dialog;
    dialog.show();
    DialogScreenshot::save(&dialog, QStringLiteral("FolderMissingDialog"));
    auto *hint = new pointerDialog;
    hint->show();
    DialogScreenshot::save(hint, QStringLiteral("pointerDialog"));
    // The hint is closed rather than deleted.
    hint->close();
}

QTEST_MAIN(tst_FolderMissingDialog)
#include "tst_FolderMissingDialog.moc"
