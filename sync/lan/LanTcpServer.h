#pragma once

#include "ClientEntry.h"

#include <QList>
#include <QMutex>
#include <QTcpServer>

#include <atomic>

// Serves file contents by SHA-1 to other clients on the local network, one
// connection object per accepted peer, every request in the transfer thread.
class LanTcpServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit LanTcpServer(QObject *parent = nullptr);
    ~LanTcpServer() override;

    void startListening(quint16 port);
    void setEnabled(bool on) { m_enabled.store(on); }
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
    std::atomic<bool> m_enabled{false};
};
