#include "DialogScreenshot.h"
#include "Preferences.h"
#include "SystemTray.h"
#include "TrayHost.h"
#include "UrlCatcher.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kVersion = QStringLiteral("KELVO 0.1.1.0");

QImage picture(const QIcon &icon)
{
    return icon.pixmap(QSize(22, 22)).toImage().convertToFormat(QImage::Format_ARGB32);
}

bool showsIcon(SystemTray *tray, const QString &path)
{
    return picture(tray->icon()) == picture(QIcon(path));
}

QString frame(int n)
{
    return QStringLiteral(":/resources/icons/syn_refresh0%1.png").arg(n);
}

// The balloon the icon shows, found among the top-level windows; the
// toolkit draws it itself on X11, with the title and the message as labels.
QWidget *visibleBalloon()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows) {
        if (qstrcmp(w->metaObject()->className(), "QBalloonTip") == 0 && w->isVisible())
            return w;
    }
    return nullptr;
}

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

QAction *pauseEntry(SystemTray *tray)
{
    return tray->contextMenu()->actions().at(2);
}

QList<bool> firstThreeEnabled(SystemTray *tray)
{
    const QList<QAction *> actions = tray->contextMenu()->actions();
    return {actions.at(0)->isEnabled(), actions.at(1)->isEnabled(), actions.at(2)->isEnabled()};
}

struct Report
{
    QString path;
    bool isFolder;
    RealSyncAction action;
};

} // namespace

Q_DECLARE_METATYPE(QList<Report>)

class tst_SystemTray : public QObject
{
    Q_OBJECT

private slots:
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
    void speedLine_data();
    void speedLine();
    void batchBalloon_data();
    void batchBalloon();
    void promptRule_data();
    void promptRule();
    void recentFiles();

private:
    SystemTray *makeTray();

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

void tst_SystemTray::init()
{
    m_prefs.setDisplayPrompt(true);
    m_urls.opened.clear();
    hideBalloon();
}

void tst_SystemTray::cleanup()
{
    delete m_tray;
    hideBalloon();
}

SystemTray *tst_SystemTray::makeTray()
{
    m_tray = new SystemTray;
    m_tray->setVisible(true);
    return m_tray;
}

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

void tst_SystemTray::stateTable_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("toolTip");
    QTest::addColumn<bool>("entriesEnabled");

    const QString unchanged = QStringLiteral("KELVO");
    QTest::newRow("idle") << 0 << QStringLiteral(":/resources/icons/tray_icon.png") << unchanged << true;
    QTest::newRow("done") << 1 << QStringLiteral(":/resources/icons/sync_done.png") << unchanged << true;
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
    QCOMPARE(tray->isOnline(), entriesEnabled);
    // Pausing never overwrites the state to return to.
    QCOMPARE(tray->currentState(), state == 3 ? 0 : state);
}

void tst_SystemTray::animationContinuesItsCycle()
{
    SystemTray *tray = makeTray();
    tray->setTrayState(2);
    QVERIFY(!showsIcon(tray, frame(1)));
    QTRY_VERIFY_WITH_TIMEOUT(showsIcon(tray, frame(1)), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(showsIcon(tray, frame(2)), 2000);
    tray->setTrayState(0);
    QVERIFY(showsIcon(tray, QStringLiteral(":/resources/icons/tray_icon.png")));
    QTest::qWait(700);
    QVERIFY(showsIcon(tray, QStringLiteral(":/resources/icons/tray_icon.png")));
    // The next animation goes on from the frame where the last one stopped.
    tray->setSyncManagerState(kSyncWorking);
    QTRY_VERIFY_WITH_TIMEOUT(!showsIcon(tray, QStringLiteral(":/resources/icons/tray_icon.png")), 2000);
    QVERIFY(showsIcon(tray, frame(3)));
    QTRY_VERIFY_WITH_TIMEOUT(showsIcon(tray, frame(0)), 2000);
}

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

void tst_SystemTray::fileLine()
{
    QFETCH(int, action);
    QFETCH(QString, toolTip);

    SystemTray *tray = makeTray();
    tray->setFileSyncing(QStringLiteral("/a/b/报告 1.txt"), false, RealSyncAction(action));
    QCOMPARE(tray->toolTip(), toolTip);
}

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
    tray->setSyncManagerState(kSyncWorking);
    for (const Report &r : std::as_const(reports))
        tray->setFileSyncing(r.path, r.isFolder, r.action);
    tray->setSyncManagerState(kSyncIdle);
    QVERIFY(showsIcon(tray, QStringLiteral(":/resources/icons/sync_done.png")));
    QCOMPARE(tray->toolTip(), kVersion + QStringLiteral("\r\n所有文件都已更新！"));
    QCOMPARE(tray->currentState(), 1);
    QCOMPARE(balloonTexts(), balloon);

    // The counts went with the batch: an empty batch announces nothing.
    hideBalloon();
    tray->setSyncManagerState(kSyncWorking);
    tray->setSyncManagerState(kSyncIdle);
    QCOMPARE(balloonTexts(), QStringList());
}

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
    tray->showMessage(title, text, QSystemTrayIcon::Warning, 3000, force);
    QCOMPARE(balloonTexts(), shown ? (QStringList{title, text}) : QStringList());

    // A finished batch is never forced.
    hideBalloon();
    tray->setSyncManagerState(kSyncWorking);
    tray->setFileSyncing(QStringLiteral("/n.txt"), false, kRealServerAdd);
    tray->setSyncManagerState(kSyncIdle);
    QCOMPARE(visibleBalloon() != nullptr, prompts);
}

void tst_SystemTray::recentFiles()
{
    SystemTray *tray = makeTray();
    QMenu *recent = tray->contextMenu()->actions().at(3)->menu();
    QVERIFY(recent);
    QDir dir(m_files.path());
    QVERIFY(dir.mkpath(QStringLiteral("one/folder")));
    QVERIFY(dir.mkpath(QStringLiteral("two")));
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
    tray->addRecentFile(dir.filePath(QStringLiteral("two")));
    QCOMPARE(entryTexts(recent), (QStringList{"2.txt", "3.txt", "4.txt", "5.txt", "6.txt"}));
}

QTEST_MAIN(tst_SystemTray)
#include "tst_SystemTray.moc"
