#pragma once

#include "KelIPC.pb.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

class QLocalServer;

Q_DECLARE_METATYPE(IPCMenuCmdReq_Action)

// The client's end of the file manager's pipe: one framed request per
// connection, answered at once; the command itself is handed on by signal.
// Only the user who runs the client may reach it. Connections are served
// from the event loop, a bounded number at a time; the others wait their
// turn in the listening socket's queue.
class IPCServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int kReadWaitMs = 1000;
    static constexpr int kWriteWaitMs = 30000;
    static constexpr int kLengthBytes = 4;
    // The file manager's requests are a few paths; a larger one is refused
    // before it is gathered.
    static constexpr qint32 kMaxRequestBytes = 16 * 1024 * 1024;
    // Far more than the file manager ever opens at once, few enough that a
    // crowd of peers costs a bounded number of descriptors.
    static constexpr int kMaxConnections = 32;

    explicit IPCServer(QObject *parent = nullptr);
    ~IPCServer() override;

    bool Start(const QString &name);

    // Where the socket of a pipe name lies: in the user's private folder;
    // empty when there is none.
    static QString socketPath(const QString &name);
    // What the bytes a connection received so far make of its one request;
    // once complete, its body.
    enum class RequestState { Incomplete, Complete, Refused };
    static RequestState readRequest(const QByteArray &received, QByteArray *body);
    // The frame answering one request body; empty when nothing is answered.
    QByteArray answerRequest(const QByteArray &body);

signals:
    void menuCmdReq(IPCMenuCmdReq_Action action, QList<QString> paths);

public slots:
    void handleConnection();
    void handleMenuCmdReq(IPCPacket *reqPack, IPCPacket *resPack);

private:
    void onConnectionFinished();

    QLocalServer *m_server = nullptr;
    int m_connections = 0;
};
