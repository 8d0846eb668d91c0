#pragma once

#include "AddressLimits.h"
#include "ApiService.h"

#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QThreadPool>

class ApiConnection;
class QSslSocket;
class QTcpServer;
class QTcpSocket;
class TlsListener;

// The API server's listeners (TLS, and plain TCP when asked for) and its
// live connections; tells every logged-in connection of an account about
// each change to that account's storage. TLS handshakes run here under the
// service's own limits, so no number of failed or silent handshakes can
// stop the listener.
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
    int handshakeCount() const { return int(m_handshakes.size() + m_queued.size()); }
    void close();

private:
    struct Handshake {
        QSslSocket *socket = nullptr;
        QHostAddress address;
        // Its place among the address's connections, and its handshake slot once running.
        AddressLimits::Ticket place = 0;
        AddressLimits::Ticket slot = 0;
    };

    void acceptTls(qintptr descriptor);
    void acceptPlain();
    void onEncrypted(QSslSocket *socket);
    void endHandshake(QSslSocket *socket, const char *reason);
    // Starts the handshakes of queued peers whose hello has arrived, while slots are free.
    void pump();
    // Starts the queued handshake; false when no slot is free for it.
    bool startHandshake(qsizetype index);
    void watchHandshake(QSslSocket *socket);
    // Admits one more connection of the address, pushing out its oldest
    // silent one when the address is at its share; 0 when refused.
    AddressLimits::Ticket takePlace(const QHostAddress &address);
    bool stillSilent(AddressLimits::Ticket place) const;
    void adopt(QTcpSocket *socket, AddressLimits::Ticket place, bool spoke);
    void onStorageChanged(qint64 account, qint64 revision);

    ApiService &m_service;
    const ServerSettings &m_settings;
    TlsListener *m_tls = nullptr;
    QTcpServer *m_plain = nullptr;
    QSslConfiguration m_tlsConfiguration;
    // Handshakes running, oldest first, and those accepted but waiting for a slot.
    QList<Handshake> m_handshakes;
    QList<Handshake> m_queued;
    bool m_pumping = false;
    // Handshakes and established connections per peer address, and the
    // running handshakes per address (queued ones wait for a slot).
    AddressLimits m_perAddress;
    AddressLimits m_handshakesPerAddress;
    QList<ApiConnection *> m_connections;
    // Plain connections that have not sent a byte yet, by their place.
    QHash<AddressLimits::Ticket, QTcpSocket *> m_silentPlain;
    // Requests and password hashing, off the thread that serves every
    // socket. Its threads never expire, so each keeps one database
    // connection for the life of the service instead of leaving one behind.
    QThreadPool m_workers;
    QString m_error;
};
