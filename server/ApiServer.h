#pragma once

#include "ApiService.h"

#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QThreadPool>

class ApiConnection;
class QSslServer;
class QTcpServer;
class QTcpSocket;

// The API server's listeners (TLS, and plain TCP when asked for) and its
// live connections; tells every logged-in connection of an account about
// each change to that account's storage.
class ApiServer : public QObject
{
    Q_OBJECT

public:
    ApiServer(ApiService &service, const ServerSettings &settings, QObject *parent = nullptr);
    ~ApiServer() override;

    bool listenTls(const QHostAddress &address, quint16 port, const QSslConfiguration &tls);
    bool listenPlain(const QHostAddress &address, quint16 port);
    quint16 tlsPort() const;
    quint16 plainPort() const;
    QString errorString() const { return m_error; }
    int connectionCount() const { return int(m_connections.size()); }
    void close();

private:
    void accept(QTcpServer *server);
    void onStorageChanged(qint64 account, qint64 revision);

    ApiService &m_service;
    const ServerSettings &m_settings;
    QSslServer *m_tls = nullptr;
    QTcpServer *m_plain = nullptr;
    QList<ApiConnection *> m_connections;
    // Password hashing, off the thread that serves every connection.
    QThreadPool m_hashing;
    QString m_error;
};
