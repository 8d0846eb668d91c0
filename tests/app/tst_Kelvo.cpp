// The controller in process against the real service: the road from the
// first connection to syncing for each version answer, the wizard, a
// refused login, a missing folder, pause across a reconnection, the file
// manager's commands and refresh, the proxy and the exit. Each case runs
// in a child process of its own, since the connection, the database and
// the engine live for the whole process.
#include "ApiTestClient.h"
#include "AreaSelector.h"
#include "CertificateAuthority.h"
#include "ChildScenario.h"
#include "ClientSettings.h"
#include "ConfigurationDialog.h"
#include "DataAccess.h"
#include "FilesAccess.h"
#include "FolderMissingDialog.h"
#include "IPCServer.h"
#include "Kelvo.h"
#include "KelvoApplication.h"
#include "KelvoClient.h"
#include "LanSyncer.h"
#include "MessageBoxDriver.h"
#include "SelectorDriver.h"
#include "NativeSettings.h"
#include "PipeCommand.h"
#include "Preferences.h"
#include "ProcessSockets.h"
#include "ServerProcess.h"
#include "ShellChangeNotify.h"
#include "ShellFolder.h"
#include "SyncManager.h"
#include "SyncPaths.h"
#include "SystemTray.h"
#include "TestFiles.h"
#include "UrlCatcher.h"
#include "WebFetch.h"
#include "autoupdateReminderDialog.h"
#include "publicUrlDialog.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QNetworkProxy>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <sys/stat.h>

#include <functional>

namespace {

// The child leaves its event loop with exit code 3 after this long, well inside the 60000 ms that
// runCase allows the child process, so a road that never settles still writes its closing reports.
constexpr int kChildDeadlineMs = 30000;
// Interval of the modal poller, and the slice of events that waitUntil runs on each round.
constexpr int kPollMs = 50;
// The shared account is created with this name and password in initTestCase and in
// throughSocks5Proxy; the password reaches the service's create-account command on standard input,
// followed by a newline.
const QString kAccount = QStringLiteral("dora001");
const QByteArray kPassword = "secret-9";

QString env(const char *name)
{
    return qEnvironmentVariable(name);
}

// Polls until the condition holds, running the event loop meanwhile.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 15000)
{
    // The condition is checked before any wait, so a condition that already holds returns true at
    // once. Otherwise each round runs pending events for up to kPollMs and then waits 10 ms more,
    // which keeps the timers and signals of the code under test firing while the caller blocks.
    // The result is false once more than timeoutMs have passed.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, kPollMs);
        QTest::qWait(10);
    }
    return true;
}

// The key is read through NativeSettings under HKEY_CLASSES_ROOT at ShellFolder::classKeyPath, and
// the folder counts as registered only when an InfoTip value is present. The startRoad rows expect
// true after an ordinary start and false after the wizard.
bool shellFolderRegistered()
{
    return NativeSettings(QStringLiteral("HKEY_CLASSES_ROOT\\") + QString::fromLatin1(ShellFolder::classKeyPath()))
        .contains(QStringLiteral("InfoTip"));
}

// One framed command goes to the controller's IPC socket, whose path IPCServer derives from
// Kelvo::kPipeName, and the raw reply comes back; the commands case reports that reply in hex.
QByteArray pipeExchange(const QByteArray &frame)
{
    return PipeCommand::exchange(IPCServer::socketPath(QString::fromLatin1(Kelvo::kPipeName)), frame);
}

// Frames a file manager menu command over the given paths; the default action, GetLink, asks for a
// public link.
QByteArray linkCommand(const QStringList &paths, IPCMenuCmdReq::Action action = IPCMenuCmdReq::GetLink)
{
    return PipeCommand::frame(paths, action);
}

// The links that the open link dialogs show.
QStringList shownLinks()
{
    // Only visible publicUrlDialog windows count, so a closed dialog that still exists is left
    // out. Each contributes the text of its sharedUrlEdit field, in the order Qt lists top-level
    // widgets.
    QStringList links;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *dialog = qobject_cast<publicUrlDialog *>(window);
        if (dialog && dialog->isVisible())
            links << dialog->findChild<QLineEdit *>(QStringLiteral("sharedUrlEdit"))->text();
    }
    return links;
}

// What a link serves once the engine has had time to upload its file.
QString servedBy(const QString &link, const QByteArray &bytes)
{
    // The answer is one of four phrases, so a failed comparison shows the reason: no link at all,
    // an HTTP status other than 200, or a 200 whose body differs from the expected bytes.
    // waitForContent gets 15 s, which gives the engine time to upload the file after the link was
    // issued.
    if (link.isEmpty())
        return QStringLiteral("no link");
    const WebFetch::Reply reply = WebFetch::waitForContent(QUrl(link), 15000);
    if (reply.status != 200)
        return QStringLiteral("status %1").arg(reply.status);
    return reply.body == bytes ? QStringLiteral("the file's bytes") : QStringLiteral("other bytes");
}

// Names of the files and folders directly in the folder, sorted by name and without . and ..; the
// link rows compare them joined with commas, for example note(1).txt,note.txt.
QStringList folderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// A SOCKS5 proxy on loopback that relays only to loopback and remembers
// every destination it was asked for.
class Socks5Relay : public QObject
{
public:
    // Each pending connection is handed to serve as it arrives. Listening on port 0 lets the
    // system choose a free loopback port, which port() then gives to the client's proxy settings.
    // The result is false when listening fails.
    bool start()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection())
                serve(client);
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }
    // Every destination a client asked for, in order and as host:port, refused ones included; the
    // socks case reports them joined with commas.
    QStringList targets;

private:
    void serve(QTcpSocket *client)
    {
        // The stage is kept on the heap because the lambdas below outlive this call, and it is
        // freed when the client socket is destroyed. Stage 0 waits for the greeting, stage 1 for
        // the connect request, and stage 2 means the connection is being relayed.
        auto *stage = new int(0);
        connect(client, &QObject::destroyed, [stage] { delete stage; });
        // A client that hangs up is deleted later, which also deletes the upstream socket parented
        // to it and, through the destroyed handler, its stage.
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QTcpSocket::readyRead, this, [this, client, stage] {
            // The greeting is two bytes, followed by as many method bytes as the second byte says;
            // a second byte of 1 means three bytes in all. Nothing is read until every byte has
            // arrived, so a greeting split across packets is taken whole on a later readyRead.
            if (*stage == 0 && client->bytesAvailable() >= 2) {
                const QByteArray head = client->peek(2);
                if (client->bytesAvailable() < 2 + quint8(head.at(1)))
                    return;
                client->read(2 + quint8(head.at(1)));
                // The two-byte reply chooses no authentication, which matches the
                // setProxyAuth(false, ...) call in runChild.
                client->write(QByteArray("\x05\x00", 2));
                *stage = 1;
            }
            // Stage 1 can run in the same call when the request came together with the greeting.
            // Five bytes are enough to know the request's length: the fourth byte gives the
            // address kind, and for a name the fifth gives its length.
            if (*stage == 1 && client->bytesAvailable() >= 5) {
                const QByteArray head = client->peek(5);
                const char kind = head.at(3);
                // Kind 1 is a 4-byte IPv4 address, kind 4 a 16-byte IPv6 one, and any other kind
                // is read as a name: one length byte, then the name. Example: kelvo-service.test
                // has 18 characters, so addressLength is 19, the request is 4 + 19 + 2 = 25 bytes,
                // and the port sits in bytes 23 and 24.
                const int addressLength = kind == 1 ? 4 : kind == 4 ? 16 : 1 + quint8(head.at(4));
                if (client->bytesAvailable() < 4 + addressLength + 2)
                    return;
                const QByteArray request = client->read(4 + addressLength + 2);
                QString host;
                // Only IPv4 addresses and names produce a host. For kind 4 the host stays empty,
                // the address built from it is null and not loopback, and the request is refused
                // below.
                if (kind == 1)
                    host = QHostAddress(qFromBigEndian<quint32>(request.constData() + 4)).toString();
                else if (kind == 3)
                    host = QString::fromLatin1(request.mid(5, addressLength - 1));
                // The port follows the address, in network byte order.
                const quint16 port = qFromBigEndian<quint16>(request.constData() + 4 + addressLength);
                targets << QStringLiteral("%1:%2").arg(host).arg(port);
                // The service's name stands for this machine; nothing else is reached.
                const QHostAddress address(host == env("KELVO_TEST_HOST") ? QStringLiteral("127.0.0.1") : host);
                // Any target off loopback, including an empty or unknown host, gets a ten-byte
                // failure reply and the connection is closed, so the relay reaches nothing beyond
                // this machine.
                if (!address.isLoopback()) {
                    client->write(QByteArray("\x05\x02\x00\x01\0\0\0\0\0\0", 10));
                    client->disconnectFromHost();
                    return;
                }
                // The upstream socket is a child of the client, so deleting the client ends it
                // too. NoProxy keeps this socket off any application-wide proxy.
                auto *upstream = new QTcpSocket(client);
                upstream->setProxy(QNetworkProxy::NoProxy);
                // The success reply is written only once the upstream connection stands.
                connect(upstream, &QTcpSocket::connected, client, [client] {
                    client->write(QByteArray("\x05\x00\x00\x01\x7f\0\0\x01\0\0", 10));
                });
                // From here bytes pass unchanged in both directions. An upstream hang-up closes
                // the client, whose disconnected signal then deletes both sockets.
                connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
                connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
                connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] { upstream->write(client->readAll()); });
                upstream->connectToHost(address, port);
                *stage = 2;
            }
        });
    }

    QTcpServer m_server;
};

// The child: one Kelvo against the service named in the environment.
int runChild(const QString &scenario, int argc, char **argv)
{
    // Everything built below lives on this stack for the whole event loop, and the timer lambdas
    // capture it by reference; they run only inside app.exec(), before this function returns.
    KelvoApplication app(argc, argv);
    const QString ini = QDir::homePath() + QStringLiteral("/kelvoserver.ini");
    // KELVO_TEST_HOST is set only by the proxy test, so the client names the service by a host
    // only the relay resolves; every other case uses 127.0.0.1.
    const QString host = env("KELVO_TEST_HOST").isEmpty() ? QStringLiteral("127.0.0.1") : env("KELVO_TEST_HOST");
    // The client reads the service's address, ports and CA from this file in the child's private
    // home. QString::arg with four strings fills %1 to %4 in order: %1 is the API port, %2 the
    // data port, %3 the CA path and %4 the host.
    TestFiles::write(ini, QStringLiteral("[config]\nip=%4\napi_port=%1\ndata_port=%2\nca_file=%3\n"
                                         "lan_port=0\nlan_broadcast=127.255.255.255\n")
                              .arg(env("KELVO_TEST_API_PORT"), env("KELVO_TEST_DATA_PORT"), env("KELVO_TEST_CA"), host)
                              .toUtf8());
    ClientSettings::setCurrent(ClientSettings::fromFile(ini));

    // Preferences are written before Kelvo is built, so its start reads them. The two wizard cases
    // store neither token nor folder, which sends the road into the wizard. missing-folder stores
    // a folder that was never created.
    Preferences prefs;
    const QString root = QDir::homePath() + QStringLiteral("/Kelvo");
    if (scenario != QLatin1String("wizard-cancel") && scenario != QLatin1String("wizard-complete"))
        prefs.setAccountToken(env("KELVO_TEST_TOKEN"), env("KELVO_TEST_SECRET"));
    if (scenario == QLatin1String("missing-folder"))
        prefs.setSharedFolderLocation(QDir::homePath() + QStringLiteral("/gone/Kelvo"));
    else if (scenario != QLatin1String("wizard-cancel") && scenario != QLatin1String("wizard-complete")) {
        QDir().mkpath(root);
        prefs.setSharedFolderLocation(root);
    }

    // The relay must exist before Kelvo so that its port can be stored. It is started only for the
    // socks case; in any other case the relay is never started, and its targets stay empty.
    Socks5Relay relay;
    if (scenario == QLatin1String("socks")) {
        relay.start();
        prefs.setProxySetting(2);
        prefs.setProxyType(0);
        prefs.setProxyServer(QStringLiteral("127.0.0.1"), QString::number(relay.port()));
        prefs.setProxyAuth(false, QString(), QString());
    }
    // A low upload limit keeps the one-megabyte upload in pause-transfer busy long enough for it
    // to be paused mid-transfer.
    if (scenario == QLatin1String("pause-transfer"))
        prefs.setUploadLimit(1, 64);

    // File URLs the client opens are caught and recorded here instead of going to the desktop;
    // they are reported as local paths after the loop ends.
    UrlCatcher urls({QStringLiteral("file")});
    MessageBoxDriver boxes;
    // Each message box in this case stays open for 1.5 s. At that moment the child reports whether
    // the box is still visible and whether the relaunched copy has already written its report
    // file, which the test expects not to have happened yet.
    if (scenario == QLatin1String("link-login-gone")) {
        // The user reads the box for a while, then closes it.
        boxes.then([](QMessageBox *box) {
            QTimer::singleShot(1500, box, [box] {
                ChildScenario::report(QStringLiteral("boxAfterWait"), box->isVisible());
                ChildScenario::report(QStringLiteral("newCopyBeforeClosing"), QFile::exists(env("KELVO_TEST_NEW_COPY")));
                box->close();
            });
        });
    }
    Kelvo kelvo;
    KelvoClient *client = KelvoClient::instance();
    // State that the poller fills in and the closing reports read: the class name of each modal
    // seen, whether the client was logged in while any modal was up, and the tray state when the
    // missing-folder dialog appeared, or -1 if it never did.
    QStringList modals;
    bool loggedInWhenModal = false;
    int trayWhenMissing = -1;

    // Whatever modal dialog the road opens is recorded and answered as the case asks.
    QTimer poller;
    poller.setInterval(kPollMs);
    // Every 50 ms the active modal, if there is one, is named and answered. In wizard-complete the
    // wizard is accepted after a folder and the token are written through fresh Preferences; in
    // other cases it is closed. The missing-folder dialog is left through OnExit after the tray
    // state is taken. Any other modal, such as the update reminder, is closed.
    QObject::connect(&poller, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        // Boxes and the screenshot's selector have drivers of their own.
        if (!modal || qobject_cast<QMessageBox *>(modal) || qobject_cast<AreaSelector *>(modal))
            return;
        modals << QString::fromLatin1(modal->metaObject()->className());
        loggedInWhenModal = loggedInWhenModal || client->isLoggedIn();
        if (auto *wizard = qobject_cast<ConfigurationDialog *>(modal)) {
            if (scenario == QLatin1String("wizard-complete")) {
                QDir().mkpath(root);
                Preferences().setSharedFolderLocation(root);
                Preferences().setAccountToken(env("KELVO_TEST_TOKEN"), env("KELVO_TEST_SECRET"));
                wizard->accept();
            } else {
                wizard->close();
            }
        } else if (auto *missing = qobject_cast<FolderMissingDialog *>(modal)) {
            trayWhenMissing = kelvo.tray()->currentState();
            missing->OnExit();
        } else {
            modal->close();
        }
    });
    poller.start();
    // Start is queued rather than called, so it runs inside app.exec() with the poller already
    // answering the modals it opens.
    QTimer::singleShot(0, &kelvo, &Kelvo::start);

    // What the case does once the road has settled.
    QTimer::singleShot(0, [&] {
        // Settled means logged in, with the engine started exactly when Kelvo is not paused. If
        // that does not hold within 8 s, the case-specific steps are skipped and only the common
        // reports are sent, so roads that never log in still finish and exit.
        const bool settled = waitUntil([&] {
            return client->isLoggedIn() && kelvo.syncManager()->isStarted() == !kelvo.isPaused();
        }, 8000);
        ChildScenario::report(QStringLiteral("loggedIn"), settled && client->isLoggedIn());
        // The pause must survive a dropped and restored connection. After pausing, the connection
        // is cut; the child waits up to 5 s for the logout and up to 15 s for the new login, then
        // 500 ms more so that any restart of the engine after the reconnection has had time to
        // happen.
        if (scenario == QLatin1String("pause-reconnect") && settled) {
            kelvo.tray()->onPauseSyncTriggered();
            ChildScenario::report(QStringLiteral("pausedStopped"), !kelvo.syncManager()->isStarted());
            client->disconnectFromServer();
            waitUntil([&] { return !client->isLoggedIn(); }, 5000);
            const bool again = waitUntil([&] { return client->isLoggedIn(); }, 15000);
            QTest::qWait(500);
            ChildScenario::report(QStringLiteral("loggedInAgain"), again);
            ChildScenario::report(QStringLiteral("syncStarted"), kelvo.syncManager()->isStarted());
            ChildScenario::report(QStringLiteral("trayPaused"), kelvo.tray()->isPaused());
        }
        if (scenario == QLatin1String("commands") && settled) {
            // A file outside the folder whose name is taken inside it.
            TestFiles::write(root + QStringLiteral("/note.txt"), "inside");
            const QString outside = QDir::homePath() + QStringLiteral("/elsewhere/note.txt");
            TestFiles::write(outside, "outside");
            // The spy exists before the command is sent, so a fast answer is not missed. Each
            // emission carries the TreeItem first and the link text second.
            QSignalSpy links(client, &KelvoClient::generatePublicUrlReceived);
            // One GetLink command names two paths, the outside file first. The rows expect the
            // link for /note(1).txt, the outside file copied into the folder under a free name
            // because note.txt is taken, the copy holding outside's bytes, and the outside file
            // still present.
            const QByteArray answer = pipeExchange(linkCommand({outside, root + QStringLiteral("/note.txt")}));
            ChildScenario::report(QStringLiteral("answer"), QString::fromLatin1(answer.toHex(' ')));
            waitUntil([&] { return !links.isEmpty(); }, 5000);
            ChildScenario::report(QStringLiteral("linkFor"),
                                  links.isEmpty() ? QString() : links.at(0).at(0).value<TreeItem>().path());
            // The service echoes the path even when it refuses: only the link itself tells.
            const QString link = links.isEmpty() ? QString() : links.at(0).at(1).toString();
            // linkShown holds only when exactly one dialog is visible and it shows the very link
            // the signal carried.
            waitUntil([&] { return !shownLinks().isEmpty(); }, 5000);
            ChildScenario::report(QStringLiteral("linkShown"), !link.isEmpty() && shownLinks() == QStringList{link});
            ChildScenario::report(QStringLiteral("linkServes"), servedBy(link, "outside"));
            ChildScenario::report(QStringLiteral("copy"), QString::fromUtf8(TestFiles::read(root + QStringLiteral("/note(1).txt"))));
            ChildScenario::report(QStringLiteral("outsideKept"), QFile::exists(outside));
            // Files other cases left on the shared account may still be arriving;
            // only a folder at rest shows what the two commands change.
            QStringList before = folderEntries(root);
            // The folder is at rest once its entries have stayed the same and the engine has been
            // idle for 3 s in a row. Any change makes the current entries the new baseline and
            // restarts the clock, and the wait gives up after 30 s.
            QElapsedTimer resting;
            resting.start();
            waitUntil([&] {
                const QStringList now = folderEntries(root);
                if (now != before || !kelvo.syncManager()->isIdle()) {
                    before = now;
                    resting.restart();
                }
                return resting.elapsed() >= 3000;
            }, 30000);
            ShellChangeJournal::clear();
            // ShareFile and Refresh on a file already inside the folder must neither ask for a
            // link within 1.5 s nor change the entries at rest. The spy is created after both
            // exchanges, so it counts only emissions that follow them.
            pipeExchange(linkCommand({root + QStringLiteral("/note.txt")}, IPCMenuCmdReq::ShareFile));
            pipeExchange(linkCommand({root + QStringLiteral("/note.txt")}, IPCMenuCmdReq::Refresh));
            QSignalSpy more(client, &KelvoClient::generatePublicUrlReceived);
            ChildScenario::report(QStringLiteral("shareOrRefreshAsked"), more.wait(1500));
            ChildScenario::report(QStringLiteral("shareOrRefreshChanged"), folderEntries(root) != before);
            // A FIFO outside has no content to copy; waiting for a writer would stop the client for good.
            const QString fifo = QDir::homePath() + QStringLiteral("/elsewhere/queue");
            ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
            // A file requested after the FIFO shows whether commands are still served. The wait
            // ends at two link answers or after 5 s, and the rows expect the last answer to be for
            // /later.txt and no copy of the queue in the folder.
            QSignalSpy afterFifo(client, &KelvoClient::generatePublicUrlReceived);
            pipeExchange(linkCommand({fifo}));
            const QString later = QDir::homePath() + QStringLiteral("/elsewhere/later.txt");
            TestFiles::write(later, "later");
            pipeExchange(linkCommand({later}));
            waitUntil([&] { return afterFifo.size() >= 2; }, 5000);
            ChildScenario::report(QStringLiteral("linkAfterFifo"),
                                  afterFifo.isEmpty() ? QString() : afterFifo.last().at(0).value<TreeItem>().path());
            ChildScenario::report(QStringLiteral("fifoCopied"), QFileInfo::exists(root + QStringLiteral("/queue")));
        }
        if (scenario == QLatin1String("link") && settled) {
            // A file of that name is in the folder already, with other bytes.
            TestFiles::write(root + QStringLiteral("/note.txt"), "inside");
            const QString source = env("KELVO_TEST_LINK_SOURCE");
            QString shot;
            if (source == QLatin1String("screenshot")) {
                // The driver drags a rectangle on the area selector. The tray's clock is fixed, so
                // the screenshot's name does not depend on when the test runs, and the saved
                // shot's path is caught from screenShots so that its bytes can be read back.
                SelectorDriver selector(SelectorDriver::drag(QPoint(10, 20), QPoint(59, 49)));
                kelvo.tray()->setClockForTesting([] { return QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)); });
                QObject::connect(kelvo.tray(), &SystemTray::screenShots, [&shot](const QString &path) { shot = path; });
                kelvo.tray()->onScreenshotTriggered();
            } else {
                // Any other source is a path below home, written and then requested through the
                // pipe; with /Kelvo/sub/note.txt the file is already inside the shared folder.
                TestFiles::write(QDir::homePath() + source, "the linked file");
                pipeExchange(linkCommand({QDir::homePath() + source}));
            }
            waitUntil([&] { return !shownLinks().isEmpty(); }, 10000);
            const QStringList shown = shownLinks();
            ChildScenario::report(QStringLiteral("dialogs"), QString::number(shown.size()));
            // The bytes the link must serve: the screenshot's when one was caught, otherwise the
            // source file's.
            const QByteArray bytes = shot.isEmpty() ? TestFiles::read(QDir::homePath() + source) : TestFiles::read(shot);
            ChildScenario::report(QStringLiteral("served"), servedBy(shown.value(0), bytes));
            ChildScenario::report(QStringLiteral("entries"), folderEntries(root).join(QLatin1Char(',')));
            ChildScenario::report(QStringLiteral("insideKept"), TestFiles::read(root + QStringLiteral("/note.txt")) == "inside");
            // Every box the driver saw is counted here, and the rows expect none.
            ChildScenario::report(QStringLiteral("errorBoxes"), QString::number(boxes.seen().size()));
        }
        if (scenario == QLatin1String("link-login-gone") && settled) {
            // The operator takes this computer's login away while it runs.
            const int revoked = QProcess::execute(QStringLiteral(KELVO_SERVER_BINARY),
                                                  {QStringLiteral("--data"), env("KELVO_TEST_SERVER_DATA"),
                                                   QStringLiteral("revoke-token"), env("KELVO_TEST_ACCOUNT")});
            ChildScenario::report(QStringLiteral("loginTaken"), revoked == 0);
            TestFiles::write(QDir::homePath() + QStringLiteral("/elsewhere/note.txt"), "note");
            pipeExchange(linkCommand({QDir::homePath() + QStringLiteral("/elsewhere/note.txt")}));
            // The refused login ends this run with a new copy, once the box is closed.
            waitUntil([&] { return !boxes.seen().isEmpty() && !QApplication::activeModalWidget(); }, 10000);
            waitUntil([&] { return QFile::exists(env("KELVO_TEST_NEW_COPY")); }, 5000);
        }
        if (scenario == QLatin1String("socks")) {
            // Sent whether or not the road settled, since the relay records destinations from the
            // first connection on.
            ChildScenario::report(QStringLiteral("targets"), relay.targets.join(QLatin1Char(',')));
        }
        if (scenario == QLatin1String("pause-transfer") && settled) {
            // A slow upload of a few seconds, paused while it runs.
            TestFiles::write(root + QStringLiteral("/big.bin"), QByteArray(1024 * 1024, 'x'));
            // Once the worker is busy, a pause must leave it idle and the engine stopped by the
            // time the call returns; the second trigger resumes, and the engine must be started
            // again.
            const bool running = waitUntil([&] { return kelvo.syncManager()->worker()->isBusy(); }, 15000);
            ChildScenario::report(QStringLiteral("transferRunning"), running);
            kelvo.tray()->onPauseSyncTriggered();
            ChildScenario::report(QStringLiteral("workerBusyAfterPause"), kelvo.syncManager()->worker()->isBusy());
            ChildScenario::report(QStringLiteral("stoppedAfterPause"), !kelvo.syncManager()->isStarted());
            kelvo.tray()->onPauseSyncTriggered();
            ChildScenario::report(QStringLiteral("startedAfterResume"), kelvo.syncManager()->isStarted());
        }
        if (scenario == QLatin1String("folder-removed") && settled) {
            TestFiles::write(root + QStringLiteral("/kept.txt"), "kept");
            // The root's rows must be in the database and the engine idle before the folder is
            // removed, so the folder goes away while it counts as synchronised. The poller then
            // meets FolderMissingDialog, records the tray state and leaves through OnExit.
            waitUntil([&] { return kelvo.syncManager()->isIdle()
                                   && !FilesAccess().getFolderTreeItems(QStringLiteral("/")).isEmpty(); }, 15000);
            QDir(root).removeRecursively();
            ChildScenario::report(QStringLiteral("askedWhileRunning"), waitUntil([&] {
                return modals.contains(QStringLiteral("FolderMissingDialog"));
            }, 15000));
        }
        if (scenario == QLatin1String("recent-files") && settled) {
            // Names the engine refuses to sync, beside one it syncs.
            QMenu *recent = kelvo.tray()->contextMenu()->actions().at(3)->menu();
            const auto listed = [recent] {
                QStringList names;
                const QList<QAction *> entries = recent->actions();
                for (const QAction *entry : entries)
                    names << entry->text();
                return names;
            };
            // Two names with a control character and one plain name, all with the same content.
            for (const char *name : {"tab\tname.txt", "line\nbreak.txt", "ok.txt"})
                TestFiles::write(root + QLatin1Char('/') + QLatin1String(name), "content");
            // Waiting for ok.txt and then for an idle engine gives the refused names the same
            // chance to be listed.
            waitUntil([&] { return listed().contains(QStringLiteral("ok.txt")); }, 15000);
            waitUntil([&] { return kelvo.syncManager()->isIdle(); }, 15000);
            // What other cases left on the account comes down and is listed too.
            const QStringList names = listed();
            ChildScenario::report(QStringLiteral("okListed"), names.contains(QStringLiteral("ok.txt")));
            // filter matches substrings, so any entry containing name.txt or break.txt counts,
            // however its control character is shown.
            ChildScenario::report(QStringLiteral("refusedListed"),
                                  names.filter(QStringLiteral("name.txt")).size() + names.filter(QStringLiteral("break.txt")).size() > 0);
        }
        if (scenario == QLatin1String("folder-move") && settled) {
            // Rows of the folder as synchronised so far, which a replaced folder would betray.
            TestFiles::write(root + QStringLiteral("/kept.txt"), "kept");
            // Waits until kept.txt exists, the engine is idle and the database holds rows at the
            // root.
            waitUntil([&] { return kelvo.syncManager()->isIdle() && QFile::exists(root + QStringLiteral("/kept.txt"))
                                   && !FilesAccess().getFolderTreeItems(QStringLiteral("/")).isEmpty(); }, 15000);
            const QString moved = QDir::homePath() + QStringLiteral("/moved/Kelvo");
            // The tray's signal is sent twice, as around a move: with false and the old root
            // before the contents move, and with true and the new folder after.
            emit kelvo.tray()->sharedLocationChange(false, root);
            // As the preferences dialog moves it: the contents into a new folder.
            QDir().mkpath(moved);
            QFile::rename(root + QStringLiteral("/kept.txt"), moved + QStringLiteral("/kept.txt"));
            QDir(root).removeRecursively();
            emit kelvo.tray()->sharedLocationChange(true, moved);
            // The identity stored for the root must be the moved folder's device and inode as stat
            // gives them, joined by a colon; a value kept from the old folder would not match.
            struct stat info;
            ::stat(QFile::encodeName(moved).constData(), &info);
            ChildScenario::report(QStringLiteral("identityIsNew"),
                                  prefs.getPreference(QString::fromLatin1(SyncManager::kRootIdentityKey), QString())
                                          .toString()
                                      == QStringLiteral("%1:%2").arg(info.st_dev).arg(info.st_ino));
        }
        // Sent for every case, settled or not, just before exit is requested; the exit code itself
        // comes from app.exec() below.
        ChildScenario::report(QStringLiteral("connected"), client->isConnected());
        ChildScenario::report(QStringLiteral("reconnect"), kelvo.autoReconnect());
        ChildScenario::report(QStringLiteral("pipe"), kelvo.pipeServer() != nullptr);
        ChildScenario::report(QStringLiteral("flicker"), kelvo.tray()->isFlickering());
        ChildScenario::report(QStringLiteral("shellFolder"), shellFolderRegistered());
        kelvo.onExitRequested();
    });

    // Leaves the loop with code 3 if the exit requested above never ends it.
    QTimer::singleShot(kChildDeadlineMs, [] { QCoreApplication::exit(3); });
    const int code = app.exec();
    // Reports that need the whole run come after the loop: the exit code, whether the tray is
    // still visible, the modals in the order they appeared, and the state taken by the poller.
    ChildScenario::report(QStringLiteral("exit"), QString::number(code));
    ChildScenario::report(QStringLiteral("trayVisible"), kelvo.tray()->isVisible());
    ChildScenario::report(QStringLiteral("modals"), modals.join(QLatin1Char(',')));
    ChildScenario::report(QStringLiteral("loggedInAtModal"), loggedInWhenModal);
    ChildScenario::report(QStringLiteral("trayWhenMissing"), QString::number(trayWhenMissing));
    QStringList opened;
    for (const QUrl &url : std::as_const(urls.opened))
        opened << url.toLocalFile();
    ChildScenario::report(QStringLiteral("opened"), opened.join(QLatin1Char(',')));
    // Tells whether the database file exists in the data folder after exit; the revoked-token
    // cases expect it gone.
    ChildScenario::report(QStringLiteral("database"), QFile::exists(DataAccess::dataFolderPath() + QStringLiteral("/kelvo.db")));
    // The root as SyncPaths holds it, which the wizard row compares with the opened URL.
    ChildScenario::report(QStringLiteral("root"), SyncPaths::instance()->rootPath());
    return code;
}

// The refresh order needs no service: one Kelvo, one path, the journal.
int runRefreshChild(int argc, char **argv)
{
    KelvoApplication app(argc, argv);
    Kelvo kelvo;
    const QString root = QDir::homePath() + QStringLiteral("/Kelvo");
    // Only the root path is set; no settings file, service or login is involved.
    SyncPaths::instance()->setRootPath(root);
    ShellChangeJournal::clear();
    // One change to a file three levels deep. The journal is read straight after, so this call
    // must have written the notices.
    kelvo.onFileStateChanaged(root + QStringLiteral("/a/b/c.txt"));
    QStringList told;
    const QList<ShellChangeJournal::Entry> entries = ShellChangeJournal::read();
    for (const ShellChangeJournal::Entry &entry : entries)
        told << QStringLiteral("%1 %2 %3").arg(entry.eventId, 0, 16).arg(entry.flags).arg(entry.path.mid(root.size()));
    ChildScenario::report(QStringLiteral("told"), told.join(QLatin1Char('|')));
    return 0;
}

// What the process holds that another copy could collide with: sockets,
// directory watches and threads.
QString heldResources()
{
    int sockets = 0;
    int watches = 0;
    // Each open descriptor is a link under /proc/self/fd. Links naming socket: count as sockets
    // and those naming inotify as directory watches; threads are the entries of /proc/self/task.
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    for (const QString &fd : fds) {
        const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + fd);
        sockets += target.contains(QLatin1String("socket:")) ? 1 : 0;
        watches += target.contains(QLatin1String("inotify")) ? 1 : 0;
    }
    const int threads = int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::NoDotAndDotDot | QDir::Dirs).size());
    return QStringLiteral("sockets %1, watches %2, threads %3").arg(sockets).arg(watches).arg(threads);
}

// The preferences' LAN switch reaches the engine while the client runs.
int runLanSwitchChild(int argc, char **argv)
{
    KelvoApplication app(argc, argv);
    // A LAN port of its own, free at this moment for TCP.
    QTcpServer probe;
    // Port 0 lets the system choose a free port, and the probe is closed at once so the client can
    // bind that port.
    probe.listen(QHostAddress::Any, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    const QString ini = QDir::homePath() + QStringLiteral("/kelvoserver.ini");
    // Only ip and the LAN settings are written, since this case contacts no service.
    TestFiles::write(ini, QStringLiteral("[config]\nip=127.0.0.1\nlan_port=%1\nlan_broadcast=127.255.255.255\n").arg(port).toUtf8());
    ClientSettings::setCurrent(ClientSettings::fromFile(ini));
    // LAN sync is off in the preferences before Kelvo is built, so atStart is expected to be
    // false.
    Preferences().setStartLocalSync(false);
    Kelvo kelvo;
    // What the process offers on the LAN port once the switch has had its time to act.
    const auto ports = [port] {
        const QSet<QString> lan = {ProcessSockets::entry("tcp", port), ProcessSockets::entry("udp", port)};
        QElapsedTimer waited;
        waited.start();
        QSet<QString> open;
        do {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            open = ProcessSockets::openOnAllAddresses(QCoreApplication::applicationPid()) & lan;
        } while (waited.elapsed() < 1000 || ((open == lan) != LanSyncer::instance()->isEnabled() && waited.elapsed() < 5000));
        QStringList sorted(open.cbegin(), open.cend());
        sorted.sort();
        return sorted.join(QLatin1Char(','));
    };
    ChildScenario::report(QStringLiteral("atStart"), LanSyncer::instance()->isEnabled());
    ChildScenario::report(QStringLiteral("portsAtStart"), ports());
    // The tray's signal is emitted as the preferences would emit it, and isEnabled is read right
    // after the emit.
    emit kelvo.tray()->lanSyncEnabledChanged(true);
    ChildScenario::report(QStringLiteral("switchedOn"), LanSyncer::instance()->isEnabled());
    ChildScenario::report(QStringLiteral("portsOn"), ports());
    emit kelvo.tray()->lanSyncEnabledChanged(false);
    ChildScenario::report(QStringLiteral("switchedOff"), LanSyncer::instance()->isEnabled());
    ChildScenario::report(QStringLiteral("portsOff"), ports());
    ChildScenario::report(QStringLiteral("port"), QString::number(port));
    return 0;
}

// The service's answer to a link request: the link beside the item's own
// name and size, or the error box; no service is needed to give it.
int runLinkAnswerChild(int argc, char **argv)
{
    KelvoApplication app(argc, argv);
    const QString root = QDir::homePath() + QStringLiteral("/Kelvo");
    SyncPaths::instance()->setRootPath(root);
    // A 1234-byte file; the link row expects 1.21KB, since 1234 / 1024 is about 1.205.
    TestFiles::write(root + QStringLiteral("/a/report.txt"), QByteArray(1234, 'r'));
    MessageBoxDriver boxes;
    // Each message box is closed as it appears, so the refused row's box neither blocks the call
    // below nor goes unrecorded.
    boxes.then(MessageBoxDriver::closeWindow());
    Kelvo kelvo;
    TreeItem item;
    item.setPath(QStringLiteral("/a/report.txt"));
    // The status is taken from the row as an integer. The link points at port 1 and is only shown,
    // never fetched.
    const auto status = GeneratePublicUrlResponse_Status(qEnvironmentVariableIntValue("KELVO_TEST_LINK_STATUS"));
    // The answer is handed to the controller directly, as if it had come from the client.
    kelvo.onGeneratePublicUrlReceived(item, QStringLiteral("http://127.0.0.1:1/s/abc"), status);
    QStringList shown;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<publicUrlDialog *>(window);
        if (!dialog || !dialog->isVisible())
            continue;
        // For each visible link dialog: the file name, the size, the link, and whether the dialog
        // is modal; the link row expects modeless.
        shown << QStringLiteral("%1 %2 %3 %4")
                     .arg(dialog->findChild<QLabel *>(QStringLiteral("lblFileName"))->text(),
                          dialog->findChild<QLabel *>(QStringLiteral("lblFileSize"))->text(),
                          dialog->findChild<QLineEdit *>(QStringLiteral("sharedUrlEdit"))->text(),
                          dialog->isModal() ? QStringLiteral("modal") : QStringLiteral("modeless"));
    }
    for (const MessageBoxDriver::Seen &box : boxes.seen())
        shown << QStringLiteral("%1|%2|%3").arg(box.title, box.text).arg(int(box.icon));
    ChildScenario::report(QStringLiteral("shown"), shown.join(QLatin1Char(',')));
    return 0;
}

// The engine's limits as the controller derives them from the stored
// kilobytes per second, each stored text taken as it is.
int runBandwidthChild(int argc, char **argv)
{
    KelvoApplication app(argc, argv);
    // Four fields separated by semicolons; a missing field reads as empty text through value().
    // The texts are stored unchanged, before Kelvo reads them at construction.
    const QStringList stored = qEnvironmentVariable("KELVO_TEST_LIMITS").split(QLatin1Char(';'));
    Preferences prefs;
    prefs.setPreference(QStringLiteral("upload_limited_type"), stored.value(0));
    prefs.setPreference(QStringLiteral("upload_limited_speed"), stored.value(1));
    prefs.setPreference(QStringLiteral("download_is_limited"), stored.value(2));
    prefs.setPreference(QStringLiteral("download_limited_speed"), stored.value(3));
    Kelvo kelvo;
    const Syncer *worker = kelvo.syncManager()->worker();
    // The limits the engine holds after construction: an upload limited to 50 gives 50 × 1024 =
    // 51200 bytes per second, and a side that is off gives -1.
    ChildScenario::report(QStringLiteral("limits"),
                          QStringLiteral("%1 %2").arg(worker->uploadLimit()).arg(worker->downloadLimit()));
    return 0;
}

// A copy started while another runs: it reads its arguments and ends.
int runSecondCopyChild(int argc, char **argv, bool withOpener)
{
    KelvoApplication app(argc, argv);
    // Without an opener nothing on the search path opens a folder, and no catcher stands in.
    if (!withOpener)
        qputenv("PATH", QFile::encodeName(QDir::homePath() + QStringLiteral("/no-programs")));
    // With no opener nothing is caught, so opening the folder has to fail and a message box
    // reports it.
    UrlCatcher urls(withOpener ? QStringList{QStringLiteral("file")} : QStringList{});
    MessageBoxDriver boxes;
    // Every message box is answered by pressing its button with this text.
    boxes.then(MessageBoxDriver::click(QStringLiteral("确定")));
    const QString root = QDir::homePath() + QStringLiteral("/Kelvo");
    QDir().mkpath(root);
    Preferences().setSharedFolderLocation(root);
    // Resources held before the second copy exists, compared with those held once it has handled
    // its arguments.
    const QString before = heldResources();
    {
        // Kelvo lives in its own scope, so it is destroyed before the opened URL and the boxes are
        // read. The argument arrays are writable because handleArguments takes a char pointer
        // array.
        Kelvo kelvo(nullptr, true);
        char program[] = "kelvo";
        char home[] = "/home";
        char *arguments[] = {program, home, nullptr};
        // The single argument /home asks for the folder to be opened. The test expects the URL to
        // end in /home/Kelvo/ and no sockets, watches or threads beyond those held before.
        ChildScenario::report(QStringLiteral("handled"), kelvo.handleArguments(2, arguments));
        ChildScenario::report(QStringLiteral("held"), heldResources() == before ? QStringLiteral("nothing more") : heldResources() + QStringLiteral(" after ") + before);
        ChildScenario::report(QStringLiteral("dbVersion"), Preferences().getDbVersion());
    }
    ChildScenario::report(QStringLiteral("opened"), urls.opened.isEmpty() ? QString() : urls.opened.first().toLocalFile());
    QStringList shown;
    for (const MessageBoxDriver::Seen &box : boxes.seen())
        shown << box.title + QLatin1Char('|') + box.text;
    ChildScenario::report(QStringLiteral("boxes"), shown.join(QLatin1Char(',')));
    return 0;
}

} // namespace

class tst_Kelvo : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void startRoad_data();
    void startRoad();
    void throughSocks5Proxy();
    void revokedTokenStartsANewCopy_data();
    void revokedTokenStartsANewCopy();
    void refreshInnermostFolderFirst();
    void secondCopyHoldsNothing();
    void folderThatCannotBeOpenedIsTold();
    void lanSwitchTakesEffectAtOnce();
    void linkAnswerShown_data();
    void linkAnswerShown();
    void linkServesTheFile_data();
    void linkServesTheFile();
    void linkErrorBoxOutlivesTheRestart();
    void bandwidthFromPreferences_data();
    void bandwidthFromPreferences();

private:
    ChildScenario::Result runCase(const QString &scenario, ServerProcess &server,
                                  const QMap<QString, QString> &more = {}, const QString &program = QString());
    void startServer(ServerProcess &server, qint32 version);

    // Each case gets a numbered folder below this temporary folder.
    QTemporaryDir m_files;
    // Counts the cases run so far. Its number names each case's folder, and tests read it after
    // runCase to find that folder's new-copy file.
    int m_cases = 0;
    // The service most cases share, started once in initTestCase at the client's own version.
    ServerProcess m_server;
    // The shared account's token and secret, handed to children through KELVO_TEST_TOKEN and
    // KELVO_TEST_SECRET.
    QString m_token;
    QString m_secret;
};

// The service is told to call this version the newest.
void tst_Kelvo::startServer(ServerProcess &server, qint32 version)
{
    server.setConfig({QStringLiteral("current_version=%1").arg(version)});
    QVERIFY(server.start());
}

// Creates the shared account, with its password read from standard input, and gets a token called
// controller-test for it. revokedTokenStartsANewCopy later revokes that token, and every slot
// after it either needs no login or signs up an account of its own.
void tst_Kelvo::initTestCase()
{
    QVERIFY(m_files.isValid());
    startServer(m_server, Kelvo::kClientVersion);
    QCOMPARE(m_server.command({QStringLiteral("create-account"), kAccount, QStringLiteral("dora@example.com")},
                              nullptr, kPassword + '\n'),
             0);
    ApiTestClient api;
    QVERIFY(api.connectTo(m_server.apiPort(), m_server.caPem()));
    const AccountTokenResponse token = api.tokenFor(kAccount.toUtf8(), kPassword, "controller-test");
    QCOMPARE(token.error(), AccountTokenResponse::SUCCESS);
    m_token = QString::fromStdString(token.token().token());
    m_secret = QString::fromStdString(token.token().secret());
}

ChildScenario::Result tst_Kelvo::runCase(const QString &scenario, ServerProcess &server,
                                        const QMap<QString, QString> &more, const QString &program)
{
    // Each child has a home, data folder and platform root of its own.
    const QString base = m_files.filePath(QString::number(++m_cases));
    QDir().mkpath(base + QStringLiteral("/home"));
    // The child's home and XDG folders, its platform root and the new-copy report all lie in the
    // case folder, so no two children share settings, databases or files.
    QMap<QString, QString> environment = {{QStringLiteral("HOME"), base + QStringLiteral("/home")},
                               {QStringLiteral("XDG_DATA_HOME"), base + QStringLiteral("/data")},
                               {QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config")},
                               {QStringLiteral("KELVO_PLATFORM_ROOT"), base + QStringLiteral("/platform")},
                               {QStringLiteral("KELVO_TEST_API_PORT"), QString::number(server.apiPort())},
                               {QStringLiteral("KELVO_TEST_DATA_PORT"), QString::number(server.dataPort())},
                               {QStringLiteral("KELVO_TEST_CA"), server.dataFolder() + QStringLiteral("/ca.pem")},
                               {QStringLiteral("KELVO_TEST_TOKEN"), m_token},
                               {QStringLiteral("KELVO_TEST_SECRET"), m_secret},
                               {QStringLiteral("KELVO_TEST_NEW_COPY"), base + QStringLiteral("/new-copy")}};
    // Entries in more replace those with the same name, which is how the proxy and link tests pass
    // tokens of their own.
    environment.insert(more);
    // The child process gets 60 s here; kChildDeadlineMs makes it leave its event loop sooner.
    return ChildScenario::run(scenario, environment, 60000, program);
}

void tst_Kelvo::startRoad_data()
{
    // Each row: the case, the version the service calls newest, then the
    // expected reports as "name=value" pairs.
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("newest");
    QTest::addColumn<QStringList>("expected");
    // own - 1 makes the service's newest version older than the client, and own + 1 newer.
    const int own = Kelvo::kClientVersion;
    QTest::newRow("equal version syncs") << "start" << own
        << QStringList{"loggedIn=true", "pipe=true", "reconnect=true", "modals=", "shellFolder=true",
                       "flicker=false", "exit=0", "trayVisible=false"};
    QTest::newRow("newer client quits silently") << "start" << own - 1
        << QStringList{"loggedIn=false", "pipe=false", "modals=", "exit=0", "trayVisible=false"};
    QTest::newRow("older client is reminded") << "start" << own + 1
        << QStringList{"loggedIn=false", "connected=true", "reconnect=false", "pipe=false",
                       "modals=autoupdateReminderDialog", "exit=0"};
    QTest::newRow("wizard cancelled ends") << "wizard-cancel" << own
        << QStringList{"loggedIn=false", "modals=ConfigurationDialog", "exit=0", "pipe=false"};
    QTest::newRow("wizard completed logs in") << "wizard-complete" << own
        << QStringList{"loggedIn=true", "modals=ConfigurationDialog", "flicker=true", "shellFolder=false",
                       "pipe=true", "exit=0"};
    QTest::newRow("missing folder asks before login") << "missing-folder" << own
        << QStringList{"modals=FolderMissingDialog", "loggedInAtModal=false", "loggedIn=false", "exit=0"};
    QTest::newRow("folder removed while running") << "folder-removed" << own
        << QStringList{"loggedIn=true", "askedWhileRunning=true", "modals=FolderMissingDialog",
                       "trayWhenMissing=4", "exit=0"};
    QTest::newRow("only synchronised files are recent") << "recent-files" << own
        << QStringList{"loggedIn=true", "okListed=true", "refusedListed=false", "exit=0"};
    QTest::newRow("pause kept across reconnection") << "pause-reconnect" << own
        << QStringList{"loggedIn=true", "pausedStopped=true", "loggedInAgain=true", "syncStarted=false",
                       "trayPaused=true", "exit=0"};
    // answer is the raw reply in hex, compared byte for byte.
    QTest::newRow("file manager commands") << "commands" << own
        << QStringList{"answer=06 00 00 00 08 04 12 02 08 01", "linkFor=/note(1).txt", "linkShown=true",
                       "linkServes=the file's bytes", "copy=outside",
                       "outsideKept=true", "shareOrRefreshAsked=false", "shareOrRefreshChanged=false",
                       "linkAfterFifo=/later.txt", "fifoCopied=false", "exit=0"};
    QTest::newRow("pause during a transfer") << "pause-transfer" << own
        << QStringList{"loggedIn=true", "transferRunning=true", "workerBusyAfterPause=false",
                       "stoppedAfterPause=true", "startedAfterResume=true", "exit=0"};
    QTest::newRow("folder moved by the user") << "folder-move" << own
        << QStringList{"loggedIn=true", "identityIsNew=true", "exit=0"};
}

void tst_Kelvo::startRoad()
{
    QFETCH(QString, scenario);
    QFETCH(int, newest);
    QFETCH(QStringList, expected);
    // A row whose newest version differs from the client's gets a service of its own; every other
    // row uses the shared one.
    ServerProcess other;
    ServerProcess *server = &m_server;
    if (newest != Kelvo::kClientVersion) {
        startServer(other, newest);
        server = &other;
    }
    const ChildScenario::Result result = runCase(scenario, *server);
    QVERIFY2(result.finished, qPrintable(result.diagnostics.right(2000)));
    // Each name is checked first, so a missing report fails with its name, and then the whole pair
    // is compared.
    for (const QString &pair : std::as_const(expected)) {
        const QString name = pair.section(QLatin1Char('='), 0, 0);
        QVERIFY2(result.values.contains(name), qPrintable(name));
        QCOMPARE(name + QLatin1Char('=') + result.values.value(name), pair);
    }
    // After the wizard the opened URL must be the stored root with a trailing slash, while an
    // ordinary start opens nothing.
    if (scenario == QLatin1String("wizard-complete"))
        QCOMPARE(result.values.value(QStringLiteral("opened")), result.values.value(QStringLiteral("root")) + QLatin1Char('/'));
    if (scenario == QLatin1String("start") && newest == Kelvo::kClientVersion)
        QCOMPARE(result.values.value(QStringLiteral("opened")), QString());
}

void tst_Kelvo::throughSocks5Proxy()
{
    // The toolkit never proxies a connection to a loopback address, so the
    // client dials the service by a name that only the proxy knows, and
    // the service's certificate carries that name.
    const QString name = QStringLiteral("kelvo-service.test");
    ServerProcess server;
    QVERIFY(QDir().mkpath(server.dataFolder()));
    const CertificateAuthority authority = CertificateAuthority::create(QStringLiteral("proxy test CA"));
    const CertificateAuthority::Issued issued =
        authority.issue(name, {name, QStringLiteral("localhost")}, {QStringLiteral("127.0.0.1")});
    QVERIFY(TestFiles::write(server.dataFolder() + QStringLiteral("/ca.pem"), authority.certificatePem()));
    QVERIFY(TestFiles::write(server.dataFolder() + QStringLiteral("/ca.key"), authority.keyPem()));
    QVERIFY(TestFiles::write(server.dataFolder() + QStringLiteral("/server.key"), issued.keyPem));
    QVERIFY(TestFiles::write(server.dataFolder() + QStringLiteral("/server.pem"),
                             issued.certificatePem + authority.certificatePem()));
    startServer(server, Kelvo::kClientVersion);
    QCOMPARE(server.command({QStringLiteral("create-account"), kAccount, QStringLiteral("dora@example.com")},
                            nullptr, kPassword + '\n'),
             0);
    ApiTestClient api;
    QVERIFY(api.connectTo(server.apiPort(), server.caPem()));
    const AccountTokenResponse token = api.tokenFor(kAccount.toUtf8(), kPassword, "proxy-test");
    QCOMPARE(token.error(), AccountTokenResponse::SUCCESS);

    const ChildScenario::Result result =
        runCase(QStringLiteral("socks"), server,
                {{QStringLiteral("KELVO_TEST_HOST"), name},
                 {QStringLiteral("KELVO_TEST_TOKEN"), QString::fromStdString(token.token().token())},
                 {QStringLiteral("KELVO_TEST_SECRET"), QString::fromStdString(token.token().secret())}});
    QVERIFY2(result.finished, qPrintable(result.diagnostics.right(2000)));
    QCOMPARE(result.values.value(QStringLiteral("loggedIn")), QStringLiteral("true"));
    // Passes when the relay was asked for the service's name at the API port, that is, when the
    // client really went through the proxy.
    QVERIFY2(result.values.value(QStringLiteral("targets")).split(QLatin1Char(','))
                 .contains(QStringLiteral("%1:%2").arg(name).arg(server.apiPort())),
             qPrintable(result.values.value(QStringLiteral("targets"))));
    QCOMPARE(result.values.value(QStringLiteral("exit")), QStringLiteral("0"));
}

void tst_Kelvo::revokedTokenStartsANewCopy_data()
{
    // The folder the program runs from, below the test's own files; empty:
    // the build folder, where the test program lies.
    QTest::addColumn<QString>("folder");
    QTest::newRow("build folder") << QString();
    QTest::newRow("name with blanks") << QStringLiteral("Kelvo Client");
    QTest::newRow("name with a double quote") << QStringLiteral("Kelvo \"Client\" 2");
    QTest::newRow("name ending in a backslash") << QStringLiteral("Kelvo\\");
}

void tst_Kelvo::revokedTokenStartsANewCopy()
{
    QFETCH(QString, folder);
    // Rows that name a folder copy this test program into it once and start the child from that
    // copy. The relaunch then has to carry a path with blanks, quotes or a trailing backslash
    // intact.
    QString program = QCoreApplication::applicationFilePath();
    if (!folder.isEmpty()) {
        const QString copy = m_files.filePath(folder) + QStringLiteral("/tst_Kelvo");
        QVERIFY(QDir().mkpath(QFileInfo(copy).path()));
        if (!QFileInfo::exists(copy))
            QVERIFY(QFile::copy(program, copy));
        program = copy;
    }
    // Revokes the shared token so the client's login is refused.
    QCOMPARE(m_server.command({QStringLiteral("revoke-token"), kAccount, QStringLiteral("controller-test")}), 0);
    const ChildScenario::Result result = runCase(QStringLiteral("start"), m_server, {}, program);
    QVERIFY2(result.finished, qPrintable(result.diagnostics.right(2000)));
    QCOMPARE(result.values.value(QStringLiteral("loggedIn")), QStringLiteral("false"));
    QCOMPARE(result.values.value(QStringLiteral("database")), QStringLiteral("false"));
    QCOMPARE(result.values.value(QStringLiteral("exit")), QStringLiteral("0"));
    QCOMPARE(result.values.value(QStringLiteral("trayVisible")), QStringLiteral("false"));
    // The new copy is this program, started with no argument.
    const QString report = m_files.filePath(QString::number(m_cases) + QStringLiteral("/new-copy"));
    QVERIFY(waitUntil([&] { return QFile::exists(report); }, 10000));
    // A short wait lets the write finish after the file first appears.
    QTest::qWait(200);
    QCOMPARE(QString::fromUtf8(TestFiles::read(report)), program + QLatin1Char('\n'));
}

void tst_Kelvo::refreshInnermostFolderFirst()
{
    const ChildScenario::Result result = runCase(QStringLiteral("refresh"), m_server);
    QCOMPARE(result.exitCode, 0);
    // The event id in hex, the same way runRefreshChild writes it.
    const QString update = QString::number(SHCNE_UPDATEITEM, 16);
    QCOMPARE(result.values.value(QStringLiteral("told")),
             QStringLiteral("%1 5 /a/b|%1 5 /a|%1 5 |%1 1 /a/b/c.txt").arg(update));
}

void tst_Kelvo::secondCopyHoldsNothing()
{
    const ChildScenario::Result result = runCase(QStringLiteral("second-copy"), m_server);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.values.value(QStringLiteral("held")), QStringLiteral("nothing more"));
    QCOMPARE(result.values.value(QStringLiteral("handled")), QStringLiteral("true"));
    QCOMPARE(result.values.value(QStringLiteral("dbVersion")), QStringLiteral("1.0.0.0"));
    QVERIFY(result.values.value(QStringLiteral("opened")).endsWith(QStringLiteral("/home/Kelvo/")));
    QCOMPARE(result.values.value(QStringLiteral("boxes")), QString());
}

void tst_Kelvo::folderThatCannotBeOpenedIsTold()
{
    // The folder opened for "/home" (and after the wizard) where nothing can open it.
    const ChildScenario::Result result = runCase(QStringLiteral("second-copy-unopened"), m_server);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.values.value(QStringLiteral("handled")), QStringLiteral("false"));
    const QString box = result.values.value(QStringLiteral("boxes"));
    // The box's title must start with KELVO and its text must name the folder.
    QVERIFY2(box.startsWith(QStringLiteral("KELVO|")) && box.contains(QStringLiteral("/home/Kelvo/")), qPrintable(box));
}

void tst_Kelvo::lanSwitchTakesEffectAtOnce()
{
    const ChildScenario::Result result = runCase(QStringLiteral("lan-switch"), m_server);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.values.value(QStringLiteral("atStart")), QStringLiteral("false"));
    QCOMPARE(result.values.value(QStringLiteral("switchedOn")), QStringLiteral("true"));
    QCOMPARE(result.values.value(QStringLiteral("switchedOff")), QStringLiteral("false"));
    // The LAN port, TCP and UDP, is open exactly while the switch is on.
    const QString port = result.values.value(QStringLiteral("port"));
    QCOMPARE(result.values.value(QStringLiteral("portsAtStart")), QString());
    // Both the TCP and the UDP entry of the LAN port are open only while the switch is on.
    QCOMPARE(result.values.value(QStringLiteral("portsOn")), QStringLiteral("tcp %1,udp %1").arg(port));
    QCOMPARE(result.values.value(QStringLiteral("portsOff")), QString());
}

void tst_Kelvo::linkAnswerShown_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("shown");
    QTest::newRow("link") << int(GeneratePublicUrlResponse::SUCCESS)
                          << QStringLiteral("report.txt 1.21KB http://127.0.0.1:1/s/abc modeless");
    QTest::newRow("refused") << int(GeneratePublicUrlResponse::ERR_UNKNOWN)
                             << QStringLiteral("KELVO 错误|获取链接失败，请检查您的网络链接或稍后再试。|1");
}

void tst_Kelvo::linkAnswerShown()
{
    QFETCH(int, status);
    QFETCH(QString, shown);
    const ChildScenario::Result result = runCase(QStringLiteral("link-answer"), m_server,
                                                 {{QStringLiteral("KELVO_TEST_LINK_STATUS"), QString::number(status)}});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.values.value(QStringLiteral("shown")), shown);
}

void tst_Kelvo::linkServesTheFile_data()
{
    // Each row: what is linked (a path below the home folder, or a
    // screenshot through the tray), then the entries the folder ends with.
    // The folder is ~/Kelvo and already holds a note.txt of other bytes.
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("entries");
    QTest::newRow("screenshot from the tray") << "screenshot" << "Screenshots,note.txt";
    QTest::newRow("file outside the folder") << "/elsewhere/note.txt" << "note(1).txt,note.txt";
    QTest::newRow("folder's name in other case") << "/KELVO/note.txt" << "note(1).txt,note.txt";
    QTest::newRow("file inside the folder") << "/Kelvo/sub/note.txt" << "note.txt,sub";
}

// The whole road of a link: asked before the upload, shown in the link
// dialog, and serving the file's own bytes once the engine uploaded it.
void tst_Kelvo::linkServesTheFile()
{
    QFETCH(QString, source);
    QFETCH(QString, entries);
    // An account of its own, so no file of another case is synchronised into the folder.
    ApiTestClient api;
    QVERIFY(api.connectTo(m_server.apiPort(), m_server.caPem()));
    // The account name is made unique by the case counter, since the rows share one service.
    const std::optional<Token> token = api.signUp("linker" + QByteArray::number(m_cases));
    QVERIFY(token);
    const ChildScenario::Result result =
        runCase(QStringLiteral("link"), m_server,
                {{QStringLiteral("KELVO_TEST_LINK_SOURCE"), source},
                 {QStringLiteral("KELVO_TEST_TOKEN"), QString::fromStdString(token->token())},
                 {QStringLiteral("KELVO_TEST_SECRET"), QString::fromStdString(token->secret())}});
    QVERIFY2(result.finished, qPrintable(result.diagnostics.right(2000)));
    QCOMPARE(result.values.value(QStringLiteral("loggedIn")), QStringLiteral("true"));
    QCOMPARE(result.values.value(QStringLiteral("errorBoxes")), QStringLiteral("0"));
    QCOMPARE(result.values.value(QStringLiteral("dialogs")), QStringLiteral("1"));
    QCOMPARE(result.values.value(QStringLiteral("served")), QStringLiteral("the file's bytes"));
    QCOMPARE(result.values.value(QStringLiteral("entries")), entries);
    QCOMPARE(result.values.value(QStringLiteral("insideKept")), QStringLiteral("true"));
    QCOMPARE(result.values.value(QStringLiteral("exit")), QStringLiteral("0"));
}

// A link refused because another computer took the login: the client
// starts again into the wizard, but only after the user closed the box
// that says the link failed.
void tst_Kelvo::linkErrorBoxOutlivesTheRestart()
{
    ApiTestClient api;
    QVERIFY(api.connectTo(m_server.apiPort(), m_server.caPem()));
    // A fresh account per run, since its token is revoked during the case.
    const QByteArray account = "taken" + QByteArray::number(m_cases);
    const std::optional<Token> token = api.signUp(account);
    QVERIFY(token);
    const ChildScenario::Result result =
        runCase(QStringLiteral("link-login-gone"), m_server,
                {{QStringLiteral("KELVO_TEST_ACCOUNT"), QString::fromLatin1(account)},
                 {QStringLiteral("KELVO_TEST_TOKEN"), QString::fromStdString(token->token())},
                 {QStringLiteral("KELVO_TEST_SECRET"), QString::fromStdString(token->secret())},
                 {QStringLiteral("KELVO_TEST_SERVER_DATA"), m_server.dataFolder()}});
    QVERIFY2(result.finished, qPrintable(result.diagnostics.right(2000)));
    QCOMPARE(result.values.value(QStringLiteral("loginTaken")), QStringLiteral("true"));
    QCOMPARE(result.values.value(QStringLiteral("boxAfterWait")), QStringLiteral("true"));
    QCOMPARE(result.values.value(QStringLiteral("newCopyBeforeClosing")), QStringLiteral("false"));
    QCOMPARE(result.values.value(QStringLiteral("exit")), QStringLiteral("0"));
    QCOMPARE(result.values.value(QStringLiteral("database")), QStringLiteral("false"));
    const QString report = m_files.filePath(QString::number(m_cases) + QStringLiteral("/new-copy"));
    QVERIFY(waitUntil([&] { return QFile::exists(report); }, 10000));
}

void tst_Kelvo::bandwidthFromPreferences_data()
{
    // Stored: upload type, upload speed, download limited, download speed;
    // expected: the upload and download limits in bytes per second.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("limits");
    // 50 KB/s is 50 × 1024 = 51200 bytes per second, and 20 gives 20480; any upload type other
    // than 0 limits.
    QTest::newRow("upload limited") << "1;50;0;20" << "51200 -1";
    QTest::newRow("upload type off") << "0;50;0;20" << "-1 -1";
    QTest::newRow("download limited") << "0;50;1;20" << "-1 20480";
    QTest::newRow("any upload type but off") << "2;8;1;300" << "8192 307200";
    // A text that is no number counts as 0, a limit, never as unlimited; the
    // engine holds a limit of 0 as its slowest pace.
    QTest::newRow("speed not a number") << "1;5x;1;" << "1 1";
}

void tst_Kelvo::bandwidthFromPreferences()
{
    QFETCH(QString, stored);
    QFETCH(QString, limits);
    const ChildScenario::Result result =
        runCase(QStringLiteral("bandwidth"), m_server, {{QStringLiteral("KELVO_TEST_LIMITS"), stored}});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.values.value(QStringLiteral("limits")), limits);
}

int main(int argc, char **argv)
{
    // The arguments as the local encoding gives them, used to find a requested scenario and echoed
    // by a relaunched copy.
    const QStringList arguments = [&] {
        QStringList list;
        for (int i = 0; i < argc; ++i)
            list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();
    // A child is this same program started with a scenario. Scenarios that need no service have
    // runners of their own, and every other name goes to runChild. This check comes first because
    // runCase sets KELVO_TEST_NEW_COPY for every child.
    if (const QString scenario = ChildScenario::requested(arguments); !scenario.isEmpty())
    {
        if (scenario == QLatin1String("refresh"))
            return runRefreshChild(argc, argv);
        if (scenario == QLatin1String("second-copy"))
            return runSecondCopyChild(argc, argv, true);
        if (scenario == QLatin1String("second-copy-unopened"))
            return runSecondCopyChild(argc, argv, false);
        if (scenario == QLatin1String("lan-switch"))
            return runLanSwitchChild(argc, argv);
        if (scenario == QLatin1String("link-answer"))
            return runLinkAnswerChild(argc, argv);
        if (scenario == QLatin1String("bandwidth"))
            return runBandwidthChild(argc, argv);
        return runChild(scenario, argc, argv);
    }
    // Started again by a controller that reset itself: say how, and end.
    if (const QString report = qEnvironmentVariable("KELVO_TEST_NEW_COPY"); !report.isEmpty()) {
        // The report is the argument list on one line, which the revoked-token tests compare with
        // the program path.
        QFile file(report);
        if (file.open(QIODevice::WriteOnly))
            file.write((arguments.join(QLatin1Char(' ')) + QLatin1Char('\n')).toUtf8());
        return 0;
    }
    // Only the parent test run reaches this point; each child builds its own KelvoApplication.
    QCoreApplication app(argc, argv);
    tst_Kelvo test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_Kelvo.moc"
