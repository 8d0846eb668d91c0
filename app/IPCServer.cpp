/*
 * Serves the file manager's requests over a local socket in the user's private runtime folder.
 * Each accepted peer must run as the same effective user; it is then handed to an IPCConnection,
 * which gathers bytes through readRequest and sends back what answerRequest builds. A frame is a
 * four-byte little-endian signed length followed by that many bytes of a serialized IPCPacket.
 * m_connections counts live connections against kMaxConnections, and each finished connection
 * frees a slot and queues another accept pass.
 */
#include "IPCServer.h"

#include "IPCConnection.h"
#include "UserRuntimeFolder.h"

#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtEndian>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Reads the kernel's record of the connecting process's credentials; a failed query or a short
// answer counts as a stranger.
bool peerIsOwnUser(qintptr descriptor)
{
    ucred credentials = {};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof(credentials))
        return false;
    return credentials.uid == ::geteuid();
}

} // namespace

IPCServer::IPCServer(QObject *parent)
    : QObject(parent)
{
    // Registered so menuCmdReq can travel over queued connections, as the controller connects to
    // it.
    qRegisterMetaType<IPCMenuCmdReq_Action>("IPCMenuCmdReq_Action");
    qRegisterMetaType<QList<QString>>("QList<QString>");
}

IPCServer::~IPCServer() = default;

QString IPCServer::socketPath(const QString &name)
{
    const QString folder = UserRuntimeFolder::path();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + name;
}

bool IPCServer::Start(const QString &name)
{
    qDebug() << "IPCServer::Start";
    m_server = new QLocalServer(this);
    const QString path = socketPath(name);
    // No private folder, or a path that cannot be made free, ends the start with false before
    // anything listens.
    if (path.isEmpty() || !UserRuntimeFolder::clearStaleSocket(path))
        return false;
    // Limits who may open the socket file to its owner, ahead of the per-peer check.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path))
        return false;
    qDebug().noquote() << "fullServerName: " << QStringLiteral("\"%1\"").arg(m_server->fullServerName());
    connect(m_server, &QLocalServer::newConnection, this, &IPCServer::handleConnection);
    return true;
}

void IPCServer::handleConnection()
{
    // At the bound the rest stay queued: the local server stops accepting
    // once its own short list is full, so a crowd costs no descriptors.
    while (m_connections < kMaxConnections) {
        QLocalSocket *socket = m_server->nextPendingConnection();
        if (!socket)
            return;
        qDebug() << "handleConnection()";
        // Another user who reached the socket gets nothing, not even a read.
        if (!peerIsOwnUser(socket->socketDescriptor())) {
            qDebug() << "IPCServer::handleConnection refused a peer of another user";
            socket->close();
            socket->deleteLater();
            continue;
        }
        ++m_connections;
        auto *connection = new IPCConnection(socket, this);
        connect(connection, &IPCConnection::finished, this, &IPCServer::onConnectionFinished);
    }
}

void IPCServer::onConnectionFinished()
{
    --m_connections;
    // The next one waiting is taken from the event loop, not from inside
    // the one that just ended.
    QMetaObject::invokeMethod(this, &IPCServer::handleConnection, Qt::QueuedConnection);
}

IPCServer::RequestState IPCServer::readRequest(const QByteArray &received, QByteArray *body)
{
    if (received.size() < kLengthBytes)
        return RequestState::Incomplete;
    // Bytes 05 00 00 00 give a length of 5, so the request is complete once 9 bytes have arrived.
    const qint32 length = qFromLittleEndian<qint32>(received.constData());
    // A negative or oversized length refuses the connection before the body is gathered.
    if (length < 0 || length > kMaxRequestBytes)
        return RequestState::Refused;
    if (received.size() - kLengthBytes < length)
        return RequestState::Incomplete;
    *body = received.mid(kLengthBytes, length);
    return RequestState::Complete;
}

QByteArray IPCServer::answerRequest(const QByteArray &body)
{
    IPCPacket request;
    // An empty result makes the connection close without sending anything.
    if (!request.ParseFromArray(body.constData(), int(body.size())))
        return QByteArray();
    IPCPacket answer;
    if (request.type() == IPCPacket::CmdReq)
        handleMenuCmdReq(&request, &answer);
    // The answer is filled only for a CmdReq; otherwise its initialization check decides whether
    // any frame is sent.
    if (!answer.IsInitialized())
        return QByteArray();
    const std::string bytes = answer.SerializeAsString();
    char prefix[kLengthBytes];
    // Same framing that readRequest expects on the way in.
    qToLittleEndian<qint32>(qint32(bytes.size()), prefix);
    return QByteArray(prefix, kLengthBytes) + QByteArray(bytes.data(), qsizetype(bytes.size()));
}

void IPCServer::handleMenuCmdReq(IPCPacket *reqPack, IPCPacket *resPack)
{
    IPCMenuCmdReq command;
    // Whatever part of the body decodes is used.
    command.ParsePartialFromString(reqPack->messagebody());
    QList<QString> paths;
    for (const std::string &path : command.filepath())
        paths.append(QString::fromUtf8(path.c_str()));
    emit menuCmdReq(command.action(), paths);

    IPCMenuCmdRes result;
    // Success is reported without waiting for the command to be carried out.
    result.set_ret(true);
    resPack->set_type(IPCPacket::CmdRes);
    resPack->set_messagebody(result.SerializeAsString());
}
