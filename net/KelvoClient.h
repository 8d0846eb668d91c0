#pragma once

#include "Kel.pb.h"
#include "TreeItem.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSslError>
#include <QSslSocket>
#include <QString>
#include <QTimer>

#include <atomic>

Q_DECLARE_METATYPE(Packet *)

// The program's one connection to the API server: frames of a 4-byte
// big-endian length and a Packet, numbered for the life of the process,
// kept alive by a ping and a watchdog. Every answer and server event comes
// out as one typed signal. It never reconnects on its own, but paces the
// reconnections its users ask for. Nothing in it waits for the network:
// its time limits are timers, so a stalled service never holds up the
// thread it lives in, which draws the windows.
class KelvoClient : public QObject
{
    Q_OBJECT

public:
    static constexpr int kHeartbeatRequestIntervalMs = 15000;
    static constexpr int kHeartbeatResponseIntervalMs = 45000;
    // Bytes handed to the socket that make no progress for this long close the connection.
    static constexpr int kWriteWaitMs = 30000;
    // Reconnections asked for start at most once per period, counted from the start of the attempt before.
    static constexpr int kReconnectPeriodMs = 5000;
    // Far above any frame the server sends; anything larger is a broken or
    // hostile peer, not a frame to buffer.
    static constexpr qint32 kMaxFrameLength = 64 * 1024 * 1024;

    static KelvoClient *instance();

    void connectToServer(int timeoutMs);
    // A new attempt after a failed or lost connection: at once when the
    // attempt before began at least one reconnection period ago, else when
    // that period is over, so a service that refuses or drops every
    // connection at once is not hammered.
    void reconnectToServer(int timeoutMs);
    // Up, and under TLS with the handshake done.
    bool isConnected() const;
    // Also drops a reconnection that is waiting for its turn.
    void disconnectFromServer();
    bool isLoggedIn() const;
    QString token() const;
    QString secret() const;

    void sendVersionRequest(qint32 version);
    void requestToken(const QString &accountName, const QString &password, const QString &resource);
    void login(const QString &token, const QString &secret);
    void createAccount(const QString &userName, const QString &email, const QString &password);
    void requestFileTree(const QString &pathName, qint64 revision);
    qint64 requestFileOperation(const TreeItem &item);
    void requestPublicUrl(const TreeItem &item);
    void requestAccountInfo();
    void sendPing();

    // Received bytes, as the socket delivers them: frames are assembled
    // across calls and every complete one is dispatched in order.
    void processIncoming(const QByteArray &bytes);
    // Drops the unfinished frame and every byte not yet consumed.
    void discardIncoming();

    int heartbeatRequestInterval() const;
    int heartbeatResponseInterval() const;
    // Test-only: shortens the ping and watchdog periods.
    void setHeartbeatIntervalsForTesting(int requestMs, int responseMs);
    // Test-only: shortens the reconnection period and the write wait.
    void setReconnectPeriodForTesting(int periodMs);
    void setWriteWaitForTesting(int waitMs);

signals:
    void connectEvent();
    void versionReceived(qint32 curVer, qint32 minVer);
    void accountCreated(AccountCreateResponse_Error error);
    void accountTokenReceived(AccountTokenResponse_Error error, const QString &token, const QString &secret);
    void accountLoginReceived(AccountLoginResponse_Error error);
    void generatePublicUrlReceived(const TreeItem &item, const QString &link, GeneratePublicUrlResponse_Status status);
    void fileTreeReceived(qlonglong lastRevision, const QString &pathName, const QList<TreeItem> &items);
    void fileOperationReceived(qlonglong seq, const TreeItem &item, FileOperationResult_Error error);
    void eventReceived(qlonglong opver);
    void accountInfoReceived(const QString &userName, const QString &email, const QString &ssoUrl,
                             qlonglong bytesAvailable, qlonglong bytesUsed);
    void serverClosed();

public slots:
    void sendPacket(Packet *packet);
    void onReadyRead();
    void onConnectEvent();
    void onConnectTimeout();
    void onSocketError(QAbstractSocket::SocketError error);
    void onHeartbeatRequestTimerOut();
    void onHeartbeatResponseTimerOut();
    void onEncrypted();
    void onSslErrors(const QList<QSslError> &errors);

private:
    KelvoClient();
    ~KelvoClient() override;

    qint64 send(Packet::Type type, const ::google::protobuf::MessageLite &body);
    void dispatch(QByteArray frame);
    void closeForProtocolError(qint64 length);
    // Bytes still on their way out, plain and encrypted.
    qint64 pendingWrites() const;
    void onBytesWritten();
    void onWriteTimeout();

    void handleFileEvent(const Packet &packet);
    void handleVersionResponse(const Packet &packet);
    void handleAccountTokenResponse(const Packet &packet);
    void handleAccountLoginResponse(const Packet &packet);
    void handleAccountCreateResponse(const Packet &packet);
    void handleFileOperationResponse(const Packet &packet);
    void handleFileTreeResponse(Packet &packet);
    void handleGeneratePublicUrlResponse(const Packet &packet);
    void handleAccountInfoResponse(const Packet &packet);

    qint64 m_nextSeq = 0;
    const bool m_tls;
    QSslSocket m_socket;
    mutable QMutex m_credentialsLock;
    QString m_token;
    QString m_secret;
    QTimer m_connectTimer;
    qint32 m_expectedLength = -1;
    QByteArray m_readBuffer;
    std::atomic<bool> m_loggedIn{false};
    QTimer m_heartbeatRequestTimer;
    QTimer m_heartbeatResponseTimer;
    QTimer m_writeTimer;
    QTimer m_reconnectTimer;
    int m_reconnectTimeoutMs = 0;
    int m_reconnectPeriodMs = kReconnectPeriodMs;
    QElapsedTimer m_sinceAttempt;
};
