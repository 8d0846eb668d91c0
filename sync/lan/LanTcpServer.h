#pragma once

#include "ClientEntry.h"

#include <QList>
#include <QHostAddress>
#include <QMutex>
#include <QTcpServer>

#include <atomic>

// Serves file contents by SHA-1 to other clients on the local network, one
// connection object per accepted peer, every request in the transfer thread.
class LanTcpServer : public QTcpServer
{
    Q_OBJECT

public:
    // Each connection costs a thread and descriptors: a crowd is refused
    // beyond these, in all and from one peer address.
    static constexpr int kMaxConnections = 64;
    static constexpr int kMaxConnectionsPerAddress = 8;
    // Accepting pauses for this long when the process has no descriptor left.
    static constexpr int kAcceptPauseMs = 1000;

    explicit LanTcpServer(QObject *parent = nullptr);
    ~LanTcpServer() override;

    void startListening(quint16 port);
    // The port listened on while LAN exchange is on; 0 for any free one.
    void setPort(quint16 port) { m_port.store(port); }
    // Listens only while on, so a computer with LAN exchange off offers the
    // network nothing; the switch takes effect in the server's own thread.
    void setEnabled(bool on);
    bool isEnabled() const { return m_enabled.load(); }
    // Flags every live connection to stop before its next chunk.
    void stopAllTransfers();

    static QList<ClientEntry *> clientList;
    static QMutex clientListLock;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

protected slots:
    void cleanUp();

private:
    void followSwitch();
    void onAcceptError(QAbstractSocket::SocketError error);
    // Under the list's lock: room for one more connection from this address.
    static bool hasRoomFor(const QHostAddress &address);

    std::atomic<bool> m_enabled{false};
    std::atomic<quint16> m_port{0};
};
