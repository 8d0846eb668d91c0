#pragma once

#include "LoginBackoff.h"
#include "ServerDatabase.h"
#include "ServerSettings.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>

class ContentStore;
class FileObject;
class Packet;

// What the API server does with one received frame: parse the `Packet`,
// act on the request for the connection's session, and say what to send
// back. It owns no sockets, so it can be fed bytes directly.
class ApiService
{
public:
    struct Session {
        qint64 account = -1;
        // What the login named, so a later revocation or block ends it.
        QByteArray token;
        QByteArray secret;
        // The peer's address, kept across logins.
        QHostAddress peer;
        // A password check waiting for its turn under the login back-off.
        quint64 loginTicket = 0;
        bool loggedIn() const { return account >= 0; }
        void endLogin()
        {
            account = -1;
            token.clear();
            secret.clear();
        }
    };
    struct Outcome {
        // Serialised `Packet`s to send on the connection, in order.
        QList<QByteArray> replies;
        // Set when the frame was not a request: the connection must close.
        bool protocolError = false;
        // Set when the login ended under this request: the connection closes
        // once its answer is out, so the client reconnects and meets the refusal.
        bool closeAfterReplies = false;
        // Set when the request must wait this long and then be handled
        // again (a login under back-off); nothing else is set then.
        qint64 retryAfterMs = 0;
        // The account whose storage changed, or -1; its new revision.
        qint64 changedAccount = -1;
        qint64 revision = 0;
        // Password hashing is slow on purpose, so it must not hold up the
        // other clients: when set, `work` runs on another thread and then
        // `finish`, back on the serving thread, gives the reply. Nothing
        // else of this connection is handled in between, so replies keep
        // the order of the requests.
        std::function<void()> work;
        std::function<QByteArray()> finish;
    };

    ApiService(ServerDatabase &database, const ContentStore &store, const ServerSettings &settings);

    // The web base address once the web server knows its port.
    void setWebUrl(const QString &url) { m_webUrl = url; }
    QString webUrl() const { return m_webUrl; }

    Outcome handleFrame(Session &session, const QByteArray &frame);
    // Runs a deferred outcome's work and finish in the calling thread.
    static void completeInPlace(Outcome &outcome);
    static QByteArray eventPacket(qint64 revision);

private:
    enum class Result { Success, Failed, OutOfQuota, NeedUpload };
    struct Change {
        Result result = Result::Failed;
        ServerDatabase::Item item;
        bool changed = false;
    };

    QByteArray version(const Packet &request);
    void createAccount(const Packet &request, Outcome &outcome);
    void requestToken(Session &session, const Packet &request, Outcome &outcome);
    QByteArray login(Session &session, const Packet &request);
    QByteArray accountInfo(const Session &session, const Packet &request);
    QByteArray operate(const Session &session, const Packet &request, Outcome &outcome);
    QByteArray tree(const Session &session, const Packet &request);
    QByteArray publicUrl(const Session &session, const Packet &request);
    bool ping(const Session &session, const Packet &request, QByteArray *answer);
    bool stillAdmitted(const Session &session);

    // One item inside the request's transaction; `broken` is set when the transaction can no longer be trusted.
    Change apply(qint64 account, const FileObject &object, bool *broken);
    // `basis` is the revision the client's decision rests on, 0 when it names none.
    Change putFile(qint64 account, const QString &path, const QString &sha1, qint64 size, qint64 basis);
    Change makeFolder(qint64 account, const QString &path, qint64 basis);
    Change remove(qint64 account, const QString &path, qint64 basis);
    Change respellFolder(qint64 account, const ServerDatabase::Item &folder, const QString &path);
    static bool isStale(const std::optional<ServerDatabase::Item> &existing, qint64 basis);
    static bool replacesUnseen(const std::optional<ServerDatabase::Item> &existing, qint64 basis);
    bool ensureParents(qint64 account, const QString &path, bool write);
    bool deleteBelow(qint64 account, const QString &folder, qint64 basis);
    bool stamp(qint64 account, ServerDatabase::Item &item);
    bool hasContent(qint64 account, const QString &sha1, qint64 size);

    ServerDatabase &m_db;
    const ContentStore &m_store;
    const ServerSettings &m_settings;
    QString m_webUrl;
    LoginBackoff m_backoff;
};
