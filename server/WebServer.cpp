/*
 * Serves the web endpoints over plain HTTP. listen() accepts sockets, enforces the total cap
 * (webMaxConnections) and the per-address limits in AddressLimits, and gives each admitted socket
 * to a WebConnection that calls answer(). m_silent maps the place of each connection that has not
 * yet sent a byte to its socket, so a newer connection from the same address can displace it.
 * answer() matches the path to fixed pages, configured files, or public links resolved through
 * ServerDatabase and ContentStore. Every Response either carries its body or a device to stream.
 */
#include "WebServer.h"

#include "ContentStore.h"
#include "ServerDatabase.h"
#include "ServerPath.h"
#include "ServerSettings.h"

#include <QBuffer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Everything after this prefix is taken as the link string.
const QByteArray kLinkPrefix = QByteArrayLiteral("/s/");

// Served as release notes when no releaseNotesFile is configured.
QByteArray builtInReleaseNotes()
{
    return QStringLiteral("-提高了同步的稳定性。\n-修正了一些问题。\n").toUtf8();
}

QByteArray attachmentHeader(const QString &name)
{
    // Uses the RFC 5987 form, percent-encoding the UTF-8 name; for example, "a b.exe" becomes
    // "a%20b.exe".
    return "Content-Disposition: attachment; filename*=UTF-8''" + name.toUtf8().toPercentEncoding() + "\r\n";
}

} // namespace

WebServer::WebServer(ServerDatabase &database, const ContentStore &store, const ServerSettings &settings,
                     QObject *parent)
    : QObject(parent), m_db(database), m_store(store), m_settings(settings)
    , m_perAddress(settings.webMaxConnectionsPerAddress)
{
}

WebServer::~WebServer() = default;

bool WebServer::listen(const QHostAddress &address, quint16 port)
{
    m_server = new QTcpServer(this);
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        // Drains every pending socket on each signal.
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            const QHostAddress peer = socket->peerAddress();
            AddressLimits::Ticket displaced = 0;
            // A ticket of 0 means refused. Once the total cap is reached, the per-address limits
            // are not consulted at all.
            const AddressLimits::Ticket place = m_connections >= m_settings.webMaxConnections
                                                    ? 0
                                                    : m_perAddress.admit(peer, &displaced, [this](AddressLimits::Ticket held) {
                                                          // The predicate given to admit() treats a held place
                                                          // as one that may give way only if it is still
                                                          // silent, with nothing buffered by Qt and nothing
                                                          // unread in the kernel.
                                                          const QTcpSocket *silent = m_silent.value(held);
                                                          return silent && silent->bytesAvailable() == 0
                                                                 && !AddressLimits::hasUnreadBytes(silent->socketDescriptor());
                                                      });
            if (!place) {
                qInfo("WebServer: refusing %s: connection limit reached", qPrintable(peer.toString()));
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // take() removes the displaced socket from m_silent, so it is aborted once.
            if (QTcpSocket *silent = m_silent.take(displaced)) {
                qInfo("WebServer: closing a silent connection of %s: its place is taken by a newer one",
                      qPrintable(peer.toString()));
                silent->abort();
            }
            // Decremented in the closed() handler, paired with this increment.
            ++m_connections;
            m_silent.insert(place, socket);
            // Single-shot: the first readyRead marks the place as having spoken, so it can no
            // longer be displaced.
            connect(socket, &QTcpSocket::readyRead, this, [this, place] {
                m_perAddress.spoke(place);
                m_silent.remove(place);
            }, Qt::SingleShotConnection);
            auto *connection = new WebConnection(socket, *this, m_settings.webRequestTimeoutMs, this);
            // Gives the place back on every close. The remove() covers a connection that never
            // sent anything.
            connect(connection, &WebConnection::closed, this, [this, place] {
                --m_connections;
                m_silent.remove(place);
                m_perAddress.release(place);
            });
        }
    });
    if (!m_server->listen(address, port)) {
        // Kept for errorString().
        m_error = m_server->errorString();
        return false;
    }
    qInfo("WebServer: HTTP on %s port %u", qPrintable(address.toString()), m_server->serverPort());
    return true;
}

quint16 WebServer::port() const
{
    // Returns 0 before listen() has created the server.
    return m_server ? m_server->serverPort() : 0;
}

void WebServer::close()
{
    if (m_server)
        m_server->close();
}

WebConnection::Response WebServer::answer(const QByteArray &path)
{
    // Only public links are matched by prefix; every other route must match the path bytes
    // exactly.
    if (path.startsWith(kLinkPrefix))
        return publicLink(QString::fromLatin1(path.mid(kLinkPrefix.size())));
    if (path == "/index/updatelog") {
        if (m_settings.releaseNotesFile.isEmpty()) {
            WebConnection::Response response;
            response.body = builtInReleaseNotes();
            return response;
        }
        // The file is opened on each request, so edits to it show up without a restart.
        return file(m_settings.releaseNotesFile, "text/plain; charset=utf-8", {});
    }
    if (path == "/downloads/KelvoSetup.exe") {
        // With no setup file configured, this path answers 404.
        if (m_settings.setupFile.isEmpty())
            return notFound();
        return file(m_settings.setupFile, "application/octet-stream", attachmentHeader(QStringLiteral("KelvoSetup.exe")));
    }
    if (path == "/tos.html")
        return page(QStringLiteral("KELVO 服务的使用条款"),
                    QStringLiteral("本服务为参考服务，运行在您自己的电脑上。您存放的文件只属于您，服务不会把它们交给他人，"
                                   "除非您为某个文件生成了公开链接。"));
    if (path == "/forgot_password")
        return page(QStringLiteral("找回密码"),
                    QStringLiteral("请联系本服务的管理员重新设置您的密码。"));
    if (path == "/help")
        return page(QStringLiteral("KELVO 帮助和反馈"),
                    QStringLiteral("KELVO 在您的电脑上是一个叫“K盘”的文件夹，放进去的文件会自动同步到本服务上您的帐户中，"
                                   "以及其他绑定了同一帐户的电脑上。点击通知区域里的 KELVO 图标可以打开K盘、截图、"
                                   "暂停或恢复同步、修改设置；截图会自动上传，并给出它的公开链接。"
                                   "如有问题或建议，请联系本服务的管理员。"));
    if (path == "/")
        return page(QStringLiteral("KELVO"), QStringLiteral("欢迎使用 KELVO。"));
    return notFound();
}

WebConnection::Response WebServer::publicLink(const QString &link)
{
    qint64 account = -1;
    QString path;
    // An empty or unknown link gets the plain 404.
    if (link.isEmpty() || !m_db.resolveLink(link, &account, &path))
        return notFound();
    const std::optional<ServerDatabase::Item> item =
        path.isEmpty() ? std::nullopt : m_db.item(account, path);
    // A missing or deleted item gets the no-store 404 page, so a later retry can succeed.
    if (!item || item->deleted)
        return notYetThere();
    // Folders cannot be downloaded through a link.
    if (item->isFolder)
        return notFound();
    WebConnection::Response response;
    response.contentType = "application/octet-stream";
    response.extraHeaders = attachmentHeader(ServerPath::nameOf(item->path));
    // Empty content is served from an empty buffer with length 0 instead of from the store.
    if (ServerDatabase::isEmptyContent(item->sha1, item->size)) {
        response.device = std::make_unique<QBuffer>();
        response.device->open(QIODevice::ReadOnly);
        return response;
    }
    std::unique_ptr<QIODevice> content = m_store.openContent(account, item->sha1);
    // A size mismatch is refused here, because streaming it would break the Content-Length and end
    // in a failed read in pump().
    if (!content || content->size() != item->size)
        return notFound();
    response.length = content->size();
    response.device = std::move(content);
    return response;
}

WebConnection::Response WebServer::file(const QString &fileName, const QByteArray &contentType,
                                        const QByteArray &extraHeaders)
{
    auto device = std::make_unique<QFile>(fileName);
    if (!device->open(QIODevice::ReadOnly))
        return notFound();
    WebConnection::Response response;
    response.contentType = contentType;
    response.extraHeaders = extraHeaders;
    // The length is taken when the file is opened; if the file later shrinks, pump() ends the
    // connection.
    response.length = device->size();
    response.device = std::move(device);
    return response;
}

WebConnection::Response WebServer::page(const QString &title, const QString &text)
{
    WebConnection::Response response;
    response.contentType = "text/html; charset=utf-8";
    // The page loads nothing else, and the title and text are HTML-escaped below.
    response.extraHeaders = "Content-Security-Policy: default-src 'none'\r\n";
    // %1 appears twice, filling both the title element and the heading.
    response.body = QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%1</title></head>"
                                   "<body><h1>%1</h1><p>%2</p></body></html>\n")
                        .arg(title.toHtmlEscaped(), text.toHtmlEscaped())
                        .toUtf8();
    return response;
}

WebConnection::Response WebServer::notYetThere()
{
    WebConnection::Response response =
        page(QStringLiteral("文件还没有到达"),
             QStringLiteral("这个链接分享的文件还没有上传完成，也可能已被删除。请稍后刷新本页面。"));
    // page() builds a 200, so the status is overridden here.
    response.status = 404;
    // A browser may keep a 404 it was given no rule for; the file may arrive a moment later.
    response.extraHeaders += "Cache-Control: no-store\r\n";
    return response;
}

WebConnection::Response WebServer::notFound()
{
    WebConnection::Response response;
    response.status = 404;
    response.body = "not found\n";
    return response;
}
