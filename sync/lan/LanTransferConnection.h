#pragma once

#include <QByteArray>
#include <QThread>

#include <atomic>

class FilesAccess;
class QTcpSocket;
class QTimer;
class SyncPaths;

// One accepted LAN peer. Its socket and slots live in the transfer server's
// thread, so every request is served there; its own thread only idles until
// the peer has gone.
class LanTransferConnection : public QThread
{
    Q_OBJECT

public:
    // A peer that has not sent a complete request this long after connecting
    // or after its last reply is closed, so silent peers cannot hold slots.
    static constexpr int kRequestTimeoutMs = 5000;
    static constexpr int kWriteWaitMs = 30000;
    static constexpr qint64 kChunkBytes = 5 * 1048576;
    static constexpr qint64 kWriteBytes = 1048576;
    static constexpr qint64 kRequestBodyBytes = 49;
    static constexpr quint8 kCommandSend = 0x01;

    LanTransferConnection(qintptr socketDescriptor, QObject *parent);
    ~LanTransferConnection() override;

    void requestStop() { m_stopRequested.store(true); }
    bool stopRequested() const { return m_stopRequested.load(); }
    QTcpSocket *socket() const { return m_socket; }

    // Lets tests shorten the time for a request and the waits for written bytes; 0 restores them.
    static void setWaitMsForTesting(int milliseconds);

protected:
    void run() override;

private slots:
    void onReadyRead();
    void onDisconnected();
    void onRequestTimeOut();

private:
    void serveRequest();
    void socketDiagnostic(int line);
    bool writeAll(const char *data, qint64 length, int line);
    // The absolute path of a synchronised file with this content, or empty.
    QString servedPath(const QString &sha1);

    QTcpSocket *m_socket;
    QTimer *m_requestTimer;
    FilesAccess *m_files;
    SyncPaths *m_paths;
    qintptr m_descriptor;
    std::atomic<bool> m_stopRequested{false};
};
