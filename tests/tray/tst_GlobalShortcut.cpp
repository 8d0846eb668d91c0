/*
 * Tests the global hot key against a real X display. Each test registers a combination with
 * QxtGlobalShortcut, presses keys through TrayHost::xdotool and counts the activated signal with a
 * QSignalSpy. Tests that need X11 skip on other platforms, and the one for other platforms skips
 * on X11. The same binary also serves as a second process: when the hold-key variable is set, main
 * registers that combination, prints whether it got it and keeps running. This lets a test meet a
 * combination that another client already holds.
 */
#include "QxtGlobalShortcut.h"
#include "TrayHost.h"

#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <memory>

namespace {

// Long enough for a press the program should not see to have arrived.
constexpr int kQuietMs = 500;
// Set in the environment of a copy of this program that only holds a key.
const char *const kHoldKeyVariable = "KELVO_TEST_HOLD_KEY";

// True only when the Qt platform plugin in use is xcb. Every test branches on this to decide
// whether to skip.
bool onX11()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Sends each key string to the display in order and stops at the first nonzero exit status from
// xdotool. A false result therefore means the later keys were never sent.
bool press(const QStringList &keys)
{
    for (const QString &key : keys) {
        if (TrayHost::xdotool({QStringLiteral("key"), key}) != 0)
            return false;
    }
    return true;
}

} // namespace

// The global hot key as the desktop delivers it: real key presses on an X
// display, and no effect at all where the desktop is not X11.
class tst_GlobalShortcut : public QObject
{
    Q_OBJECT

private slots:
    void inertWithoutX11();
    void firesWhateverTheLocks_data();
    void firesWhateverTheLocks();
    void disabledKeepsItsGrab();
    void twoHoldersOfOneCombination();
    void keyTheKeyboardLacks();
    void keyHeldByAnotherProgram();
};

// On a platform other than X11, registration fails but the object still stores the sequence and
// tracks the enabled flag. No press can reach it, so the spy stays at zero.
void tst_GlobalShortcut::inertWithoutX11()
{
    if (onX11())
        QSKIP("this display is X11");
    QxtGlobalShortcut shortcut;
    QSignalSpy activated(&shortcut, &QxtGlobalShortcut::activated);
    QVERIFY(!shortcut.setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+Q"))));
    QVERIFY(!shortcut.isRegistered());
    QCOMPARE(shortcut.shortcut(), QKeySequence(QStringLiteral("Ctrl+Alt+Q")));
    shortcut.setEnabled(false);
    QVERIFY(!shortcut.isEnabled());
    QCOMPARE(activated.size(), 0);
}

// Each row pairs the Qt sequence to register with the xdotool key strings that produce it. The
// lock rows switch the lock on before the combination and off again after it, so the display is
// left as it was found.
void tst_GlobalShortcut::firesWhateverTheLocks_data()
{
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<QStringList>("keys");

    QTest::newRow("plain") << QStringLiteral("Ctrl+Alt+Q") << QStringList{QStringLiteral("ctrl+alt+q")};
    QTest::newRow("caps lock on") << QStringLiteral("Ctrl+Alt+Q")
                                  << QStringList{QStringLiteral("Caps_Lock"), QStringLiteral("ctrl+alt+q"),
                                                 QStringLiteral("Caps_Lock")};
    QTest::newRow("num lock on") << QStringLiteral("Ctrl+Shift+F9")
                                 << QStringList{QStringLiteral("Num_Lock"), QStringLiteral("ctrl+shift+F9"),
                                                QStringLiteral("Num_Lock")};
    QTest::newRow("digit with super") << QStringLiteral("Meta+5") << QStringList{QStringLiteral("super+5")};
}

// Registers the row's sequence, presses its keys and waits until exactly one activation has
// arrived. The bare last key of the combination is then pressed alone and must not fire.
void tst_GlobalShortcut::firesWhateverTheLocks()
{
    if (!onX11())
        QSKIP("needs an X11 display");
    QFETCH(QString, sequence);
    QFETCH(QStringList, keys);

    QxtGlobalShortcut shortcut;
    QSignalSpy activated(&shortcut, &QxtGlobalShortcut::activated);
    QVERIFY(shortcut.setShortcut(QKeySequence(sequence)));
    QVERIFY(shortcut.isRegistered());
    QVERIFY(press(keys));
    QTRY_COMPARE(activated.size(), 1);
    // Another combination of the same key is not this one.
    QVERIFY(press({keys.size() > 1 ? keys.at(1).section(QLatin1Char('+'), -1) : keys.at(0).section(QLatin1Char('+'), -1)}));
    // The press just sent is the part after the last plus. For the caps lock row keys.at(1) is
    // ctrl+alt+q, which gives q; for a one-entry row keys.at(0) is used, so super+5 gives 5. A
    // press that must not count can only be shown by a fixed wait, since QTRY has nothing to wait
    // for.
    QTest::qWait(kQuietMs);
    QCOMPARE(activated.size(), 1);
}

// Disabling silences the signal without giving up the grab. isRegistered stays true, and enabling
// again makes the next press fire with no new setShortcut.
void tst_GlobalShortcut::disabledKeepsItsGrab()
{
    if (!onX11())
        QSKIP("needs an X11 display");
    QxtGlobalShortcut shortcut;
    QSignalSpy activated(&shortcut, &QxtGlobalShortcut::activated);
    QVERIFY(shortcut.setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+Q"))));
    shortcut.setDisabled(true);
    QVERIFY(press({QStringLiteral("ctrl+alt+q")}));
    QTest::qWait(kQuietMs);
    QCOMPARE(activated.size(), 0);
    QVERIFY(shortcut.isRegistered());
    shortcut.setEnabled(true);
    QVERIFY(press({QStringLiteral("ctrl+alt+q")}));
    QTRY_COMPARE(activated.size(), 1);
}

// Two objects register the same combination and both fire on one press. Destroying the first must
// leave the second's registration working.
void tst_GlobalShortcut::twoHoldersOfOneCombination()
{
    if (!onX11())
        QSKIP("needs an X11 display");
    // Held in a unique_ptr so that reset can destroy it in the middle of the test while second
    // lives on.
    auto first = std::make_unique<QxtGlobalShortcut>();
    QxtGlobalShortcut second;
    QSignalSpy firstActivated(first.get(), &QxtGlobalShortcut::activated);
    QSignalSpy secondActivated(&second, &QxtGlobalShortcut::activated);
    QVERIFY(first->setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+W"))));
    QVERIFY(second.setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+W"))));
    QVERIFY(press({QStringLiteral("ctrl+alt+w")}));
    QTRY_COMPARE(firstActivated.size(), 1);
    QTRY_COMPARE(secondActivated.size(), 1);

    // The one that goes first must not take the other's grab with it.
    first.reset();
    QVERIFY(press({QStringLiteral("ctrl+alt+w")}));
    QTRY_COMPARE(secondActivated.size(), 2);
}

// Relies on the test keyboard having no key for Key_LaunchG, so registration fails. The same
// object must still accept a valid combination afterwards.
void tst_GlobalShortcut::keyTheKeyboardLacks()
{
    if (!onX11())
        QSKIP("needs an X11 display");
    QxtGlobalShortcut shortcut;
    QVERIFY(!shortcut.setShortcut(QKeySequence(Qt::Key_LaunchG)));
    QVERIFY(!shortcut.isRegistered());
    // A good combination afterwards still works.
    QVERIFY(shortcut.setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+Q"))));
}

// Starts a copy of this executable with the hold-key variable set and waits for it to report the
// grab. The same combination must then be refused here, and presses must go unseen. Once the copy
// has been killed and has exited, registering again succeeds and a press fires.
void tst_GlobalShortcut::keyHeldByAnotherProgram()
{
    if (!onX11())
        QSKIP("needs an X11 display");
    QProcess other;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kHoldKeyVariable), QStringLiteral("Ctrl+Alt+E"));
    other.setProcessEnvironment(environment);
    other.start(QCoreApplication::applicationFilePath(), QStringList());
    // Allows ten seconds for the copy to start, connect to the display and print its result. The
    // word held means the grab is in place before this process tries.
    QVERIFY(other.waitForReadyRead(10000));
    QCOMPARE(other.readLine().trimmed(), QByteArray("held"));

    QxtGlobalShortcut shortcut;
    QSignalSpy activated(&shortcut, &QxtGlobalShortcut::activated);
    QVERIFY(!shortcut.setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+E"))));
    QVERIFY(!shortcut.isRegistered());
    QVERIFY(press({QStringLiteral("ctrl+alt+e")}));
    QTest::qWait(kQuietMs);
    QCOMPARE(activated.size(), 0);

    // waitForFinished makes sure the other client is gone before registering again. The X server
    // releases a client's grabs when its connection closes.
    other.kill();
    QVERIFY(other.waitForFinished(10000));
    QVERIFY(shortcut.setShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+E"))));
    QVERIFY(press({QStringLiteral("ctrl+alt+e")}));
    QTRY_COMPARE(activated.size(), 1);
}

int main(int argc, char **argv)
{
    // Checked before any QTest setup. The variable marks the child process started by
    // keyHeldByAnotherProgram.
    if (qEnvironmentVariableIsSet(kHoldKeyVariable)) {
        // The other program: it holds the key until it is ended.
        QGuiApplication app(argc, argv);
        QxtGlobalShortcut holder;
        const bool held = holder.setShortcut(QKeySequence(qEnvironmentVariable(kHoldKeyVariable)));
        // The parent reads this single line. The flush is needed because stdout into a pipe is
        // buffered and this process never exits by itself.
        std::printf("%s\n", held ? "held" : "refused");
        std::fflush(stdout);
        return app.exec();
    }
    // Otherwise the tests run. A QGuiApplication is needed for the platform name and the display
    // connection.
    QGuiApplication app(argc, argv);
    tst_GlobalShortcut test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_GlobalShortcut.moc"
