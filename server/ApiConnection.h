#pragma once

#include "ApiService.h"
#include "FrameDecoder.h"

#include <QObject>
#include <QTimer>

class QTcpSocket;

// One client's connection to the API server: frames in, the service's
// answers out, under limits that keep a silent or hostile peer from holding
// resources (frame size, unsent bytes, idle time, time to finish a frame).
class ApiConnection : public QObject
{
    Q_OBJECT

public:
    // Takes ownership of the connected (and, for TLS, encrypted) socket.
    ApiConnection(QTcpSocket *socket, ApiService &service, const ServerSettings &settings,
                  QObject *parent = nullptr);
    ~ApiConnection() override;

    qint64 account() const { return m_session.account; }
    void sendEvent(qint64 revision);
    QString peer() const { return m_peer; }

signals:
    void storageChanged(qint64 account, qint64 revision);
    void closed();

private:
    void onReadyRead();
    void send(const QByteArray &packet);
    void drop(const char *reason);

    QTcpSocket *m_socket;
    ApiService &m_service;
    const ServerSettings &m_settings;
    ApiService::Session m_session;
    FrameDecoder m_decoder;
    QTimer m_idleTimer;
    QTimer m_frameTimer;
    QString m_peer;
    bool m_closing = false;
};
