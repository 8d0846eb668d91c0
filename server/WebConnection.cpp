/*
 * Serves exactly one HTTP request per socket. onReadyRead() feeds the parser and routes a complete
 * GET or HEAD to WebServer::answer(). respond() writes the head and either writes the body or
 * keeps the device for pump(). pump() runs again on each bytesWritten, and finish() aborts the
 * socket, emits closed() and deletes the object. The single-shot timer is restarted on every step
 * of progress, so it measures idleness rather than total time.
 */
#include "WebConnection.h"

#include "WebServer.h"

#include <QIODevice>
#include <QTcpSocket>

namespace {
constexpr qint64 kChunkBytes = 64 * 1024;
// pump() stops reading the device while more than this much is queued in the socket, which bounds
// memory for a slow reader.
constexpr qint64 kMaxUnsentBytes = 256 * 1024;

// Any status not listed keeps its number but gets the generic phrase.
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Internal Server Error";
    }
}
} // namespace

WebConnection::WebConnection(QTcpSocket *socket, WebServer &server, int timeoutMs, QObject *parent)
    : QObject(parent), m_socket(socket), m_server(server)
{
    // The socket is parented to this object, so it goes away with it after deleteLater().
    m_socket->setParent(this);
    // Limits how much a peer can push into memory per read.
    m_socket->setReadBufferSize(kChunkBytes);
    m_timer.setSingleShot(true);
    m_timer.setInterval(timeoutMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { finish("timed out"); });
    connect(m_socket, &QTcpSocket::readyRead, this, &WebConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &WebConnection::pump);
    // A null reason closes without a log line.
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { finish(nullptr); });
    m_timer.start();
}

WebConnection::~WebConnection() = default;

void WebConnection::onReadyRead()
{
    // The socket is still drained after answering, but the bytes are discarded.
    const QByteArray bytes = m_socket->readAll();
    if (m_answered)
        return;
    switch (m_parser.feed(bytes)) {
    case HttpRequestParser::State::Incomplete:
        return;
    case HttpRequestParser::State::Bad: {
        Response response;
        response.status = 400;
        response.body = "bad request\n";
        respond(std::move(response), false);
        return;
    }
    case HttpRequestParser::State::TooLarge: {
        Response response;
        response.status = 431;
        response.body = "request head too large\n";
        respond(std::move(response), false);
        return;
    }
    case HttpRequestParser::State::Complete:
        break;
    }
    const QByteArray method = m_parser.method();
    if (method != "GET" && method != "HEAD") {
        Response response;
        response.status = 405;
        response.body = "only GET and HEAD\n";
        response.extraHeaders = "Allow: GET, HEAD\r\n";
        respond(std::move(response), false);
        return;
    }
    // HEAD gets the same head and Content-Length as GET; respond() just skips the body.
    respond(m_server.answer(m_parser.path()), method == "HEAD");
}

void WebConnection::respond(Response response, bool headOnly)
{
    m_answered = true;
    const qint64 length = response.device ? response.length : response.body.size();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    // Every connection serves a single request, so it announces the close.
    head += "X-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    head += response.extraHeaders + "\r\n";
    m_socket->write(head);
    // Restarted here so the timeout now covers sending the answer.
    m_timer.start();
    if (!headOnly && response.device) {
        m_device = std::move(response.device);
        m_remaining = length;
    } else if (!headOnly) {
        m_socket->write(response.body);
    }
    // Also handles a body written directly: m_remaining is 0, so pump() closes once the socket has
    // flushed.
    pump();
}

void WebConnection::pump()
{
    // Ignores bytesWritten for the head before m_answered is set, and any signal after finish().
    if (m_done || !m_answered)
        return;
    m_timer.start();
    while (m_device && m_remaining > 0 && m_socket->bytesToWrite() < kMaxUnsentBytes) {
        const QByteArray chunk = m_device->read(qMin(kChunkBytes, m_remaining));
        if (chunk.isEmpty()) {
            // The content shrank under us: the length we promised cannot be kept.
            finish("content read failed");
            return;
        }
        m_remaining -= chunk.size();
        m_socket->write(chunk);
    }
    // Disconnecting emits disconnected, which calls finish(nullptr) and releases the connection.
    if (m_remaining <= 0 && m_socket->bytesToWrite() == 0) {
        m_device.reset();
        m_socket->disconnectFromHost();
    }
}

void WebConnection::finish(const char *why)
{
    if (m_done)
        return;
    m_done = true;
    m_timer.stop();
    if (why)
        qInfo("WebConnection: closing %s: %s", qPrintable(m_socket->peerAddress().toString()), why);
    // Signals are cut before abort() so that the abort does not call back into this object.
    m_socket->disconnect(this);
    m_socket->abort();
    // closed() lets WebServer give the connection's place back.
    emit closed();
    deleteLater();
}
