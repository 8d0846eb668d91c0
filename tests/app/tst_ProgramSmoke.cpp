// The real program under a real X server with a tray host: its icon is
// embedded by the host, a second copy opens the folder for "/home"
// exactly and ends with 0 while the first runs on, and a link asked for as
// a user asks (the tray's screenshot, the file manager's command) ends in
// the link dialog with a link that serves the file, and SIGTERM ends it
// with 0 whatever modal windows are open.
#include "ApiTestClient.h"
#include "PipeCommand.h"
#include "Preferences.h"
#include "ServerProcess.h"
#include "TestFiles.h"
#include "TrayHost.h"
#include "UserRuntimeFolder.h"
#include "WebFetch.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(5000))
        return QString();
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// A visible window of the process that the host took in: an icon-sized
// window whose parent is not the root window; empty when there is none.
QString embeddedIcon(qint64 pid)
{
    const QStringList windows = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                                 QStringLiteral("--pid"), QString::number(pid)})
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &window : windows) {
        const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-children"), QStringLiteral("-id"), window});
        const QString root = QRegularExpression(QStringLiteral("Root window id: (0x[0-9a-f]+)")).match(info).captured(1);
        const QString parent = QRegularExpression(QStringLiteral("Parent window id: (0x[0-9a-f]+)")).match(info).captured(1);
        const QString geometry = run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window});
        const QRegularExpressionMatch size = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(geometry);
        if (!parent.isEmpty() && parent != root && size.hasMatch() && size.captured(1).toInt() <= 64
            && size.captured(2).toInt() <= 64)
            return window;
    }
    return QString();
}

bool iconEmbedded(qint64 pid)
{
    return !embeddedIcon(pid).isEmpty();
}

// Where a visible window titled so lies on the screen; a null point when none shows.
QPoint windowNamed(const QString &title)
{
    const QString window = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                            QStringLiteral("--name"), title})
                               .section(QLatin1Char('\n'), 0, 0);
    if (window.isEmpty())
        return QPoint();
    const QRegularExpressionMatch at = QRegularExpression(QStringLiteral("Position: (\\d+),(\\d+)"))
                                           .match(run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window}));
    return at.hasMatch() ? QPoint(at.captured(1).toInt(), at.captured(2).toInt()) : QPoint();
}

bool xdotool(const QString &arguments)
{
    return TrayHost::xdotool(arguments.split(QLatin1Char(' '))) == 0;
}

// The visible windows of the process titled so, its tray icon left out.
QStringList windowsTitled(qint64 pid, const QString &title)
{
    QStringList titled;
    const QStringList windows = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                                 QStringLiteral("--pid"), QString::number(pid)})
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &window : windows) {
        if (run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), window}).trimmed() != title)
            continue;
        const QString geometry = run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window});
        const QRegularExpressionMatch size = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(geometry);
        if (size.hasMatch() && size.captured(1).toInt() > 64)
            titled.append(window);
    }
    return titled;
}

} // namespace

class tst_ProgramSmoke : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void secondCopy_data();
    void secondCopy();
    void linkAskedAsAUserAsks_data();
    void linkAskedAsAUserAsks();
    void terminationEndsCleanly();
    void terminationWithModalWindows_data();
    void terminationWithModalWindows();

private:
    QProcessEnvironment environment() const;

    ServerProcess m_server;
    TrayHost m_host;
    QTemporaryDir m_dir;
    QString m_program;
    QString m_folder;
    QProcess m_first;
};

QProcessEnvironment tst_ProgramSmoke::environment() const
{
    // The desktop's opener is a stand-in that notes what it was asked to open.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), m_dir.filePath(QStringLiteral("opener")) + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    env.insert(QStringLiteral("KELVO_TEST_OPENED"), m_dir.filePath(QStringLiteral("opened")));
    env.insert(QStringLiteral("KELVO_LAN_BROADCAST"), QStringLiteral("127.255.255.255"));
    env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    return env;
}

void tst_ProgramSmoke::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_host.start());
    QVERIFY(m_server.start());
    // A copy of the program in a folder of its own, with settings beside it.
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("bin"))));
    m_program = m_dir.filePath(QStringLiteral("bin/kelvo"));
    QVERIFY(QFile::copy(QStringLiteral(KELVO_PROGRAM), m_program));
    QVERIFY(QFile::setPermissions(m_program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(TestFiles::write(m_dir.filePath(QStringLiteral("bin/kelvoserver.ini")),
                             QStringLiteral("[config]\nip=127.0.0.1\napi_port=%1\ndata_port=%2\nca_file=%3\n"
                                            "lan_port=0\nlan_broadcast=127.255.255.255\n")
                                 .arg(m_server.apiPort())
                                 .arg(m_server.dataPort())
                                 .arg(m_server.dataFolder() + QStringLiteral("/ca.pem"))
                                 .toUtf8()));
    const QString opener = m_dir.filePath(QStringLiteral("opener/xdg-open"));
    QVERIFY(TestFiles::write(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$KELVO_TEST_OPENED\"\n"));
    QVERIFY(QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_folder = QDir::homePath() + QStringLiteral("/Kelvo");
    QVERIFY(QDir().mkpath(m_folder));
    QVERIFY(Preferences().setSharedFolderLocation(m_folder));
    // A stored login, so the program goes on to syncing and opens its pipe.
    QCOMPARE(m_server.command({QStringLiteral("create-account"), QStringLiteral("smoke01"), QStringLiteral("s@example.com")},
                              nullptr, "smoke-pass\n"),
             0);
    ApiTestClient api;
    QVERIFY(api.connectTo(m_server.apiPort(), m_server.caPem()));
    const AccountTokenResponse token = api.tokenFor("smoke01", "smoke-pass", "smoke-test");
    QCOMPARE(token.error(), AccountTokenResponse::SUCCESS);
    QVERIFY(Preferences().setAccountToken(QString::fromStdString(token.token().token()),
                                          QString::fromStdString(token.token().secret())));

    m_first.setProcessEnvironment(environment());
    m_first.setProcessChannelMode(QProcess::MergedChannels);
    m_first.start(m_program, {});
    QVERIFY(m_first.waitForStarted(5000));
    QVERIFY(QTest::qWaitFor([this] { return iconEmbedded(m_first.processId()); }, 20000));
}

void tst_ProgramSmoke::cleanupTestCase()
{
    if (m_first.state() != QProcess::NotRunning) {
        m_first.terminate();
        if (!m_first.waitForFinished(10000))
            m_first.kill();
        m_first.waitForFinished(5000);
    }
}

void tst_ProgramSmoke::secondCopy_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("opens");
    QTest::newRow("/home") << QStringList{"/home"} << true;
    QTest::newRow("after another argument") << QStringList{"-x", "/home"} << true;
    QTest::newRow("capitals") << QStringList{"/HOME"} << false;
    QTest::newRow("dash") << QStringList{"-home"} << false;
    QTest::newRow("no argument") << QStringList{} << false;
}

void tst_ProgramSmoke::secondCopy()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, opens);
    QFile::remove(m_dir.filePath(QStringLiteral("opened")));
    QProcess second;
    second.setProcessEnvironment(environment());
    second.start(m_program, arguments);
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    if (opens) {
        QVERIFY(QTest::qWaitFor([this] { return QFile::exists(m_dir.filePath(QStringLiteral("opened"))); }, 5000));
        QCOMPARE(QString::fromUtf8(TestFiles::read(m_dir.filePath(QStringLiteral("opened")))).trimmed(),
                 QUrl::fromLocalFile(m_folder + QLatin1Char('/')).toString());
    } else {
        QTest::qWait(500);
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("opened"))));
    }
    QCOMPARE(m_first.state(), QProcess::Running);
    QVERIFY(iconEmbedded(m_first.processId()));
}

void tst_ProgramSmoke::linkAskedAsAUserAsks_data()
{
    QTest::addColumn<bool>("screenshot");
    QTest::newRow("screenshot from the tray's menu") << true;
    QTest::newRow("file manager's command for a file outside") << false;
}

void tst_ProgramSmoke::linkAskedAsAUserAsks()
{
    QFETCH(bool, screenshot);
    const QString pipe = UserRuntimeFolder::location() + QStringLiteral("/KelvoPipe");
    // The pipe opens with the login, which the screenshot entry waits for too.
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(pipe); }, 15000));
    QString file;
    if (screenshot) {
        const QString icon = embeddedIcon(m_first.processId());
        QVERIFY(!icon.isEmpty());
        QVERIFY(xdotool(QStringLiteral("mousemove --window %1 5 5 click 3").arg(icon)));
        QTest::qWait(800);
        // The second entry of the menu, then a drag across the screen.
        QVERIFY(xdotool(QStringLiteral("key Down Down Return")));
        QTest::qWait(1500);
        QVERIFY(xdotool(QStringLiteral("mousemove 100 100 mousedown 1 mousemove 300 240 mouseup 1")));
        const QString shots = m_folder + QStringLiteral("/Screenshots");
        QVERIFY(QTest::qWaitFor([&] { return !QDir(shots).entryList(QDir::Files).isEmpty(); }, 10000));
        file = shots + QLatin1Char('/') + QDir(shots).entryList(QDir::Files).constFirst();
    } else {
        file = m_dir.filePath(QStringLiteral("outside/报告.txt"));
        QByteArray bytes;
        for (int i = 0; i < 40000; ++i)
            bytes.append(char(i % 251));
        QVERIFY(TestFiles::write(file, bytes));
        QVERIFY(!PipeCommand::exchange(pipe, PipeCommand::frame({file})).isEmpty());
    }
    // The dialog shows the link; a click on it copies it, as it tells the user.
    QPoint dialog;
    QVERIFY(QTest::qWaitFor([&] { return !(dialog = windowNamed(QStringLiteral("KELVO 文件分享"))).isNull(); }, 10000));
    QApplication::clipboard()->clear();
    QVERIFY(xdotool(QStringLiteral("mousemove %1 %2 click 1").arg(dialog.x() + 220).arg(dialog.y() + 102)));
    QString link;
    QVERIFY(QTest::qWaitFor([&] { return (link = QApplication::clipboard()->text()).startsWith(QLatin1String("http")); }, 5000));
    const WebFetch::Reply reply = WebFetch::waitForContent(QUrl(link), 20000);
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.body == TestFiles::read(file));
    QVERIFY(xdotool(QStringLiteral("key Escape")));
    QVERIFY(QTest::qWaitFor([&] { return windowNamed(QStringLiteral("KELVO 文件分享")).isNull(); }, 5000));
    QCOMPARE(m_first.state(), QProcess::Running);
}

void tst_ProgramSmoke::terminationEndsCleanly()
{
    // A request the wire library complains about on its own channel.
    const QString pipe = UserRuntimeFolder::location() + QStringLiteral("/KelvoPipe");
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(pipe); }, 15000));
    QLocalSocket socket;
    socket.connectToServer(pipe);
    QVERIFY(socket.waitForConnected(2000));
    socket.write(QByteArray("\x02\x00\x00\x00\x08\x03", 6));
    QVERIFY(socket.waitForDisconnected(5000));

    m_first.terminate();
    QVERIFY(m_first.waitForFinished(15000));
    QCOMPARE(m_first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_first.exitCode(), 0);
    // The client writes nothing: no diagnostic line of its own or of its libraries.
    QCOMPARE(QString::fromLocal8Bit(m_first.readAll()), QString());
}

void tst_ProgramSmoke::terminationWithModalWindows_data()
{
    QTest::addColumn<bool>("folderMissing");
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("shownCount");
    // Which window the toolkit would ask to close first changes from run to
    // run, so a message box over a dialog is tried more than once.
    QTest::addColumn<int>("tries");

    const QString wizard = QStringLiteral("KELVO");
    const QString missing = QStringLiteral("Kelvo文件夹缺失");
    QTest::newRow("wizard") << false << wizard << QStringList{} << wizard << 1 << 1;
    // A new account's page filled in without the terms agreed to: the
    // wizard asks about them in a box of two buttons.
    QTest::newRow("wizard and its question")
        << false << wizard
        << QStringList{"key Return", "key a b c d e f", "key Tab", "key a at b period c d", "key Tab",
                       "key s e c r e t 1 2", "key Tab", "key s e c r e t 1 2", "key Return"}
        << wizard << 2 << 3;
    QTest::newRow("missing folder") << true << missing << QStringList{} << missing << 1 << 1;
    QTest::newRow("missing folder and its question")
        << true << missing << QStringList{"key Tab", "key space"} << QStringLiteral("Kelvo") << 1 << 3;
}

void tst_ProgramSmoke::terminationWithModalWindows()
{
    QFETCH(bool, folderMissing);
    QFETCH(QString, dialog);
    QFETCH(QStringList, steps);
    QFETCH(QString, shown);
    QFETCH(int, shownCount);
    QFETCH(int, tries);
    constexpr int kEndWaitMs = 3000;
    QCOMPARE(m_first.state(), QProcess::NotRunning);

    for (int attempt = 0; attempt < tries; ++attempt) {
        // No login stored: the wizard; a stored folder that is gone: its dialog.
        QVERIFY(Preferences().setAccountToken(QString(), QString()));
        QVERIFY(Preferences().setSharedFolderLocation(folderMissing ? m_dir.filePath(QStringLiteral("gone")) : m_folder));
        QProcess program;
        program.setProcessEnvironment(environment());
        program.start(m_program, {});
        QVERIFY(program.waitForStarted(5000));
        const auto ended = qScopeGuard([&program] {
            if (program.state() != QProcess::NotRunning) {
                program.kill();
                program.waitForFinished(5000);
            }
        });
        QStringList windows;
        QVERIFY(QTest::qWaitFor([&] { return (windows = windowsTitled(program.processId(), dialog)).size() == 1; }, 20000));
        QVERIFY(xdotool(QStringLiteral("windowfocus --sync %1").arg(windows.constFirst())));
        for (const QString &step : std::as_const(steps)) {
            QVERIFY(xdotool(step));
            QTest::qWait(150);
        }
        QVERIFY(QTest::qWaitFor([&] { return windowsTitled(program.processId(), shown).size() == shownCount; }, 10000));

        program.terminate();
        QVERIFY2(program.waitForFinished(kEndWaitMs), qPrintable(QStringLiteral("attempt %1").arg(attempt + 1)));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }
}

QTEST_MAIN(tst_ProgramSmoke)
#include "tst_ProgramSmoke.moc"
