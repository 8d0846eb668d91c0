// The file manager's pipe: the exact answer of a menu command, silence for
// everything else, no way in for another user, and no peer that can hold
// up the event loop or take all descriptors.
#include "IPCServer.h"
#include "LoopLatencyProbe.h"
#include "OtherUser.h"
#include "UserRuntimeFolder.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>
#include <QtEndian>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Every test uses this server name; socketPath turns it into the socket file's path.
const QString kPipe = QStringLiteral("KelvoPipe");

// Frames a body the way the server reads it: a four-byte little-endian length, then the body. A
// 300-byte body gets the prefix 2c 01 00 00.
QByteArray frame(const QByteArray &body)
{
    char prefix[4];
    qToLittleEndian<qint32>(qint32(body.size()), prefix);
    return QByteArray(prefix, 4) + body;
}

QByteArray packet(IPCPacket::Type type, const std::string &body)
{
    IPCPacket p;
    p.set_type(type);
    p.set_messagebody(body);
    const std::string bytes = p.SerializeAsString();
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// Each path goes in as raw bytes, so a zero byte inside a path is kept.
std::string command(IPCMenuCmdReq::Action action, const QList<QByteArray> &paths)
{
    IPCMenuCmdReq req;
    req.set_action(action);
    for (const QByteArray &path : paths)
        req.add_filepath(std::string(path.constData(), size_t(path.size())));
    return req.SerializeAsString();
}

// Sends bytes as the file manager would and returns what came back before
// the server closed the connection.
QByteArray exchange(const QByteArray &bytes, int timeoutMs = 5000)
{
    // The server runs on this same thread, so it accepts and answers only while the loop below
    // processes events.
    QLocalSocket socket;
    socket.connectToServer(IPCServer::socketPath(kPipe));
    if (!socket.waitForConnected(2000))
        return QByteArray("not connected");
    socket.write(bytes);
    socket.waitForBytesWritten(2000);
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    // Reads until the server drops the connection or the timeout passes. An answered request
    // returns early; an unanswered one costs the whole wait.
    while (socket.state() == QLocalSocket::ConnectedState && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        answer += socket.readAll();
    }
    // Picks up bytes that arrived together with the close.
    answer += socket.readAll();
    return answer;
}

// The exact bytes a menu command must get back; the tests below compare them hex by hex.
const QByteArray kAnswer("\x06\x00\x00\x00\x08\x04\x12\x02\x08\x01", 10);

// A peer on a descriptor of its own that sends its bytes and never reads
// until asked what came back; -1 when the listening queue had no room.
int openPeer(const QByteArray &bytes)
{
    const QByteArray path = QFile::encodeName(IPCServer::socketPath(kPipe));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // Non-blocking, so a full listening queue makes connect fail at once instead of waiting, and
    // later reads return only what is there.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // An empty byte array leaves the peer connected and silent.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
        || (!bytes.isEmpty() && ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What a peer has been sent so far; true in *closed once the server closed it.
QByteArray peerReceived(int fd, bool *closed)
{
    QByteArray received;
    char buffer[256];
    for (;;) {
        // Drains the socket. A read of 0 means the server closed it, while EAGAIN only means that
        // nothing more is waiting yet.
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got > 0) {
            received.append(buffer, qsizetype(got));
            continue;
        }
        *closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return received;
    }
}

int openDescriptors()
{
    // Counts this process's open descriptors; only the difference between two counts is used.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

} // namespace

class tst_IPCServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void menuCommand_data();
    void menuCommand();
    void noAnswer_data();
    void noAnswer();
    void peersNeverHoldTheLoop_data();
    void peersNeverHoldTheLoop();
    void socketForTheUserOnly();
    void anotherUser_data();
    void anotherUser();
    void foreignSocketLeftAlone();

private:
    // One server, started once, serves every row, so each row must leave it able to accept again.
    IPCServer *m_server = nullptr;
};

void tst_IPCServer::initTestCase()
{
    // Parented to the test object so it lives until the last row.
    m_server = new IPCServer(this);
    QVERIFY(m_server->Start(kPipe));
}

void tst_IPCServer::menuCommand_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("action");
    QTest::addColumn<QStringList>("paths");

    QTest::newRow("link, two paths")
        << packet(IPCPacket::CmdReq, command(IPCMenuCmdReq::GetLink, {"/home/u/Kelvo/a.txt", "/home/u/Kelvo/b.txt"}))
        << int(IPCMenuCmdReq::GetLink) << QStringList{"/home/u/Kelvo/a.txt", "/home/u/Kelvo/b.txt"};
    QTest::newRow("share") << packet(IPCPacket::CmdReq, command(IPCMenuCmdReq::ShareFile, {"/x"}))
                           << int(IPCMenuCmdReq::ShareFile) << QStringList{"/x"};
    QTest::newRow("refresh") << packet(IPCPacket::CmdReq, command(IPCMenuCmdReq::Refresh, {}))
                             << int(IPCMenuCmdReq::Refresh) << QStringList{};
    QTest::newRow("non-ASCII path")
        << packet(IPCPacket::CmdReq, command(IPCMenuCmdReq::GetLink, {QStringLiteral("/home/u/K盘/报告 é.txt").toUtf8()}))
        << int(IPCMenuCmdReq::GetLink) << QStringList{QStringLiteral("/home/u/K盘/报告 é.txt")};
    // The path bytes hold a zero in the middle; only what comes before it is expected.
    QTest::newRow("path cut at its zero byte")
        << packet(IPCPacket::CmdReq, command(IPCMenuCmdReq::GetLink, {QByteArray("/a\0tail", 7)}))
        << int(IPCMenuCmdReq::GetLink) << QStringList{"/a"};
    // A body without the action still counts as a link command.
    IPCMenuCmdReq partial;
    partial.add_filepath("/p");
    // SerializePartialAsString writes the message without checking that it is fully initialized,
    // so the unset action is simply absent.
    QTest::newRow("no action") << packet(IPCPacket::CmdReq, partial.SerializePartialAsString())
                               << int(IPCMenuCmdReq::GetLink) << QStringList{"/p"};
    // Only the first ten bytes of the command are sent. The row expects the action and the first
    // path to arrive and the cut-off second path to be dropped.
    QTest::newRow("body cut short")
        << packet(IPCPacket::CmdReq, command(IPCMenuCmdReq::ShareFile, {"/first", "/second"}).substr(0, 10))
        << int(IPCMenuCmdReq::ShareFile) << QStringList{"/first"};
}

void tst_IPCServer::menuCommand()
{
    QFETCH(QByteArray, body);
    QFETCH(int, action);
    QFETCH(QStringList, paths);
    QSignalSpy spy(m_server, &IPCServer::menuCmdReq);

    const QByteArray answer = exchange(frame(body));

    // Hex with spaces, so that a mismatch shows byte by byte.
    QCOMPARE(answer.toHex(' '), QByteArray("06 00 00 00 08 04 12 02 08 01"));
    QCOMPARE(spy.size(), 1);
    // The signal's first argument is the action and the second is the path list.
    QCOMPARE(int(spy.at(0).at(0).value<IPCMenuCmdReq_Action>()), action);
    QCOMPARE(spy.at(0).at(1).value<QList<QString>>(), paths);
}

void tst_IPCServer::noAnswer_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("state request") << frame(packet(IPCPacket::StateReq, "\x0a\x02/a"));
    QTest::newRow("answer type") << frame(packet(IPCPacket::CmdRes, "\x08\x01"));
    QTest::newRow("silent client") << QByteArray();
    QTest::newRow("short length") << QByteArray("\x04\x00", 2);
    QTest::newRow("short body") << QByteArray("\x04\x00\x00\x00\x08\x03", 6);
    QTest::newRow("not a packet") << frame(QByteArray("\xff\xff\xff\xff", 4));
    QTest::newRow("packet without body") << frame(QByteArray("\x08\x03", 2));
    QTest::newRow("negative length") << QByteArray("\xfe\xff\xff\xff\x08\x03", 6);
    QTest::newRow("huge length") << QByteArray("\xff\xff\xff\x7f\x08\x03", 6);
}

void tst_IPCServer::noAnswer()
{
    QFETCH(QByteArray, bytes);
    QSignalSpy spy(m_server, &IPCServer::menuCmdReq);
    // An empty result means the server closed the connection, or the five-second wait ran out,
    // without sending a single byte.
    QCOMPARE(exchange(bytes), QByteArray());
    QCOMPARE(spy.size(), 0);
}

void tst_IPCServer::peersNeverHoldTheLoop_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("peers");
    QTest::addColumn<QByteArray>("answer");
    const QByteArray request = frame(packet(IPCPacket::CmdReq, command(IPCMenuCmdReq::Refresh, {"/r"})));
    // Only two of the four length bytes.
    const QByteArray halfLength("\x0a\x00", 2);
    // Cut in the middle of a full frame, so the server gets a length but never the whole body.
    const QByteArray halfBody = request.left(request.size() / 2);
    // Requests written in full whose peers never read: the answer waits for
    // them, the event loop does not.
    QTest::newRow("silent") << QByteArray() << 1 << QByteArray();
    QTest::newRow("half a length") << halfLength << 1 << QByteArray();
    QTest::newRow("half a body") << halfBody << 1 << QByteArray();
    // These peers do get the answer, which stays unread in their sockets until the end.
    QTest::newRow("never reads") << request << 1 << kAnswer;
    QTest::newRow("silent, several") << QByteArray() << 8 << QByteArray();
    QTest::newRow("half a body, several") << halfBody << 8 << QByteArray();
    QTest::newRow("never reads, several") << request << 8 << kAnswer;
    // More than are served at once and than the server keeps queued, yet
    // few enough for the listening queue to leave room for the real command.
    QTest::newRow("silent crowd") << QByteArray() << 100 << QByteArray();
}

void tst_IPCServer::peersNeverHoldTheLoop()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, peers);
    QFETCH(QByteArray, answer);
    constexpr qint64 kMaxLatenessMs = 500;
    // Served at once, kept queued by the local server, and a margin.
    constexpr int kMaxServerDescriptors = IPCServer::kMaxConnections + 30 + 8;

    // Taken before any peer opens, so that the test's own descriptors can be subtracted later.
    const int before = openDescriptors();
    LoopLatencyProbe probe;
    QList<int> fds;
    // The server takes them as they come, so the listening queue stays short.
    for (int i = 0, tries = 0; i < peers && tries < 10 * peers; ++tries) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const int fd = openPeer(bytes);
        if (fd >= 0) {
            fds.append(fd);
            ++i;
        }
    }
    QCOMPARE(fds.size(), peers);
    // A real command right after them is answered once its turn comes.
    QSignalSpy spy(m_server, &IPCServer::menuCmdReq);
    // Twenty seconds, because the command may have to wait behind every peer before it is served.
    QCOMPARE(exchange(frame(packet(IPCPacket::CmdReq, command(IPCMenuCmdReq::GetLink, {"/k"}))), 20000).toHex(' '),
             kAnswer.toHex(' '));
    // Peers that send a full request emit the signal too, so only the last emission is checked for
    // /k.
    QVERIFY(spy.size() >= 1);
    QCOMPARE(spy.constLast().at(1).value<QList<QString>>(), QStringList{"/k"});

    // Every peer is closed in the end, having seen what a peer sees.
    QHash<int, QByteArray> received;
    QSet<int> closed;
    int largestServerSide = 0;
    const QDeadlineTimer deadline(30000);
    while (closed.size() < fds.size() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Server-side count: all descriptors minus those open before and the peers' own ends. The
        // largest value sampled during the wait is kept.
        largestServerSide = qMax(largestServerSide, openDescriptors() - before - int(fds.size()));
        for (int fd : std::as_const(fds)) {
            bool done = false;
            received[fd] += peerReceived(fd, &done);
            if (done)
                closed.insert(fd);
        }
    }
    // Closed before the checks, since a failing QCOMPARE returns at once and would leave them open
    // for later rows.
    for (int fd : std::as_const(fds))
        ::close(fd);
    QCOMPARE(closed.size(), fds.size());
    for (int fd : std::as_const(fds))
        QCOMPARE(received.value(fd).toHex(' '), answer.toHex(' '));
    // The loop must never have run 500 ms late, and the server's largest sampled count may not
    // exceed what it serves, plus its queue, plus the margin.
    QVERIFY2(probe.largestLatenessMs() < kMaxLatenessMs, qPrintable(QString::number(probe.largestLatenessMs())));
    QVERIFY2(largestServerSide <= kMaxServerDescriptors, qPrintable(QString::number(largestServerSide)));
}

void tst_IPCServer::socketForTheUserOnly()
{
    const QString path = IPCServer::socketPath(kPipe);
    // The socket's folder must be one that UserRuntimeFolder reports as private.
    QVERIFY(UserRuntimeFolder::isPrivateFolder(QFileInfo(path).path()));
    struct stat info;
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    QCOMPARE(info.st_uid, ::geteuid());
    // No permission bits at all for group or others.
    QCOMPARE(int(info.st_mode & 077), 0);
}

void tst_IPCServer::anotherUser_data()
{
    QTest::addColumn<bool>("folderOpened");
    QTest::newRow("private folder") << false;
    // Even a folder and socket opened to all by mistake let no one else in.
    QTest::newRow("folder opened to all") << true;
}

void tst_IPCServer::anotherUser()
{
    QFETCH(bool, folderOpened);
    // The peer runs as the user nobody, and switching to that user takes root.
    const passwd *nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        QSKIP("needs root to run a peer as the user nobody");
    const QString path = IPCServer::socketPath(kPipe);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
    const QByteArray socketName = QFile::encodeName(path);
    struct stat folderInfo;
    struct stat socketInfo;
    QCOMPARE(::stat(folder.constData(), &folderInfo), 0);
    QCOMPARE(::stat(socketName.constData(), &socketInfo), 0);
    // The folders above (a test's temporary home) are opened for the walk as well.
    QList<QPair<QByteArray, mode_t>> opened;
    if (folderOpened) {
        // Walks every folder above the socket's own up to the root, adding search permission for
        // others where it is missing and remembering the old mode.
        for (QString above = QFileInfo(QString::fromLocal8Bit(folder)).path(); above != QLatin1String("/");
             above = QFileInfo(above).path()) {
            struct stat info;
            const QByteArray name = QFile::encodeName(above);
            if (::stat(name.constData(), &info) == 0 && (info.st_mode & S_IXOTH) == 0) {
                opened.append({name, info.st_mode & 07777});
                QCOMPARE(::chmod(name.constData(), (info.st_mode & 07777) | S_IXOTH), 0);
            }
        }
        // Folder and socket are opened to everyone, so only the server itself can keep the other
        // user out.
        QCOMPARE(::chmod(folder.constData(), 0755), 0);
        QCOMPARE(::chmod(socketName.constData(), 0777), 0);
    }
    const QByteArray request = frame(packet(IPCPacket::CmdReq, command(IPCMenuCmdReq::GetLink, {"/home/u/secret"})));
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    QSignalSpy spy(m_server, &IPCServer::menuCmdReq);

    // Exit status: 10 connect refused, 11 no answer, 12 answered.
    const auto peer = [&socketName, &request] {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketName.constData(), size_t(socketName.size()));
        // A blocking socket, so read waits for either an answer or the close.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            return 10;
        if (::write(fd, request.constData(), size_t(request.size())) != request.size())
            return 11;
        char answer[16];
        // A close without data, or an error, counts as no answer.
        return ::read(fd, answer, sizeof(answer)) > 0 ? 12 : 11;
    };
    // The server answers only while this process turns its event loop.
    const int result = OtherUser::run(
        uid, gid, peer, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }, 10000);
    ::chmod(folder.constData(), folderInfo.st_mode & 07777);
    ::chmod(socketName.constData(), socketInfo.st_mode & 07777);
    // Modes are restored before the checks, so a failing comparison leaves nothing opened.
    for (const auto &entry : std::as_const(opened))
        ::chmod(entry.first.constData(), entry.second);
    // With the private folder the other user cannot even connect. With the opened folder it
    // connects but gets no answer, and in both cases no menu signal is emitted.
    QCOMPARE(result, folderOpened ? 11 : 10);
    QCOMPARE(spy.size(), 0);
}

void tst_IPCServer::foreignSocketLeftAlone()
{
    const passwd *nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        QSKIP("needs root to give a socket to the user nobody");
    // A separate name, so the server used by the other tests keeps its socket.
    const QString name = QStringLiteral("KelvoPipeForeign");
    const QByteArray path = QFile::encodeName(IPCServer::socketPath(name));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding creates the socket file, and closing the descriptor leaves that file with no
    // listener.
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::close(fd);
    QCOMPARE(::chown(path.constData(), nobody->pw_uid, nobody->pw_gid), 0);

    IPCServer other;
    // A socket file owned by another user must make Start fail, and the file must stay in place
    // with its owner unchanged.
    QVERIFY(!other.Start(name));
    struct stat info;
    QCOMPARE(::lstat(path.constData(), &info), 0);
    QCOMPARE(info.st_uid, nobody->pw_uid);
    ::unlink(path.constData());

    // A socket of our own left by a killed run is replaced.
    const int own = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // A leftover socket of this user, bound and then closed with no listener, the way a killed run
    // would leave it.
    QCOMPARE(::bind(own, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::close(own);
    IPCServer again;
    // Start must succeed and take over that socket path.
    QVERIFY(again.Start(name));
}

// Runs the slots in order under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_IPCServer)
#include "tst_IPCServer.moc"
