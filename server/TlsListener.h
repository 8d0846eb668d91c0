#pragma once

#include <QTcpServer>

// A listener that hands over each accepted descriptor instead of queueing a
// socket, so the API server can run the TLS handshake under its own limits.
class TlsListener : public QTcpServer
{
    Q_OBJECT

public:
    using QTcpServer::QTcpServer;

signals:
    void descriptorAccepted(qintptr descriptor);

protected:
    void incomingConnection(qintptr descriptor) override { emit descriptorAccepted(descriptor); }
};
