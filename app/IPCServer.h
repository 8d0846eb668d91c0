#pragma once

#include "KelIPC.pb.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

class QIODevice;
class QLocalServer;

Q_DECLARE_METATYPE(IPCMenuCmdReq_Action)

// The client's end of the file manager's pipe: one framed request per
// connection, answered at once; the command itself is handed on by signal.
// Only the user who runs the client may reach it.
class IPCServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int kReadWaitMs = 1000;
    static constexpr int kWriteWaitMs = 30000;
    static constexpr int kLengthBytes = 4;

    explicit IPCServer(QObject *parent = nullptr);
    ~IPCServer() override;

    bool Start(const QString &name);

    // Where the socket of a pipe name lies: in the user's private folder;
    // empty when there is none.
    static QString socketPath(const QString &name);
    // The frame answering the one request read from the device, or the one
    // request body; empty when nothing is answered.
    QByteArray answerConnection(QIODevice *device);
    QByteArray answerRequest(const QByteArray &body);

signals:
    void menuCmdReq(IPCMenuCmdReq_Action action, QList<QString> paths);

public slots:
    void handleConnection();
    void handleMenuCmdReq(IPCPacket *reqPack, IPCPacket *resPack);

private:
    QLocalServer *m_server = nullptr;
};
