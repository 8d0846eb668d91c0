/*
 * Drives the service binary as an operator would, through ServerProcess: most cases first prepare
 * a data folder by starting the service, signing up one user and stopping it, then run a command,
 * edit settings or change permissions, and check the exit status, the output and what is left on
 * disk. PreparedFolder does that preparation, setMode and modeOf write and read permission bits,
 * and m_nobody, looked up once in initTestCase, lets a command run as an unprivileged user. The
 * read-only rows need root and that user, and skip without them.
 */
#include <QFileInfo>
#include <QtTest>

#include <pwd.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ApiTestClient.h"
#include "ServerProcess.h"

// The service in an operator's hands: its commands, its settings file, its
// data folder. Each case names the exit status and the message it expects.
class tst_ServerOperator : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commands_data();
    void commands();
    void terminalPasswordIsAskedTwiceWithoutEcho();
    void settingsFileMistakes_data();
    void settingsFileMistakes();
    void dataFolderModeIsLeftAlone();
    void oneServicePerDataFolder();

private:
    // Entry for the "nobody" account, or null when the system has none; the read-only and
    // unwritable-folder rows skip in that case.
    passwd *m_nobody = nullptr;
};

namespace {

// The service's data folder as prepared once, then stopped.
struct PreparedFolder {
    ServerProcess server;
    bool ready = false;
    explicit PreparedFolder(const QByteArray &user)
    {
        if (!server.start())
            return;
        ApiTestClient client;
        // The && chain stops at the first step that fails, so ready is true only when the start,
        // the connection, the sign-up and the stop all succeeded; every caller checks it first.
        ready = client.connectTo(server.apiPort(), server.caPem()) && client.signUp(user).has_value() && server.stop();
    }
};

void setMode(const QString &path, QFileDevice::Permissions mode)
{
    QFile::setPermissions(path, mode);
}

// Owner may do anything; group and others may read and enter, so another user can reach the files
// inside without writing.
const QFileDevice::Permissions kOpen = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                       | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                       | QFileDevice::ExeOther;
// Owner reads and writes, everyone else only reads, so the "nobody" user can open these files but
// not change them.
const QFileDevice::Permissions kReadable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                           | QFileDevice::ReadOther;

// Owner, group and others; the "user" bits only repeat the owner's for us.
QFileDevice::Permissions modeOf(const QString &path)
{
    // Clearing 0x0f00 removes Qt's user bits, so a folder the test sets to owner-group bits
    // compares equal to that same set.
    return QFileInfo(path).permissions() & ~QFileDevice::Permissions(0x0f00);
}

} // namespace

void tst_ServerOperator::initTestCase()
{
    m_nobody = ::getpwnam("nobody");
}

void tst_ServerOperator::commands_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("message");

    // Fills one row, turning the C strings into the column types declared above.
    const auto row = [](const char *name, const char *setup, const QStringList &arguments, int status, const char *message) {
        QTest::newRow(name) << QString::fromLatin1(setup) << arguments << status << QByteArray(message);
    };
    row("set quota", "account", {"set-quota", "opuser1", "4096"}, 0, "quota of opuser1 set to 4096 bytes");
    row("negative quota is an argument", "account", {"set-quota", "opuser1", "-5"}, 1, "invalid quota -5");
    row("quota not a number", "account", {"set-quota", "opuser1", "lots"}, 1, "invalid quota lots");
    row("block", "account", {"block-account", "opuser1"}, 0, "blocked opuser1");
    row("unblock", "account", {"unblock-account", "opuser1"}, 0, "unblocked opuser1");
    // Naming a computer that holds no token is not an error: status 0 with a message.
    row("revoke with nothing there", "account", {"revoke-token", "opuser1", "no-such-pc"}, 0, "no token to revoke");
    // Without a computer name, the one token left by the sign-up in PreparedFolder is revoked,
    // hence the count of 1.
    row("revoke the computer's token", "account", {"revoke-token", "opuser1"}, 0, "revoked 1 token(s) of opuser1");
    row("no such account", "account", {"block-account", "nobody99"}, 1, "no account nobody99");
    row("list", "account", {"list-accounts"}, 0, "opuser1");
    // An empty and a missing folder give the same message; the check at the end also makes sure
    // the command made no database there.
    row("folder without a database", "empty folder", {"list-accounts"}, 1, "no database in");
    row("missing folder", "missing folder", {"list-accounts"}, 1, "no database in");
    row("read-only database, quota", "read-only", {"set-quota", "opuser1", "1"}, 1, "is read-only");
    row("read-only database, block", "read-only", {"block-account", "opuser1"}, 1, "is read-only");
    // Here the database belongs to "nobody" but the folder does not, so the message must name the
    // folder, which is checked below.
    row("unwritable folder", "unwritable folder", {"block-account", "opuser1"}, 1, "cannot write in");
}

void tst_ServerOperator::commands()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, message);

    // Each row gets a folder of its own, so a block or quota set by one row is never seen by the
    // next.
    PreparedFolder prepared("opuser1");
    QVERIFY(prepared.ready);
    ServerProcess &server = prepared.server;
    const QString folder = server.dataFolder();
    const QString database = QDir(folder).filePath(QStringLiteral("kelvo-server.db"));
    QByteArray path = folder.toUtf8();
    if (setup == "empty folder") {
        QVERIFY(QDir(folder).removeRecursively() && QDir().mkpath(folder));
    } else if (setup == "missing folder") {
        QVERIFY(QDir(folder).removeRecursively());
    } else if (setup == "read-only" || setup == "unwritable folder") {
        // Root writes anything, so another user meets the files.
        if (!m_nobody)
            QSKIP("no unprivileged user to run as");
        if (::geteuid() != 0)
            QSKIP("switching user needs root");
        // The parent folder and server.ini must be reachable by the other user too, or the command
        // fails before it ever reaches the database.
        setMode(QFileInfo(folder).path(), kOpen);
        setMode(QFileInfo(folder).path() + QStringLiteral("/server.ini"), kReadable);
        setMode(folder, kOpen);
        for (const QString &name : QDir(folder).entryList(QDir::Files))
            setMode(QDir(folder).filePath(name), kReadable);
        if (setup == "unwritable folder")
            QVERIFY(::chown(database.toLocal8Bit().constData(), m_nobody->pw_uid, m_nobody->pw_gid) == 0);
        QString whyNot;
        // setCommandUser may refuse; its reason becomes the skip message.
        if (!server.setCommandUser(m_nobody->pw_uid, m_nobody->pw_gid, &whyNot))
            QSKIP(qPrintable(whyNot));
    }
    QByteArray output;
    QCOMPARE(server.command(arguments, &output), status);
    QVERIFY2(output.contains(message), output.constData());
    if (setup == "unwritable folder")
        QVERIFY2(output.contains(path), output.constData());
    // Success is one line; no command leaves a database where there was none.
    if (status == 0 && arguments.first() != "list-accounts")
        QCOMPARE(output.count('\n'), 1);
    // "unwritable folder" also ends in "folder" but keeps its prepared database, so it is
    // excluded.
    if (setup.endsWith("folder") && setup != "unwritable folder")
        QVERIFY(!QFileInfo::exists(database));
}

// A password typed on a terminal is read without echo and asked twice; the
// child gets a pseudo-terminal as its standard input and output.
void tst_ServerOperator::terminalPasswordIsAskedTwiceWithoutEcho()
{
    PreparedFolder prepared("opuser1");
    QVERIFY(prepared.ready);
    // Runs create-account under a pseudo-terminal, types the lines of typed in answer to prompts,
    // collects the screen, and returns the exit status, or -1 when forking fails or the child did
    // not exit normally.
    const auto run = [&](const QByteArray &typed, QByteArray *screen) {
        QList<QByteArray> arguments = {QByteArrayLiteral(KELVO_SERVER_BINARY)};
        for (const QString &argument : prepared.server.arguments())
            arguments.append(argument.toLocal8Bit());
        arguments << "create-account" << "ttyuser1" << "tty@example.com";
        std::vector<char *> argv;
        for (QByteArray &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        int master = -1;
        // forkpty gives the child the terminal's other end as its standard input and output;
        // master is the parent's end.
        const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (child == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (child < 0)
            return -1;
        QElapsedTimer timer;
        timer.start();
        int typedLines = 0;
        int status = -1;
        // Answers each prompt as it shows, and reads what the terminal shows.
        while (timer.elapsed() < 15000) {
            char buffer[512];
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(master, &readable);
            // A 50 ms wait keeps the loop checking prompts and the child's exit even when nothing
            // is shown.
            timeval wait {0, 50000};
            if (::select(master + 1, &readable, nullptr, nullptr, &wait) > 0) {
                const ssize_t got = ::read(master, buffer, sizeof buffer);
                // A read that returns zero or an error means the terminal is gone, usually because
                // the child has ended.
                if (got <= 0)
                    break;
                screen->append(buffer, int(got));
            }
            // Each "Password" shown and not yet answered gets the next typed line: with "a\nb" the
            // first prompt gets "a\n" and the second "b\n"; past the last line, value() gives an
            // empty line.
            const int prompts = int(screen->count("Password"));
            if (prompts > typedLines) {
                const QList<QByteArray> lines = typed.split('\n');
                const QByteArray line = lines.value(typedLines) + '\n';
                if (::write(master, line.constData(), size_t(line.size())) != line.size())
                    break;
                ++typedLines;
            }
            // WNOHANG checks without blocking, so the loop keeps serving the terminal while the
            // child runs.
            if (::waitpid(child, &status, WNOHANG) == child) {
                ::close(master);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        ::close(master);
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    QByteArray screen;
    QCOMPARE(run("first-pw1\nother-pw2", &screen), 1);
    QVERIFY2(screen.contains("the two passwords differ"), screen.constData());
    // A terminal echoes typed input unless the program turns that off, so neither password on the
    // screen shows that both were read without echo.
    QVERIFY2(!screen.contains("first-pw1") && !screen.contains("other-pw2"), screen.constData());

    screen.clear();
    QCOMPARE(run("tty-secret\ntty-secret", &screen), 0);
    // Exactly two prompts: the password and its confirmation.
    QCOMPARE(screen.count("Password"), 2);
    QVERIFY2(screen.contains("created ttyuser1"), screen.constData());
    QVERIFY2(!screen.contains("tty-secret"), screen.constData());

    // From a pipe it is one line, as scripts give it.
    QByteArray output;
    // The third argument goes to standard input through a pipe; one line is enough and no prompt
    // is shown.
    QCOMPARE(prepared.server.command({QStringLiteral("create-account"), QStringLiteral("pipeuser"),
                                      QStringLiteral("pipe@example.com")}, &output, "piped-pw\n"), 0);
    QVERIFY(!output.contains("Password"));
    QVERIFY(prepared.server.start());
    ApiTestClient client;
    QVERIFY(client.connectTo(prepared.server.apiPort(), prepared.server.caPem()));
    // Asking for tokens with both passwords shows that each was stored as it was typed.
    QCOMPARE(client.tokenFor("ttyuser1", "tty-secret", "desk").error(), AccountTokenResponse::SUCCESS);
    QCOMPARE(client.tokenFor("pipeuser", "piped-pw", "desk").error(), AccountTokenResponse::SUCCESS);
    QVERIFY(prepared.server.stop());
}

void tst_ServerOperator::settingsFileMistakes_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<QByteArray>("message");

    // A value that cannot be read stops the start and names the key; an unknown key only warns;
    // "OFF" and "no" are read as off, so both ports report 0 below.
    QTest::newRow("bad boolean") << QStringList{"plain_enabled=maybe"} << false << QByteArray("plain_enabled");
    QTest::newRow("bad web switch") << QStringList{"web_enabled=nein"} << false << QByteArray("web_enabled");
    QTest::newRow("unknown key") << QStringList{"plain_enable=no"} << true << QByteArray("unknown setting(s)");
    QTest::newRow("off means off") << QStringList{"web_enabled=OFF", "plain_enabled=no"} << true << QByteArray();
}

// Every mistake is told with the key and the file; a value that cannot be
// read stops the start, since guessing it could open what was meant closed.
void tst_ServerOperator::settingsFileMistakes()
{
    QFETCH(QStringList, lines);
    QFETCH(bool, starts);
    QFETCH(QByteArray, message);

    ServerProcess server;
    server.setConfig(lines);
    QCOMPARE(server.start(), starts);
    if (!starts) {
        server.process().waitForFinished(5000);
        // The message may go to the log or to standard error, so both are searched.
        const QByteArray log = server.log() + server.process().readAllStandardError();
        QVERIFY2(log.contains(message) && log.contains("server.ini"), log.constData());
        QVERIFY(server.process().exitCode() != 0);
        return;
    }
    // For the "off means off" row the message is empty and this check always holds; the port
    // checks below carry that row.
    QVERIFY2(server.log().contains(message), server.log().constData());
    if (message.isEmpty()) {
        QCOMPARE(server.webPort(), quint16(0));
        QCOMPARE(server.plainPort(), quint16(0));
    } else {
        QVERIFY(server.log().contains("plain_enable") && server.log().contains("server.ini"));
    }
    QVERIFY(server.stop());
}

void tst_ServerOperator::dataFolderModeIsLeftAlone()
{
    PreparedFolder prepared("opuser1");
    QVERIFY(prepared.ready);
    const QString folder = prepared.server.dataFolder();
    const QFileDevice::Permissions shared = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                            | QFileDevice::ReadGroup | QFileDevice::ExeGroup;
    // Owner may do anything, the group may read and enter, others nothing.
    setMode(folder, shared);
    QByteArray output;
    QCOMPARE(prepared.server.command({QStringLiteral("list-accounts")}, &output), 0);
    QCOMPARE(modeOf(folder), shared);
    QVERIFY(prepared.server.start());
    // The service logs a warning about the folder's mode but leaves the mode as it found it.
    QTRY_VERIFY(prepared.server.log().contains("others can read"));
    QCOMPARE(modeOf(folder), shared);
    QVERIFY(prepared.server.stop());

    // A folder the service makes is its owner's alone.
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(prepared.server.start());
    // With no folder there, the service makes one that only its owner may read, write or enter.
    QCOMPARE(modeOf(folder), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(prepared.server.stop());
}

void tst_ServerOperator::oneServicePerDataFolder()
{
    ServerProcess first;
    QVERIFY(first.start());
    // ports.ini exists only while a service runs on this folder.
    const QString ports = QDir(first.dataFolder()).filePath(QStringLiteral("ports.ini"));
    QVERIFY(QFileInfo::exists(ports));

    QProcess second;
    // The same arguments point a second service at the same data folder.
    second.start(QStringLiteral(KELVO_SERVER_BINARY), first.arguments());
    QVERIFY(second.waitForFinished(15000));
    QVERIFY(second.exitCode() != 0);
    const QByteArray said = second.readAllStandardError();
    // The refusal names the process id of the service that holds the folder.
    QVERIFY2(said.contains("another kelvo-server") && said.contains(QByteArray::number(first.process().processId())),
             said.constData());
    // The refused one leaves the running one's ports alone.
    QVERIFY(QFileInfo::exists(ports));
    ApiTestClient client;
    QVERIFY(client.connectTo(first.apiPort(), first.caPem()));
    QVERIFY(first.stop());
    // A normal stop removes ports.ini.
    QVERIFY(!QFileInfo::exists(ports));

    // A service killed outright leaves a lock that the next start takes over.
    QVERIFY(first.start());
    // kill ends the service without its own clean-up, so its lock stays behind; the start after it
    // must still succeed.
    first.kill();
    QVERIFY(first.start());
    QVERIFY(first.stop());
}

QTEST_GUILESS_MAIN(tst_ServerOperator)
#include "tst_ServerOperator.moc"
