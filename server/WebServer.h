#pragma once

#include "AddressLimits.h"
#include "WebConnection.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>

class ContentStore;
class QTcpServer;
class QTcpSocket;
class ServerDatabase;
struct ServerSettings;

// The service's few web endpoints over plain HTTP: public links, release
// notes, the setup program, and the terms and password pages.
class WebServer : public QObject
{
    Q_OBJECT

public:
    WebServer(ServerDatabase &database, const ContentStore &store, const ServerSettings &settings,
              QObject *parent = nullptr);
    ~WebServer() override;

    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const;
    QString errorString() const { return m_error; }
    void close();

    WebConnection::Response answer(const QByteArray &path);

private:
    WebConnection::Response publicLink(const QString &link);
    WebConnection::Response file(const QString &fileName, const QByteArray &contentType,
                                 const QByteArray &extraHeaders);
    static WebConnection::Response page(const QString &title, const QString &text);
    // A link whose path holds no file yet: the upload may still be on its way.
    static WebConnection::Response notYetThere();
    static WebConnection::Response notFound();

    ServerDatabase &m_db;
    const ContentStore &m_store;
    const ServerSettings &m_settings;
    QTcpServer *m_server = nullptr;
    int m_connections = 0;
    AddressLimits m_perAddress;
    // Connections that have not sent a byte yet, by their place.
    QHash<AddressLimits::Ticket, QTcpSocket *> m_silent;
    QString m_error;
};
