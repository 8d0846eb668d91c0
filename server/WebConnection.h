#pragma once

#include "HttpRequestParser.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <memory>

class QIODevice;
class QTcpSocket;
class WebServer;

// One HTTP exchange: read the request head, answer it, close. A body is
// streamed in bounded chunks; a peer that stops sending or reading is cut
// after the request timeout.
class WebConnection : public QObject
{
    Q_OBJECT

public:
    WebConnection(QTcpSocket *socket, WebServer &server, int timeoutMs, QObject *parent = nullptr);
    ~WebConnection() override;

    struct Response {
        int status = 200;
        QByteArray contentType = "text/plain; charset=utf-8";
        QByteArray body;
        // Streamed instead of `body` when set; `length` bytes of it.
        std::unique_ptr<QIODevice> device;
        qint64 length = 0;
        QByteArray extraHeaders;
    };

signals:
    void closed();

private:
    void onReadyRead();
    void respond(Response response, bool headOnly);
    void pump();
    void finish(const char *reason);

    QTcpSocket *m_socket;
    WebServer &m_server;
    HttpRequestParser m_parser;
    QTimer m_timer;
    std::unique_ptr<QIODevice> m_device;
    qint64 m_remaining = 0;
    bool m_answered = false;
    bool m_done = false;
};
