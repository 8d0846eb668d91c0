/*
 * Tests SystemTray against a live tray host. TrayHost runs a host that embeds the icon, UrlCatcher
 * stands in for the desktop for http, https and file addresses and records them in opened, and
 * Preferences sets what the tray reads. Each test makes a tray with makeTray, acts through its
 * slots, setters or real input, and checks the icon picture, tooltip, context menu, balloon and
 * top-level windows found by class name. init and cleanup reset prompts, caught addresses,
 * balloons, preferences dialogs and stored addresses, so that rows do not leak into each other. A
 * temporary folder holds the files and screenshot targets.
 */
#include "ClientSettings.h"
#include "DialogScreenshot.h"
#include "MessageBoxDriver.h"
#include "Preferences.h"
#include "PreferencesDialog.h"
#include "QxtGlobalShortcut.h"
#include "SelectorDriver.h"
#include "SystemTray.h"
#include "TrayHost.h"
#include "UrlCatcher.h"
#include "UserRuntimeFolder.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSoundEffect>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

namespace {

// Prefix of the paused and finished tooltips. The tests append the state line after a CRLF.
const QString kVersion = QStringLiteral("KELVO 0.1.1.0");

// Renders an icon at 22 by 22 in one pixel format, so two icons compare by their pixels rather
// than by object identity.
QImage picture(const QIcon &icon)
{
    return icon.pixmap(QSize(22, 22)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// True when the tray currently shows the picture stored at path. It is used inside QTRY because
// animation frames change on a timer.
bool showsIcon(SystemTray *tray, const QString &path)
{
    return picture(tray->icon()) == picture(QIcon(path));
}

// Resource path of animation frame n, with the digit appended after the 0. For example, 1 gives
// syn_refresh01.png. The tests use n from 0 to 3.
QString frame(int n)
{
    return QStringLiteral(":/resources/icons/syn_refresh0%1.png").arg(n);
}

// The balloon the icon shows, found among the top-level windows; the
// toolkit draws it itself on X11, with the title and the message as labels.
QWidget *visibleBalloon()
{
    // Compares class names as strings because QBalloonTip is internal to Qt and has no public
    // header to cast to.
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows) {
        if (qstrcmp(w->metaObject()->className(), "QBalloonTip") == 0 && w->isVisible())
            return w;
    }
    return nullptr;
}

// Collects the nonempty label texts of the shown balloon in child order, which the tests expect to
// be title then message. The list is empty when no balloon is visible.
QStringList balloonTexts()
{
    QStringList texts;
    if (QWidget *balloon = visibleBalloon()) {
        const QList<QLabel *> labels = balloon->findChildren<QLabel *>();
        for (QLabel *label : labels) {
            if (!label->text().isEmpty())
                texts << label->text();
        }
    }
    return texts;
}

// Hiding is enough for visibleBalloon to report none, so each test sees only the balloons it
// caused itself.
void hideBalloon()
{
    if (QWidget *balloon = visibleBalloon())
        balloon->hide();
}

// The entries of the menu, top to bottom, separators as "-".
QStringList entryTexts(QMenu *menu)
{
    QStringList texts;
    const QList<QAction *> actions = menu->actions();
    for (QAction *a : actions)
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return texts;
}

// The pause and resume entry is the third action of the context menu. The tests depend on that
// position.
QAction *pauseEntry(SystemTray *tray)
{
    return tray->contextMenu()->actions().at(2);
}

// The first three entries are the ones whose enabled state follows the tray's online state, as
// stateTable checks.
QList<bool> firstThreeEnabled(SystemTray *tray)
{
    const QList<QAction *> actions = tray->contextMenu()->actions();
    return {actions.at(0)->isEnabled(), actions.at(1)->isEnabled(), actions.at(2)->isEnabled()};
}

// The shown top-level windows of one class.
template <typename T>
QList<T *> shownWindows(const char *className = T::staticMetaObject.className())
{
    // Matches by class name so that internal classes such as the tooltip label can be found. The
    // static_cast relies on that name belonging to a T, and the default argument takes the name
    // from T itself.
    QList<T *> found;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows) {
        if (w->isVisible() && qstrcmp(w->metaObject()->className(), className) == 0)
            found << static_cast<T *>(w);
    }
    return found;
}

// Until the host has embedded the icon its place is not known yet.
bool embedded(SystemTray *tray)
{
    // Polls for up to five seconds for a nonempty geometry below the top of the screen. A top of
    // zero is taken to mean the icon has not been placed yet.
    return QTest::qWaitFor([tray]() { return !tray->geometry().isEmpty() && tray->geometry().top() > 0; }, 5000);
}

// One setFileSyncing call of a batch row: the path, whether it is a folder, and the action
// reported for it.
struct Report
{
    QString path;
    bool isFolder;
    RealSyncAction action;
};

} // namespace

// Registered so that QList<Report> and TrayHost::Edge can be used as data-table columns.
Q_DECLARE_METATYPE(QList<Report>)
Q_DECLARE_METATYPE(TrayHost::Edge)

class tst_SystemTray : public QObject
{
    Q_OBJECT

private slots:
    // The tray host must be running, and the temporary folder must exist, before any tray is made
    // in the whole run.
    void initTestCase();
    void init();
    void cleanup();

    void construction();
    void stateTable_data();
    void stateTable();
    void animationContinuesItsCycle();
    void pauseDuringAnimation();
    void fileLine_data();
    void fileLine();
    void fileLineShownAsItIs_data();
    void fileLineShownAsItIs();
    void speedLine_data();
    void speedLine();
    void batchBalloon_data();
    void batchBalloon();
    void promptRule_data();
    void promptRule();
    void heldRemovalsAreTold_data();
    void heldRemovalsAreTold();
    void recentFiles();
    void recentFileOnOneLine_data();
    void recentFileOnOneLine();
    void screenshotFlow_data();
    void screenshotFlow();
    void screenshotWhilePausedResumes();
    void shutterSoundFile();
    void screenshotBesideOneOfTheSameSecond();
    void hintEndsOnAClick_data();
    void hintEndsOnAClick();
    void hintMovesAndBlinks();
    void hintStaysOnScreen_data();
    void hintStaysOnScreen();
    void preferencesDialog_data();
    void preferencesDialog();
    void preferencesRelays();
    void addresses_data();
    void addresses();
    void doubleClickOpensTheFolder();
    void folderWithoutOpenerIsTold();
    void menuScreenshots();

private:
    SystemTray *makeTray();
    QString folder(const QString &name);

    TrayHost m_host;
    UrlCatcher m_urls{{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file")}};
    Preferences m_prefs;
    QPointer<SystemTray> m_tray;
    QTemporaryDir m_files;
};

void tst_SystemTray::initTestCase()
{
    QVERIFY(m_host.start());
    QVERIFY(m_files.isValid());
}

// Turns prompts on before each test so balloon checks start from the default. Stale caught
// addresses and balloons are also cleared.
void tst_SystemTray::init()
{
    m_prefs.setDisplayPrompt(true);
    m_urls.opened.clear();
    hideBalloon();
}

void tst_SystemTray::cleanup()
{
    // Deleting through the QPointer does nothing when the tray is already gone. Preferences
    // dialogs are deleted separately below, because the tray opens them without a parent, so
    // deleting the tray does not take them with it.
    delete m_tray;
    hideBalloon();
    // Closing one window may take others with it, so each is held by a guard.
    QList<QPointer<QWidget>> windows;
    const QWidgetList all = QApplication::topLevelWidgets();
    for (QWidget *w : all)
        windows << w;
    // Only preferences dialogs are deleted. A guard that turned null during an earlier deletion
    // gives qobject_cast a null pointer, so that window is skipped.
    for (const QPointer<QWidget> &w : std::as_const(windows)) {
        if (qobject_cast<PreferencesDialog *>(w.data()))
            delete w.data();
    }
    // Clears the stored folder and account address so that later tests see the defaults.
    m_prefs.setSharedFolderLocation(QString());
    m_prefs.setAutologinUrl(QString());
}

// A fresh folder below the test's files.
QString tst_SystemTray::folder(const QString &name)
{
    // Removes anything an earlier row left under that name and returns the path without creating
    // it. The code under test must make the folder itself.
    const QString path = m_files.filePath(name);
    QDir(path).removeRecursively();
    return path;
}

SystemTray *tst_SystemTray::makeTray()
{
    // Kept in m_tray so that cleanup deletes it. The tray is shown at once because the geometry,
    // hint and balloon checks need a visible icon.
    m_tray = new SystemTray;
    m_tray->setVisible(true);
    return m_tray;
}

// A fresh tray shows the plain icon and the base tooltip, with ten entries whose pictures match
// resources by name. The recent files submenu and the space line start disabled, and the tray
// starts offline.
void tst_SystemTray::construction()
{
    SystemTray *tray = makeTray();
    QVERIFY(showsIcon(tray, QStringLiteral(":/resources/icons/tray_icon.png")));
    QCOMPARE(tray->toolTip(), QStringLiteral("KELVO"));
    QCOMPARE(entryTexts(tray->contextMenu()),
             (QStringList{QStringLiteral("打开K盘"), QStringLiteral("截图"), QStringLiteral("暂停同步"),
                          QStringLiteral("最近同步的文件"), QStringLiteral("-"), QStringLiteral("正在获取空间信息..."),
                          QStringLiteral("帮助和反馈"), QStringLiteral("访问 KELVO 网站"), QStringLiteral("设置"),
                          QStringLiteral("退出")}));
    const QStringList icons = {QStringLiteral("open_kelvo"), QStringLiteral("screenshot"),
                               QStringLiteral("control_pause_blue"), QStringLiteral("recentfilelist"), QString(),
                               QStringLiteral("drive_cd_empty"), QStringLiteral("help"),
                               QStringLiteral("launch_website"), QStringLiteral("preferences"), QStringLiteral("exit")};
    const QList<QAction *> actions = tray->contextMenu()->actions();
    for (int i = 0; i < actions.size(); ++i) {
        // The separator has no picture, which the empty name in its position marks.
        if (icons[i].isEmpty())
            continue;
        QVERIFY2(picture(actions[i]->icon()) == picture(QIcon(QStringLiteral(":/resources/icons/%1.png").arg(icons[i]))),
                 qPrintable(icons[i]));
    }
    QCOMPARE(firstThreeEnabled(tray), (QList<bool>{true, true, true}));
    QVERIFY(!actions.at(3)->isEnabled());
    QVERIFY(!actions.at(5)->isEnabled());
    QVERIFY(!tray->isOnline());
}

// Rows are the integer states 0 to 4 passed to setTrayState. Only paused changes the tooltip, and
// only offline disables the first three entries.
void tst_SystemTray::stateTable_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("toolTip");
    QTest::addColumn<bool>("entriesEnabled");

    const QString unchanged = QStringLiteral("KELVO");
    QTest::newRow("idle") << 0 << QStringLiteral(":/resources/icons/tray_icon.png") << unchanged << true;
    QTest::newRow("done") << 1 << QStringLiteral(":/resources/icons/sync_done.png") << unchanged << true;
    // Syncing expects frame 1, the first frame shown once the animation timer has ticked.
    QTest::newRow("syncing") << 2 << frame(1) << unchanged << true;
    QTest::newRow("paused") << 3 << QStringLiteral(":/resources/icons/pause_sync.png")
                            << kVersion + QStringLiteral("\r\n文件同步已暂停。") << true;
    QTest::newRow("offline") << 4 << QStringLiteral(":/resources/icons/offline.png") << unchanged << false;
}

void tst_SystemTray::stateTable()
{
    QFETCH(int, state);
    QFETCH(QString, icon);
    QFETCH(QString, toolTip);
    QFETCH(bool, entriesEnabled);

    SystemTray *tray = makeTray();
    // The entries start the other way, so the state must turn them.
    tray->setActionsEnabled(!entriesEnabled);
    tray->setTrayState(state);
    QTRY_VERIFY_WITH_TIMEOUT(showsIcon(tray, icon), 2000);
    QCOMPARE(tray->toolTip(), toolTip);
    QCOMPARE(firstThreeEnabled(tray), QList<bool>(3, entriesEnabled));
    // isOnline follows the same flag as the entries, so it is false only in the offline row.
    QCOMPARE(tray->isOnline(), entriesEnabled);
    // Pausing never overwrites the state to return to.
    QCOMPARE(tray->currentState(), state == 3 ? 0 : state);
}

// Frames advance on a timer, and the first frame appears only after a tick. Going idle shows the
// plain icon at once and stops the ticks. The next syncing run resumes at the frame after the last
// one shown: this run stops after frame 2, so the next starts at frame 3 and then wraps to 0.
void tst_SystemTray::animationContinuesItsCycle()
{
    SystemTray *tray = makeTray();
    tray->setTrayState(2);
    QVERIFY(!showsIcon(tray, frame(1)));
    QTRY_VERIFY_WITH_TIMEOUT(showsIcon(tray, frame(1)), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(showsIcon(tray, frame(2)), 2000);
    tray->setTrayState(0);
    QVERIFY(showsIcon(tray, QStringLiteral(":/resources/icons/tray_icon.png")));
    // Waits long enough that a still-running animation would have replaced the idle picture.
    QTest::qWait(700);
    QVERIFY(showsIcon(tray, QStringLiteral(":/resources/icons/tray_icon.png")));
    // The next animation goes on from the frame where the last one stopped.
    tray->setSyncManagerState(kSyncWorking);
    QTRY_VERIFY_WITH_TIMEOUT(!showsIcon(tray, QStringLiteral(":/resources/icons/tray_icon.png")), 2000);
    QVERIFY(showsIcon(tray, frame(3)));
    QTRY_VERIFY_WITH_TIMEOUT(showsIcon(tray, frame(0)), 2000);
}

// Pausing emits pauseSyncSlot(true), shows the pause picture and the paused tooltip, and turns the
// third entry into resume with the play icon. The running animation must not overwrite the pause
// picture. Resuming emits false, restores the entry and continues the animation from where it was,
// with currentState still 2.
void tst_SystemTray::pauseDuringAnimation()
{
    SystemTray *tray = makeTray();
    QSignalSpy pause(tray, &SystemTray::pauseSyncSlot);
    tray->setTrayState(2);
    QTRY_VERIFY_WITH_TIMEOUT(showsIcon(tray, frame(1)), 2000);

    tray->onPauseSyncTriggered();
    QCOMPARE(pause.size(), 1);
    QCOMPARE(pause.at(0).at(0).toBool(), true);
    QVERIFY(showsIcon(tray, QStringLiteral(":/resources/icons/pause_sync.png")));
    QCOMPARE(tray->toolTip(), kVersion + QStringLiteral("\r\n文件同步已暂停。"));
    QCOMPARE(pauseEntry(tray)->text(), QStringLiteral("恢复同步"));
    QVERIFY(picture(pauseEntry(tray)->icon()) == picture(QIcon(QStringLiteral(":/resources/icons/control_play_blue.png"))));
    QVERIFY(tray->isPaused());
    // Waits past a frame step to show that the animation timer no longer changes the picture.
    QTest::qWait(700);
    QVERIFY(showsIcon(tray, QStringLiteral(":/resources/icons/pause_sync.png")));

    tray->onPauseSyncTriggered();
    QCOMPARE(pause.size(), 2);
    QCOMPARE(pause.at(1).at(0).toBool(), false);
    QCOMPARE(pauseEntry(tray)->text(), QStringLiteral("暂停同步"));
    QVERIFY(picture(pauseEntry(tray)->icon()) == picture(QIcon(QStringLiteral(":/resources/icons/control_pause_blue.png"))));
    QTRY_VERIFY_WITH_TIMEOUT(showsIcon(tray, frame(2)), 2000);
    QCOMPARE(tray->currentState(), 2);
}

// The tooltip depends on the action. Local adds and modifies share one line and local deletes have
// their own. Every server action and conflicts share the download line, while do-nothing and
// database updates leave the base tooltip.
void tst_SystemTray::fileLine_data()
{
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("toolTip");

    const QString up = QStringLiteral("正在上传 \"报告 1.txt\"");
    const QString down = QStringLiteral("正在从云中同步文件 \"报告 1.txt\"");
    QTest::newRow("nothing") << int(kRealDoNothing) << QStringLiteral("KELVO");
    QTest::newRow("local add") << int(kRealLocalAdd) << up;
    QTest::newRow("local modify") << int(kRealLocalModify) << up;
    QTest::newRow("local delete") << int(kRealLocalDelete) << QStringLiteral("正在删除 \"报告 1.txt\"");
    QTest::newRow("server add") << int(kRealServerAdd) << down;
    QTest::newRow("server modify") << int(kRealServerModify) << down;
    QTest::newRow("server delete") << int(kRealServerDelete) << down;
    QTest::newRow("conflict") << int(kRealConflict) << down;
    QTest::newRow("update db") << int(kRealUpdateDB) << QStringLiteral("KELVO");
}

// Only the file name, without its folders, appears in the line, inside double quotes.
void tst_SystemTray::fileLine()
{
    QFETCH(int, action);
    QFETCH(QString, toolTip);

    SystemTray *tray = makeTray();
    tray->setFileSyncing(QStringLiteral("/a/b/报告 1.txt"), false, RealSyncAction(action));
    QCOMPARE(tray->toolTip(), toolTip);
}

// These names look like rich text and must reach the screen as literal characters. Otherwise a
// tooltip would render the tags as formatting or as a picture.
void tst_SystemTray::fileLineShownAsItIs_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << QStringLiteral("报告 1.txt");
    QTest::newRow("markup") << QStringLiteral("<b>报告.txt");
    QTest::newRow("a picture") << QStringLiteral("<img src=x.png>.txt");
}

void tst_SystemTray::fileLineShownAsItIs()
{
    QFETCH(QString, name);
    SystemTray *tray = makeTray();
    // The icon's geometry is needed to place the tooltip where the pointer would rest.
    QVERIFY(embedded(tray));
    tray->setFileSyncing(QStringLiteral("/a/") + name, false, kRealLocalAdd);
    // A speed of 2048 bytes per second adds a second line after a newline, shown as 2.00KB/S.
    tray->setTransferSpeed(kRealLocalAdd, 2048, 0);
    // Shown as the icon's own window shows it when the pointer rests there,
    // and read back as a screen reader reads it.
    QToolTip::showText(tray->geometry().center(), tray->toolTip());
    QLabel *tip = nullptr;
    // QTipLabel is the toolkit's own tooltip window. Its accessible name is the text as shown, so
    // markup rendered as formatting would not match.
    QTRY_VERIFY_WITH_TIMEOUT((tip = shownWindows<QLabel>("QTipLabel").value(0)) != nullptr, 5000);
    QAccessibleInterface *shown = QAccessible::queryAccessibleInterface(tip);
    QVERIFY(shown);
    QCOMPARE(shown->text(QAccessible::Name), QStringLiteral("正在上传 \"%1\"\n速度: 2.00KB/S").arg(name));
    QToolTip::hideText();
}

// Each row sets a tray state, overwrites the tooltip with marker, then reports speeds for an
// action. Where a speed line appears, it follows the file line stored by setFileSyncing, not the
// marker, so the tooltip is rebuilt. Local actions take the upload figure and server actions the
// download figure: 512 gives 512B/S, 1536 gives 1.50KB/S and 3 * 1048576 gives 3.00MB/S. A zero
// speed rebuilds without a speed line, while deletions, conflicts and the offline state leave the
// marker alone.
void tst_SystemTray::speedLine_data()
{
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("upload");
    QTest::addColumn<int>("download");
    QTest::addColumn<QString>("toolTip");

    const QString up = QStringLiteral("正在上传 \"a.bin\"");
    QTest::newRow("upload speed") << int(kRealLocalAdd) << 2 << 2048 << 7 << up + QStringLiteral("\n速度: 2.00KB/S");
    QTest::newRow("modify takes the upload") << int(kRealLocalModify) << 2 << 512 << 9000 << up + QStringLiteral("\n速度: 512B/S");
    QTest::newRow("download speed") << int(kRealServerAdd) << 2 << 7 << 3 * 1048576
                                    << up + QStringLiteral("\n速度: 3.00MB/S");
    QTest::newRow("server modify") << int(kRealServerModify) << 1 << 0 << 1536 << up + QStringLiteral("\n速度: 1.50KB/S");
    QTest::newRow("zero leaves the line alone") << int(kRealLocalAdd) << 2 << 0 << 100 << up;
    QTest::newRow("deletion has no speed") << int(kRealLocalDelete) << 2 << 100 << 100 << QStringLiteral("marker");
    QTest::newRow("conflict has no speed") << int(kRealConflict) << 2 << 100 << 100 << QStringLiteral("marker");
    QTest::newRow("offline") << int(kRealLocalAdd) << 4 << 100 << 100 << QStringLiteral("marker");
}

void tst_SystemTray::speedLine()
{
    QFETCH(int, action);
    QFETCH(int, state);
    QFETCH(int, upload);
    QFETCH(int, download);
    QFETCH(QString, toolTip);

    SystemTray *tray = makeTray();
    tray->setFileSyncing(QStringLiteral("/a.bin"), false, kRealLocalAdd);
    tray->setTrayState(state);
    tray->setToolTip(QStringLiteral("marker"));
    tray->setTransferSpeed(RealSyncAction(action), upload, download);
    QCOMPARE(tray->toolTip(), toolTip);
}

// Each row lists the setFileSyncing reports within one working batch, with the balloon title and
// message expected when the batch ends. Only server changes to files count: local actions,
// conflicts and folders add nothing, and no count means no balloon. A single kind of change gets
// its own wording, and mixed kinds get the synced wording with the total, so two adds and one
// modify give 3.
void tst_SystemTray::batchBalloon_data()
{
    QTest::addColumn<QList<Report>>("reports");
    QTest::addColumn<QStringList>("balloon");

    const Report add1{QStringLiteral("/a.txt"), false, kRealServerAdd};
    const Report add2{QStringLiteral("/sub/b.txt"), false, kRealServerAdd};
    const Report mod1{QStringLiteral("/c.txt"), false, kRealServerModify};
    const Report del1{QStringLiteral("/d.txt"), false, kRealServerDelete};
    const Report del2{QStringLiteral("/e.txt"), false, kRealServerDelete};
    const Report up1{QStringLiteral("/up.txt"), false, kRealLocalAdd};
    const Report up2{QStringLiteral("/up2.txt"), false, kRealLocalModify};
    const Report gone{QStringLiteral("/gone.txt"), false, kRealLocalDelete};
    const Report folder{QStringLiteral("/new folder"), true, kRealServerAdd};

    QTest::newRow("uploads only") << QList<Report>{up1, up2, gone} << QStringList();
    QTest::newRow("conflict only") << QList<Report>{{QStringLiteral("/x"), false, kRealConflict}} << QStringList();
    QTest::newRow("folders only") << QList<Report>{folder, {QStringLiteral("/f2"), true, kRealServerDelete}}
                                  << QStringList();
    QTest::newRow("added")
        << QList<Report>{add1, add2, up1, folder}
        << QStringList{QStringLiteral("新增加2个文件"), QStringLiteral("新增加2个文件到您的KELVO文件夹。")};
    QTest::newRow("updated") << QList<Report>{mod1}
                             << QStringList{QStringLiteral("更新了1个文件"), QStringLiteral("更新了1个文件到您的KELVO文件夹。")};
    QTest::newRow("deleted") << QList<Report>{del1, del2, gone}
                             << QStringList{QStringLiteral("删除了2个文件"), QStringLiteral("2个文件从您的KELVO文件夹中删除。")};
    QTest::newRow("two added and one updated")
        << QList<Report>{add1, mod1, add2}
        << QStringList{QStringLiteral("同步了3个文件"), QStringLiteral("同步了3个文件到您的KELVO文件夹。")};
    QTest::newRow("added and deleted")
        << QList<Report>{add1, del1}
        << QStringList{QStringLiteral("同步了2个文件"), QStringLiteral("同步了2个文件到您的KELVO文件夹。")};
    // One path, whatever its letter case and however often, counts once.
    QTest::newRow("same path twice in two cases")
        << QList<Report>{{QStringLiteral("/Docs/Plan.TXT"), false, kRealServerAdd},
                         {QStringLiteral("/docs/plan.txt"), false, kRealServerAdd},
                         {QStringLiteral("/Docs/Plan.TXT"), false, kRealServerModify}}
        << QStringList{QStringLiteral("新增加1个文件"), QStringLiteral("新增加1个文件到您的KELVO文件夹。")};
}

void tst_SystemTray::batchBalloon()
{
    QFETCH(QList<Report>, reports);
    QFETCH(QStringList, balloon);

    SystemTray *tray = makeTray();
    // Working opens a batch; the reports below are counted into it until idle closes it.
    tray->setSyncManagerState(kSyncWorking);
    for (const Report &r : std::as_const(reports))
        tray->setFileSyncing(r.path, r.isFolder, r.action);
    tray->setSyncManagerState(kSyncIdle);
    // Ending the batch shows the done picture, the all-updated tooltip and state 1, whatever the
    // counts were.
    QVERIFY(showsIcon(tray, QStringLiteral(":/resources/icons/sync_done.png")));
    QCOMPARE(tray->toolTip(), kVersion + QStringLiteral("\r\n所有文件都已更新！"));
    QCOMPARE(tray->currentState(), 1);
    QCOMPARE(balloonTexts(), balloon);

    // The counts went with the batch: an empty batch announces nothing.
    hideBalloon();
    // A working-to-idle pass with no reports in between.
    tray->setSyncManagerState(kSyncWorking);
    tray->setSyncManagerState(kSyncIdle);
    QCOMPARE(balloonTexts(), QStringList());
}

// A balloon shows when prompts are on or the call forces it. Only prompts off without force hides
// it.
void tst_SystemTray::promptRule_data()
{
    QTest::addColumn<bool>("prompts");
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("shown");

    QTest::newRow("prompts on") << true << false << true;
    QTest::newRow("prompts on, forced") << true << true << true;
    QTest::newRow("prompts off") << false << false << false;
    QTest::newRow("prompts off, forced") << false << true << true;
}

void tst_SystemTray::promptRule()
{
    QFETCH(bool, prompts);
    QFETCH(bool, force);
    QFETCH(bool, shown);

    SystemTray *tray = makeTray();
    m_prefs.setDisplayPrompt(prompts);
    const QString title = QStringLiteral("KELVO 空间已满！");
    const QString text = QStringLiteral("对不起，您当前 KELVO 文件夹中的文件总容量已超出您的帐户所对应的最大空间，"
                                        "请删除部分文件或购买更多空间。点击查看更多信息。");
    // The last argument forces the balloon past the display-prompt preference.
    tray->showMessage(title, text, QSystemTrayIcon::Warning, 3000, force);
    QCOMPARE(balloonTexts(), shown ? (QStringList{title, text}) : QStringList());

    // A finished batch is never forced.
    hideBalloon();
    tray->setSyncManagerState(kSyncWorking);
    tray->setFileSyncing(QStringLiteral("/n.txt"), false, kRealServerAdd);
    tray->setSyncManagerState(kSyncIdle);
    // The end-of-batch balloon follows the preference alone.
    QCOMPARE(visibleBalloon() != nullptr, prompts);
}

void tst_SystemTray::heldRemovalsAreTold_data()
{
    QTest::addColumn<bool>("prompts");
    QTest::newRow("prompts on") << true;
    QTest::newRow("prompts off") << false;
}

// Paths passed to setRemovalHeld within a batch replace the usual update balloon with one about
// items kept from deletion in the cloud. /a.txt and /A.TXT differ only in letter case and count
// once, so the three calls give 2. The row with prompts off expects the same balloon, so this one
// shows regardless of the preference.
void tst_SystemTray::heldRemovalsAreTold()
{
    QFETCH(bool, prompts);
    SystemTray *tray = makeTray();
    m_prefs.setDisplayPrompt(prompts);
    tray->setSyncManagerState(kSyncWorking);
    // Each held item is fetched again, which the batch also counts as an update.
    for (const QString &path : {QStringLiteral("/a.txt"), QStringLiteral("/sub/b.txt"), QStringLiteral("/A.TXT")}) {
        tray->setRemovalHeld(path);
        tray->setFileSyncing(path, false, kRealServerModify);
    }
    tray->setSyncManagerState(kSyncIdle);
    QCOMPARE(balloonTexts(), (QStringList{QStringLiteral("KELVO 文件夹中的2个项目没有从云中删除"),
                                          QStringLiteral("KELVO 文件夹看起来是空的或已被替换（例如磁盘未连接），"
                                                         "所以从中消失的2个项目没有从云中删除，已重新下载到文件夹中。")}));

    // The holds went with the batch: the next one is announced as usual.
    hideBalloon();
    tray->setSyncManagerState(kSyncWorking);
    tray->setFileSyncing(QStringLiteral("/c.txt"), false, kRealServerModify);
    tray->setSyncManagerState(kSyncIdle);
    // The ordinary update balloon follows the preference again.
    QCOMPARE(balloonTexts(), prompts ? (QStringList{QStringLiteral("更新了1个文件"), QStringLiteral("更新了1个文件到您的KELVO文件夹。")})
                                     : QStringList());
}

// The submenu lists at most five file names, oldest first, and becomes enabled once it holds any.
// A path that is an existing folder is skipped, while files need not exist, as recentFileOnOneLine
// shows. The entries themselves are disabled and have no icons.
void tst_SystemTray::recentFiles()
{
    SystemTray *tray = makeTray();
    QMenu *recent = tray->contextMenu()->actions().at(3)->menu();
    QVERIFY(recent);
    QDir dir(m_files.path());
    QVERIFY(dir.mkpath(QStringLiteral("one/folder")));
    QVERIFY(dir.mkpath(QStringLiteral("two")));
    // Creates an empty file at the given name below dir and returns its full path.
    auto file = [&](const QString &name) {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            qWarning("cannot write %s", qPrintable(path));
        return path;
    };

    // Folders are never listed, and leave the submenu disabled.
    tray->addRecentFile(dir.filePath(QStringLiteral("one/folder")));
    QVERIFY(!tray->contextMenu()->actions().at(3)->isEnabled());
    QVERIFY(recent->actions().isEmpty());

    for (const char *name : {"one/1.txt", "one/2.txt", "two/3.txt", "one/4.txt", "one/5.txt"})
        tray->addRecentFile(file(QLatin1String(name)));
    QVERIFY(tray->contextMenu()->actions().at(3)->isEnabled());
    QCOMPARE(entryTexts(recent), (QStringList{"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"}));
    const QList<QAction *> entries = recent->actions();
    for (QAction *a : entries) {
        QVERIFY(!a->isEnabled());
        QVERIFY(a->icon().isNull());
    }

    // A name already listed, even from another folder, changes nothing.
    tray->addRecentFile(file(QStringLiteral("two/2.txt")));
    QCOMPARE(entryTexts(recent), (QStringList{"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"}));
    // A sixth name drops the oldest.
    tray->addRecentFile(file(QStringLiteral("two/6.txt")));
    QCOMPARE(entryTexts(recent), (QStringList{"2.txt", "3.txt", "4.txt", "5.txt", "6.txt"}));
    // A folder, even when the list is full, neither enters the list nor pushes anything out.
    tray->addRecentFile(dir.filePath(QStringLiteral("two")));
    QCOMPARE(entryTexts(recent), (QStringList{"2.txt", "3.txt", "4.txt", "5.txt", "6.txt"}));

    // A name is shown as it is, an ampersand included.
    tray->addRecentFile(file(QStringLiteral("two/R&D.txt")));
    // The name keeps its ampersand, which is not taken as a shortcut marker.
    QCOMPARE(recent->actions().last()->iconText(), QStringLiteral("R&D.txt"));
    // The same name from another folder is a duplicate, so the count stays at five.
    tray->addRecentFile(file(QStringLiteral("one/R&D.txt")));
    QCOMPARE(recent->actions().size(), 5);
}

void tst_SystemTray::recentFileOnOneLine_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    // A menu takes what follows a tab for a shortcut and cuts the entry there.
    QTest::newRow("tab") << QStringLiteral("a\tb.txt") << QStringLiteral("a\u2409b.txt");
    // Other line-breaking characters are replaced by their Unicode control pictures as well, so
    // the entry stays on one line. The line separator becomes the newline picture.
    QTest::newRow("line feed") << QStringLiteral("a\nb.txt") << QStringLiteral("a\u240Ab.txt");
    QTest::newRow("carriage return") << QStringLiteral("a\rb.txt") << QStringLiteral("a\u240Db.txt");
    QTest::newRow("line separator") << QStringLiteral("a\u2028b.txt") << QStringLiteral("a\u2424b.txt");
    QTest::newRow("plain") << QStringLiteral("报告 1.txt") << QStringLiteral("报告 1.txt");
}

void tst_SystemTray::recentFileOnOneLine()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    SystemTray *tray = makeTray();
    // The path does not exist, which is allowed because only folders are filtered out.
    tray->addRecentFile(QStringLiteral("/nowhere/") + name);
    const QList<QAction *> entries = tray->contextMenu()->actions().at(3)->menu()->actions();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first()->text(), shown);
}

// The rows are a drag that saves, an Escape that cancels, and a drag whose target folder is
// blocked by a file.
void tst_SystemTray::screenshotFlow_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("blockFolder");
    QTest::addColumn<bool>("saved");

    QTest::newRow("saved, folder made with its parents") << false << false << true;
    QTest::newRow("cancelled") << true << false << false;
    QTest::newRow("cannot be saved") << false << true << false;
}

void tst_SystemTray::screenshotFlow()
{
    QFETCH(bool, cancel);
    QFETCH(bool, blockFolder);
    QFETCH(bool, saved);

    // Two levels below a fresh folder, none of which exist yet, so saving must create the parents
    // too.
    const QString root = folder(QStringLiteral("flow")) + QStringLiteral("/deep/KELVO");
    m_prefs.setSharedFolderLocation(root);
    if (blockFolder) {
        // A file where the folder belongs: neither the folder nor the picture can be made.
        QVERIFY(QDir().mkpath(root));
        QFile block(root + QStringLiteral("/Screenshots"));
        QVERIFY(block.open(QIODevice::WriteOnly));
    }
    SystemTray *tray = makeTray();
    // A fixed clock makes the file name predictable: the time written as digits, year first and
    // second last.
    tray->setClockForTesting([]() { return QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)); });
    QSignalSpy shots(tray, &SystemTray::screenShots);
    // SelectorDriver answers the selection window when it appears. A drag from 10,20 to 59,49
    // takes both corners inclusively, giving 59 - 10 + 1 = 50 by 49 - 20 + 1 = 30 pixels.
    SelectorDriver driver(cancel ? SelectorDriver::pressEscape()
                                 : SelectorDriver::drag(QPoint(10, 20), QPoint(59, 49)));
    tray->onScreenshotTriggered();
    // The selector has run by the time onScreenshotTriggered returns, so the driver has seen
    // exactly one.
    QCOMPARE(driver.seen(), 1);

    // The shutter sounds for every picture taken, saved or not, and for no cancelled one.
    auto *sound = tray->findChild<QSoundEffect *>();
    // The sound effect exists as a child of the tray only once a picture has been taken.
    QCOMPARE(sound != nullptr, !cancel);
    if (sound) {
        QCOMPARE(sound->source(), QUrl::fromLocalFile(tray->getScreenShotSoundFile()));
        // The copied file is a sound the effect can decode.
        QTRY_COMPARE(sound->status(), QSoundEffect::Ready);
    }

    // Where the picture goes: the Screenshots folder under the stored location, named from the
    // fixed clock.
    const QString expected = root + QStringLiteral("/Screenshots/20260304050607.png");
    QCOMPARE(shots.size(), saved ? 1 : 0);
    if (!saved) {
        // In the cancelled row the Screenshots folder is never made. In the blocked row that path
        // exists only as the blocking file.
        QVERIFY(!QFileInfo(expected).exists());
        QCOMPARE(QFileInfo::exists(root + QStringLiteral("/Screenshots")), blockFolder);
        return;
    }
    QCOMPARE(shots.at(0).at(0).toString(), expected);
    const QImage image(expected, "png");
    // The size matches the inclusive drag rectangle.
    QCOMPARE(image.size(), QSize(50, 30));
}

// Taking a screenshot while paused resumes sync first. pauseSyncSlot(false) is emitted, the entry
// reads pause again and the animation runs, at whichever frame.
void tst_SystemTray::screenshotWhilePausedResumes()
{
    m_prefs.setSharedFolderLocation(folder(QStringLiteral("paused")));
    SystemTray *tray = makeTray();
    tray->setTrayState(2);
    tray->onPauseSyncTriggered();
    // The spies start after the pause, so only the resume is counted.
    QSignalSpy pause(tray, &SystemTray::pauseSyncSlot);
    QSignalSpy shots(tray, &SystemTray::screenShots);
    SelectorDriver driver(SelectorDriver::drag(QPoint(0, 0), QPoint(9, 9)));
    tray->onScreenshotTriggered();

    QCOMPARE(pause.size(), 1);
    QCOMPARE(pause.at(0).at(0).toBool(), false);
    QVERIFY(!tray->isPaused());
    QCOMPARE(pauseEntry(tray)->text(), QStringLiteral("暂停同步"));
    QTRY_VERIFY_WITH_TIMEOUT(showsIcon(tray, frame(1)) || showsIcon(tray, frame(2)) || showsIcon(tray, frame(3))
                                 || showsIcon(tray, frame(0)),
                             2000);
    QCOMPARE(shots.size(), 1);
}

// The sound is copied out of the resources into the user runtime folder when the tray is built,
// and screenshotFlow shows that the effect plays from that local file. A file already there is
// kept as it is.
void tst_SystemTray::shutterSoundFile()
{
    const QString path = UserRuntimeFolder::path() + QStringLiteral("/CameraShutter.wav");
    // Removed first so that the copy checked below comes from this tray.
    QFile::remove(path);
    QFile resource(QStringLiteral(":/resources/sounds/CameraShutter.wav"));
    QVERIFY(resource.open(QIODevice::ReadOnly));
    const QByteArray sound = resource.readAll();

    // The tray copies the sound out as it is made, before any screenshot.
    SystemTray *tray = makeTray();
    QFile copied(path);
    QVERIFY(copied.open(QIODevice::ReadOnly));
    QCOMPARE(copied.readAll(), sound);
    copied.close();
    QCOMPARE(tray->getScreenShotSoundFile(), path);

    // A file already there is used as it is.
    QVERIFY(copied.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Content that differs from the resource shows whether the tray copies the file again.
    copied.write("RIFF-of-our-own");
    copied.close();
    QCOMPARE(tray->getScreenShotSoundFile(), path);
    QVERIFY(copied.open(QIODevice::ReadOnly));
    QCOMPARE(copied.readAll(), QByteArray("RIFF-of-our-own"));
    copied.close();
    QFile::remove(path);
}

// Two screenshots fall in the same clock second, so the second one gets a numbered suffix. The
// name ending (1) is taken by a symbolic link, so it is passed over and (2) is used instead. The
// link's target must stay absent, and the first picture must be unchanged.
void tst_SystemTray::screenshotBesideOneOfTheSameSecond()
{
    const QString root = folder(QStringLiteral("same-second"));
    m_prefs.setSharedFolderLocation(root);
    SystemTray *tray = makeTray();
    tray->setClockForTesting([]() { return QDateTime(QDate(2026, 12, 16), QTime(20, 1, 2)); });
    QSignalSpy shots(tray, &SystemTray::screenShots);
    SelectorDriver driver(SelectorDriver::drag(QPoint(0, 0), QPoint(19, 9)));
    tray->onScreenshotTriggered();
    QCOMPARE(shots.size(), 1);
    const QString first = root + QStringLiteral("/Screenshots/20261216200102.png");
    QCOMPARE(shots.at(0).at(0).toString(), first);
    QFile firstFile(first);
    QVERIFY(firstFile.open(QIODevice::ReadOnly));
    const QByteArray firstBytes = firstFile.readAll();
    firstFile.close();

    // A link planted at the next free name is passed over, never written through.
    const QString outside = m_files.filePath(QStringLiteral("outside.png"));
    QFile::remove(outside);
    // The link points at a file that does not exist. QFileInfo::exists follows links, so a plain
    // existence check on that name would report it as free.
    QVERIFY(QFile::link(outside, root + QStringLiteral("/Screenshots/20261216200102(1).png")));

    // setSteps gives the same driver its next answer. The drag from 0,0 to 9,19 is 10 by 20
    // pixels.
    driver.setSteps(SelectorDriver::drag(QPoint(0, 0), QPoint(9, 19)));
    tray->onScreenshotTriggered();
    QCOMPARE(shots.size(), 2);
    const QString second = root + QStringLiteral("/Screenshots/20261216200102(2).png");
    QCOMPARE(shots.at(1).at(0).toString(), second);
    QCOMPARE(QImage(second, "png").size(), QSize(10, 20));
    QVERIFY(firstFile.open(QIODevice::ReadOnly));
    QCOMPARE(firstFile.readAll(), firstBytes);
    QVERIFY(!QFileInfo::exists(outside));
}

// The blinking hint ends on a click on the tray icon or on the hint's picture. Afterwards the icon
// shows the state in effect, done or paused.
void tst_SystemTray::hintEndsOnAClick_data()
{
    QTest::addColumn<bool>("onIcon");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<QString>("icon");

    QTest::newRow("click on the icon") << true << false << QStringLiteral(":/resources/icons/sync_done.png");
    QTest::newRow("click on the picture") << false << false << QStringLiteral(":/resources/icons/sync_done.png");
    QTest::newRow("click on the icon while paused") << true << true << QStringLiteral(":/resources/icons/pause_sync.png");
}

void tst_SystemTray::hintEndsOnAClick()
{
    QFETCH(bool, onIcon);
    QFETCH(bool, paused);
    QFETCH(QString, icon);

    SystemTray *tray = makeTray();
    tray->setTrayState(1);
    if (paused)
        tray->onPauseSyncTriggered();
    QVERIFY(embedded(tray));
    // startFlicker shows one hint window of class pointerDialog and blinks the icon by clearing
    // it.
    tray->startFlicker();
    QVERIFY(tray->isFlickering());
    const QList<QWidget *> hints = shownWindows<QWidget>("pointerDialog");
    QCOMPARE(hints.size(), 1);
    QPointer<QWidget> hint = hints.first();
    QVERIFY(QTest::qWaitForWindowExposed(hint));
    // Let the icon blink off first, so the end has something to restore.
    QTRY_VERIFY_WITH_TIMEOUT(tray->icon().isNull(), 10000);

    QSignalSpy activated(tray, &QSystemTrayIcon::activated);
    if (onIcon) {
        const QPoint centre = tray->geometry().center();
        // The click is sent through the display, so the window system routes it to whatever lies
        // under the pointer, rather than straight to a widget as QTest would.
        QCOMPARE(TrayHost::xdotool({QStringLiteral("mousemove"), QString::number(centre.x()),
                                    QString::number(centre.y()), QStringLiteral("click"), QStringLiteral("1")}),
                 0);
    } else {
        // QTest delivers the click directly to the picture label.
        QTest::mouseClick(hint->findChild<QLabel *>(QStringLiteral("label_pointer")), Qt::LeftButton);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!tray->isFlickering(), 3000);
    // The hint deletes itself when it ends, and the guard turns null.
    QTRY_VERIFY(!hint);
    // A click on the icon reaches the icon itself, past the hint's clear part.
    QCOMPARE(activated.size(), onIcon ? 1 : 0);
    QVERIFY(showsIcon(tray, icon));
    // The blink has stopped with the hint.
    QTest::qWait(900);
    QVERIFY(showsIcon(tray, icon));
}

void tst_SystemTray::hintMovesAndBlinks()
{
    SystemTray *tray = makeTray();
    tray->setTrayState(0);
    QVERIFY(embedded(tray));
    const QRect iconRect = tray->geometry();
    tray->startFlicker();
    const QList<QWidget *> hints = shownWindows<QWidget>("pointerDialog");
    QCOMPARE(hints.size(), 1);
    QPointer<QWidget> hint = hints.first();
    // 245 pixels left of the icon, or as far left as keeps the picture
    // (its right edge 280 pixels into the window) on the screen.
    const int screenRight = QGuiApplication::screenAt(iconRect.center())->availableGeometry().right();
    // Worked example: an icon whose left edge is at 1200, on a screen whose right edge is 1279,
    // gives 1200 - 245 = 955 and 1279 - 279 = 1000. The hint's x is therefore 955.
    QTRY_COMPARE(hint->x(), qMin(iconRect.left() - 245, screenRight - 279));
    // Saves the screen around the hint and icon, 8 pixels wider on each side, under the given
    // name.
    DialogScreenshot::saveScreen(hint->geometry().united(iconRect).adjusted(-8, -8, 8, 8) & QRect(0, 0, 1280, 1024),
                                 QStringLiteral("tray-pointer-hint"));
    int lowest = hint->y();
    int highest = hint->y();
    // Samples the position every 20 ms for about two seconds to catch the range of the bob.
    for (int i = 0; i < 100; ++i) {
        QTest::qWait(20);
        lowest = qMin(lowest, hint->y());
        highest = qMax(highest, hint->y());
    }
    // The picture bobs by up to 40 pixels above its resting place.
    QVERIFY2(highest <= iconRect.top() - 310 && lowest >= iconRect.top() - 350,
             qPrintable(QStringLiteral("%1..%2").arg(lowest).arg(highest)));
    // At least 20 pixels of travel shows the hint is moving, not just placed.
    QVERIFY(highest - lowest >= 20);

    // Paused while the hint blinks: the icon comes back paused, never
    // with the state behind the pause.
    tray->setTrayState(2);
    tray->onPauseSyncTriggered();
    // Waits for a blink off and then back on, so the picture checked is one that the blink
    // restored.
    QTRY_VERIFY_WITH_TIMEOUT(tray->icon().isNull(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!tray->icon().isNull(), 10000);
    QVERIFY(showsIcon(tray, QStringLiteral(":/resources/icons/pause_sync.png")));
    QTest::qWait(600);
    // Later, the icon is either blinked off or paused, never a syncing frame.
    QVERIFY(tray->icon().isNull() || showsIcon(tray, QStringLiteral(":/resources/icons/pause_sync.png")));
    tray->onStopFlicker();
    QTRY_VERIFY(!hint);
}

void tst_SystemTray::hintStaysOnScreen_data()
{
    QTest::addColumn<TrayHost::Edge>("edge");
    QTest::newRow("tray at the right") << TrayHost::Edge::Right;
    QTest::newRow("tray at the left edge") << TrayHost::Edge::Left;
}

void tst_SystemTray::hintStaysOnScreen()
{
    QFETCH(TrayHost::Edge, edge);
    // The guard puts the host back at the right edge even when a check fails and returns early, so
    // later tests find it as before.
    const auto restore = qScopeGuard([&] {
        if (edge != TrayHost::Edge::Right) {
            m_host.stop();
            QVERIFY(m_host.start());
        }
    });
    if (edge != TrayHost::Edge::Right) {
        m_host.stop();
        QVERIFY(m_host.start(edge));
    }
    SystemTray *tray = makeTray();
    tray->setTrayState(0);
    QVERIFY(embedded(tray));
    const QRect iconRect = tray->geometry();
    // The left row must really put the icon within 245 pixels of the screen's left edge, where the
    // usual placement would run off the screen.
    if (edge == TrayHost::Edge::Left)
        QVERIFY2(iconRect.left() < 245, qPrintable(QStringLiteral("icon at %1").arg(iconRect.left())));
    QScreen *screen = QGuiApplication::screenAt(iconRect.center());
    QVERIFY(screen);
    const QRect area = screen->availableGeometry();
    tray->startFlicker();
    const QList<QWidget *> hints = shownWindows<QWidget>("pointerDialog");
    QCOMPARE(hints.size(), 1);
    QPointer<QWidget> hint = hints.first();
    QVERIFY(QTest::qWaitForWindowExposed(hint));
    // Only the picture shows; through a whole bob it stays on the screen,
    // and where it had to be moved aside it leaves the icon clear.
    const QRect inWindow = hint->findChild<QLabel *>(QStringLiteral("label_pointer"))->geometry();
    for (int i = 0; i < 100; ++i) {
        const QRect picture = inWindow.translated(hint->pos());
        const QString where = QStringLiteral("picture %1,%2 %3x%4, icon %5,%6")
                                  .arg(picture.x()).arg(picture.y()).arg(picture.width()).arg(picture.height())
                                  .arg(iconRect.x()).arg(iconRect.y());
        QVERIFY2(area.contains(picture), qPrintable(where));
        if (edge == TrayHost::Edge::Left)
            QVERIFY2(!picture.intersects(iconRect), qPrintable(where));
        QTest::qWait(20);
    }
    if (edge == TrayHost::Edge::Left)
        DialogScreenshot::saveScreen(hint->geometry().united(iconRect).adjusted(-8, -8, 8, 8) & area,
                                     QStringLiteral("tray-pointer-hint-left"));
    tray->onStopFlicker();
    QTRY_VERIFY(!hint);
}

void tst_SystemTray::preferencesDialog_data()
{
    QTest::addColumn<bool>("proxyOnly");
    QTest::newRow("before the first connection") << true;
    QTest::newRow("connected") << false;
}

// Before the first connection, only the proxy page is enabled and it is the page selected.
// Otherwise every page is enabled. The dialog is a parentless, modeless window, and the tray keeps
// only one of them at a time.
void tst_SystemTray::preferencesDialog()
{
    QFETCH(bool, proxyOnly);

    SystemTray *tray = makeTray();
    tray->setProxyOnly(proxyOnly);
    tray->onPreferencesTriggered();
    QCOMPARE(shownWindows<PreferencesDialog>().size(), 1);
    QPointer<PreferencesDialog> dialog = shownWindows<PreferencesDialog>().first();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QVERIFY(!dialog->parentWidget());
    QVERIFY(!dialog->isModal());
    for (const char *page : {"general", "bandwidth", "advanced", "account"})
        QCOMPARE(dialog->findChild<QWidget *>(QLatin1String(page))->isEnabled(), !proxyOnly);
    QVERIFY(dialog->findChild<QWidget *>(QStringLiteral("proxy"))->isEnabled());
    if (proxyOnly)
        QCOMPARE(dialog->findChild<QTabWidget *>(QStringLiteral("general_2"))->currentWidget()->objectName(),
                 QStringLiteral("proxy"));

    // The open dialog is brought forward, never made twice.
    tray->onPreferencesTriggered();
    QCOMPARE(shownWindows<PreferencesDialog>(), QList<PreferencesDialog *>{dialog.data()});

    // Once it closes, the next command makes a new one.
    dialog->close();
    // The dialog deletes itself on close, which the QPointer turning null shows.
    QTRY_VERIFY(!dialog);
    tray->onPreferencesTriggered();
    QCOMPARE(shownWindows<PreferencesDialog>().size(), 1);
}

// The tray forwards the dialog's signals with the same arguments, and unlinkRequest comes out as
// exitRequested. The screenshot hot key starts at Ctrl+Alt+Q, enabled, and screenShortcutChanged
// sets both its sequence and its enabled flag.
void tst_SystemTray::preferencesRelays()
{
    SystemTray *tray = makeTray();
    tray->onPreferencesTriggered();
    QCOMPARE(shownWindows<PreferencesDialog>().size(), 1);
    PreferencesDialog *dialog = shownWindows<PreferencesDialog>().first();
    QSignalSpy exits(tray, &SystemTray::exitRequested);
    QSignalSpy locations(tray, &SystemTray::sharedLocationChange);
    QSignalSpy bandwidth(tray, &SystemTray::updateBandwidth);
    QSignalSpy lan(tray, &SystemTray::lanSyncEnabledChanged);

    emit dialog->sharedLocationChange(false, QStringLiteral("/old/KELVO"));
    emit dialog->updateBandwidth(51200, -1);
    emit dialog->lanSyncEnabledChanged(true);
    emit dialog->unlinkRequest();
    QCOMPARE(locations.size(), 1);
    QCOMPARE(locations.at(0).at(0).toBool(), false);
    QCOMPARE(locations.at(0).at(1).toString(), QStringLiteral("/old/KELVO"));
    QCOMPARE(bandwidth.size(), 1);
    QCOMPARE(bandwidth.at(0).at(0).toInt(), 51200);
    QCOMPARE(bandwidth.at(0).at(1).toInt(), -1);
    QCOMPARE(lan.size(), 1);
    QCOMPARE(lan.at(0).at(0).toBool(), true);
    QCOMPARE(exits.size(), 1);

    auto *hotKey = tray->findChild<QxtGlobalShortcut *>();
    QVERIFY(hotKey);
    QCOMPARE(hotKey->shortcut(), QKeySequence(QStringLiteral("Ctrl+Alt+Q")));
    QVERIFY(hotKey->isEnabled());
    emit dialog->screenShortcutChanged(false, QStringLiteral("Ctrl+Shift+S"));
    QCOMPARE(hotKey->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+S")));
    QVERIFY(!hotKey->isEnabled());
    // A disabled key keeps its registration.
    QVERIFY(hotKey->isRegistered());
}

// entry is the index of the context menu action: 0 opens the folder, 6 is help and 7 is the web
// site. Without a stored folder, the default folder under the home directory is opened. An http
// account address replaces the web site, but a file address does not. Help always uses the web
// host.
void tst_SystemTray::addresses_data()
{
    QTest::addColumn<int>("entry");
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("autologin");
    QTest::addColumn<QUrl>("opened");

    const QString web = QStringLiteral("http://") + ClientSettings::current().webHost();
    QTest::newRow("folder") << 0 << QStringLiteral("/data/My KELVO") << QString()
                            << QUrl::fromLocalFile(QStringLiteral("/data/My KELVO"));
    QTest::newRow("folder before one is stored") << 0 << QString() << QString()
                                                 << QUrl::fromLocalFile(QDir::homePath() + QStringLiteral("/Kelvo"));
    QTest::newRow("web site") << 7 << QString() << QString() << QUrl(web + QStringLiteral("/"));
    QTest::newRow("web site of the account") << 7 << QString() << QStringLiteral("http://127.0.0.1:9/u")
                                             << QUrl(QStringLiteral("http://127.0.0.1:9/u"));
    // An account address of any other scheme is never handed to the desktop.
    QTest::newRow("web site of the account, a file address") << 7 << QString() << QStringLiteral("file:///etc/passwd")
                                                             << QUrl(web + QStringLiteral("/"));
    QTest::newRow("help") << 6 << QString() << QStringLiteral("http://127.0.0.1:9/u")
                          << QUrl(web + QStringLiteral("/help"));
}

void tst_SystemTray::addresses()
{
    QFETCH(int, entry);
    QFETCH(QString, location);
    QFETCH(QString, autologin);
    QFETCH(QUrl, opened);

    m_prefs.setSharedFolderLocation(location);
    m_prefs.setAutologinUrl(autologin);
    SystemTray *tray = makeTray();
    tray->contextMenu()->actions().at(entry)->trigger();
    // The catcher records addresses in place of the desktop opening them, so exactly one must
    // arrive.
    QCOMPARE(m_urls.opened, QList<QUrl>{opened});
}

// A real double click on the icon, with 80 ms between the clicks, opens the stored folder.
void tst_SystemTray::doubleClickOpensTheFolder()
{
    m_prefs.setSharedFolderLocation(QStringLiteral("/data/KELVO"));
    SystemTray *tray = makeTray();
    QVERIFY(embedded(tray));
    const QPoint centre = tray->geometry().center();
    QCOMPARE(TrayHost::xdotool({QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
                                QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                                QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")}),
             0);
    QTRY_COMPARE(m_urls.opened, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/data/KELVO"))});
}

// With no file handler and an empty search path, opening the folder fails. The tray then shows a
// message box naming the folder, which MessageBoxDriver dismisses.
void tst_SystemTray::folderWithoutOpenerIsTold()
{
    // No program on the search path opens a folder, and no catcher stands in for the desktop.
    QTemporaryDir nothing;
    QVERIFY(nothing.isValid());
    const QByteArray searchPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(nothing.path()));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    // Restores the search path and the catcher even when a check fails.
    const auto restore = qScopeGuard([&] {
        qputenv("PATH", searchPath);
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_urls, "open");
    });
    const QString location = folder(QStringLiteral("unopened/Kelvo"));
    QVERIFY(QDir().mkpath(location));
    m_prefs.setSharedFolderLocation(location);
    MessageBoxDriver boxes;
    boxes.then(MessageBoxDriver::click(QStringLiteral("确定")));
    SystemTray *tray = makeTray();
    tray->contextMenu()->actions().at(0)->trigger();
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen().first().title, QStringLiteral("KELVO"));
    QVERIFY2(boxes.seen().first().text.contains(location), qPrintable(boxes.seen().first().text));
    QVERIFY(m_urls.opened.isEmpty());
}

// Saves a picture of the context menu in each state, opened above the icon with its right edge at
// the icon's right edge. Recent files and account sizes of 5 GiB and 1536 MiB fill the submenu and
// the space line.
void tst_SystemTray::menuScreenshots()
{
    SystemTray *tray = makeTray();
    QVERIFY(embedded(tray));
    for (const char *name : {"a.txt", "报告.docx"})
        tray->addRecentFile(QLatin1String("/nowhere/") + QString::fromUtf8(name));
    tray->OnAccountInfoReceived(QStringLiteral("user"), QStringLiteral("u@example.com"), QString(),
                                qlonglong(5) * 1024 * 1024 * 1024, qlonglong(1536) * 1024 * 1024);
    const struct {
        int state;
        const char *name;
    } states[] = {{0, "idle"}, {1, "sync-done"}, {2, "syncing"}, {3, "paused"}, {4, "offline"}};
    for (const auto &s : states) {
        // Paused is reached through the pause command and undone after its picture, so the states
        // that follow are set while unpaused.
        if (s.state == 3)
            tray->onPauseSyncTriggered();
        else
            tray->setTrayState(s.state);
        QMenu *menu = tray->contextMenu();
        const QRect iconRect = tray->geometry();
        menu->popup(QPoint(iconRect.right() - menu->sizeHint().width(), iconRect.top() - menu->sizeHint().height()));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        // Syncing waits longer so that an animation frame is showing when the picture is saved.
        QTest::qWait(s.state == 2 ? 600 : 100);
        DialogScreenshot::saveScreen(menu->geometry().united(iconRect).adjusted(-8, -8, 8, 8),
                                     QStringLiteral("tray-menu-") + QLatin1String(s.name));
        menu->hide();
        if (s.state == 3)
            tray->onPauseSyncTriggered();
    }
}

QTEST_MAIN(tst_SystemTray)
#include "tst_SystemTray.moc"
