#pragma once

#include "ApiService.h"
#include "FrameDecoder.h"

#include <QList>
#include <QObject>
#include <QTimer>

class QTcpSocket;
class QThreadPool;

// One client's connection to the API server: frames in, the service's
// answers out, under limits that keep a silent or hostile peer from holding
// resources (frame size, unsent bytes, idle time, time to finish a frame).
class ApiConnection : public QObject
{
    Q_OBJECT

public:
    // Takes ownership of the connected (and, for TLS, encrypted) socket.
    // Every request runs in `pool`, which must outlive the connection's jobs.
    ApiConnection(QTcpSocket *socket, ApiService &service, const ServerSettings &settings, QThreadPool &pool,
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
    void handleFrames();
    void finishFrame(const ApiService::Outcome &outcome, const ApiService::Session &session, const QByteArray &frame);
    void send(const QByteArray &packet);
    void drop(const char *reason);
    void closeAfterWriting(const char *reason);

    QTcpSocket *m_socket;
    ApiService &m_service;
    const ServerSettings &m_settings;
    QThreadPool &m_pool;
    ApiService::Session m_session;
    FrameDecoder m_decoder;
    // Frames received but not yet handled, while a request's work is out.
    QList<QByteArray> m_frames;
    bool m_waiting = false;
    QTimer m_idleTimer;
    QTimer m_frameTimer;
    QString m_peer;
    bool m_closing = false;
    // Writing its last answer before it closes; nothing more is read or sent.
    bool m_lingering = false;
};
