// The file manager's pipe: the exact answer of a menu command, silence for
// everything else, and no way in for another user.
#include "IPCServer.h"
#include "OtherUser.h"
#include "UserRuntimeFolder.h"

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

#include <cstring>
#include <string>

namespace {

const QString kPipe = QStringLiteral("KelvoPipe");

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
QByteArray exchange(const QByteArray &bytes)
{
    QLocalSocket socket;
    socket.connectToServer(IPCServer::socketPath(kPipe));
    if (!socket.waitForConnected(2000))
        return QByteArray("not connected");
    socket.write(bytes);
    socket.waitForBytesWritten(2000);
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    while (socket.state() == QLocalSocket::ConnectedState && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        answer += socket.readAll();
    }
    answer += socket.readAll();
    return answer;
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
    void socketForTheUserOnly();
    void anotherUser_data();
    void anotherUser();
    void foreignSocketLeftAlone();

private:
    IPCServer *m_server = nullptr;
};

void tst_IPCServer::initTestCase()
{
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
    QTest::newRow("path cut at its zero byte")
        << packet(IPCPacket::CmdReq, command(IPCMenuCmdReq::GetLink, {QByteArray("/a\0tail", 7)}))
        << int(IPCMenuCmdReq::GetLink) << QStringList{"/a"};
    // A body without the action still counts as a link command.
    IPCMenuCmdReq partial;
    partial.add_filepath("/p");
    QTest::newRow("no action") << packet(IPCPacket::CmdReq, partial.SerializePartialAsString())
                               << int(IPCMenuCmdReq::GetLink) << QStringList{"/p"};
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

    QCOMPARE(answer.toHex(' '), QByteArray("06 00 00 00 08 04 12 02 08 01"));
    QCOMPARE(spy.size(), 1);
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
    QCOMPARE(exchange(bytes), QByteArray());
    QCOMPARE(spy.size(), 0);
}

void tst_IPCServer::socketForTheUserOnly()
{
    const QString path = IPCServer::socketPath(kPipe);
    QVERIFY(UserRuntimeFolder::isPrivateFolder(QFileInfo(path).path()));
    struct stat info;
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
    QVERIFY(S_ISSOCK(info.st_mode));
    QCOMPARE(info.st_uid, ::geteuid());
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
        for (QString above = QFileInfo(QString::fromLocal8Bit(folder)).path(); above != QLatin1String("/");
             above = QFileInfo(above).path()) {
            struct stat info;
            const QByteArray name = QFile::encodeName(above);
            if (::stat(name.constData(), &info) == 0 && (info.st_mode & S_IXOTH) == 0) {
                opened.append({name, info.st_mode & 07777});
                QCOMPARE(::chmod(name.constData(), (info.st_mode & 07777) | S_IXOTH), 0);
            }
        }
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
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            return 10;
        if (::write(fd, request.constData(), size_t(request.size())) != request.size())
            return 11;
        char answer[16];
        return ::read(fd, answer, sizeof(answer)) > 0 ? 12 : 11;
    };
    // The server answers only while this process turns its event loop.
    const int result = OtherUser::run(
        uid, gid, peer, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }, 10000);
    ::chmod(folder.constData(), folderInfo.st_mode & 07777);
    ::chmod(socketName.constData(), socketInfo.st_mode & 07777);
    for (const auto &entry : std::as_const(opened))
        ::chmod(entry.first.constData(), entry.second);
    QCOMPARE(result, folderOpened ? 11 : 10);
    QCOMPARE(spy.size(), 0);
}

void tst_IPCServer::foreignSocketLeftAlone()
{
    const passwd *nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        QSKIP("needs root to give a socket to the user nobody");
    const QString name = QStringLiteral("KelvoPipeForeign");
    const QByteArray path = QFile::encodeName(IPCServer::socketPath(name));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::close(fd);
    QCOMPARE(::chown(path.constData(), nobody->pw_uid, nobody->pw_gid), 0);

    IPCServer other;
    QVERIFY(!other.Start(name));
    struct stat info;
    QCOMPARE(::lstat(path.constData(), &info), 0);
    QCOMPARE(info.st_uid, nobody->pw_uid);
    ::unlink(path.constData());

    // A socket of our own left by a killed run is replaced.
    const int own = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QCOMPARE(::bind(own, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::close(own);
    IPCServer again;
    QVERIFY(again.Start(name));
}

QTEST_GUILESS_MAIN(tst_IPCServer)
#include "tst_IPCServer.moc"
