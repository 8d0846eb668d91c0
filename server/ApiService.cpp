/*
 * Turns one received protocol frame into the replies for a connection's session. handleFrame
 * parses the Packet, checks that an existing login still holds, and hands the request to a handler
 * chosen by its type; each handler builds a reply Packet that carries the request's seq. Account
 * creation and token requests do not reply at once: they put the slow password hashing into a work
 * closure and the database step and reply into a finish closure on the Outcome, and something must
 * run both in that order. A file operation runs all of its items inside one write transaction, one
 * step per item through apply, which hands each item to putFile, makeFolder, remove or
 * respellFolder. Every change takes a fresh account revision through stamp, and the client's basis
 * revision decides whether its change is stale.
 */
#include "ApiService.h"

#include "AccountRules.h"
#include "ContentStore.h"
#include "PasswordHash.h"
#include "ServerPath.h"

#include "Kel.pb.h"

#include <QRegularExpression>
#include <QTextCodec>

#include <algorithm>
#include <memory>

namespace {

// Wraps a serialised body in a response Packet of the given type and code. The request's seq is
// copied when it has one, so the client can match the answer to its question; a request without
// seq gets an answer without one.
QByteArray reply(const Packet &request, Packet::Type type, const google::protobuf::MessageLite &body,
                 Packet::ErrorCode code = Packet::STATUS_SUCCESS)
{
    Packet packet;
    packet.set_type(type);
    packet.set_errcode(code);
    if (request.has_seq())
        packet.set_seq(request.seq());
    packet.set_message_body(body.SerializeAsString());
    return QByteArray::fromStdString(packet.SerializeAsString());
}

QTextCodec *gbk()
{
    // A function-local static is set up once, so every call returns the same codec pointer.
    static QTextCodec *const codec = QTextCodec::codecForName("GBK");
    return codec;
}

// Account fields travel as GBK. The codec maps stray bytes to private-use
// characters instead of reporting them, so those and any text that does not
// encode back to the same bytes count as invalid.
bool fromGbk(const std::string &bytes, QString *text)
{
    // ConvertInvalidToNull makes undecodable input come out as null characters, which the loop
    // below rejects along with the error counters.
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    *text = gbk()->toUnicode(bytes.data(), int(bytes.size()), &state);
    // remainingChars counts bytes left at the end that do not form a whole character, such as a
    // lone lead byte.
    if (state.invalidChars != 0 || state.remainingChars != 0)
        return false;
    for (const QChar c : std::as_const(*text)) {
        if (c.category() == QChar::Other_PrivateUse || c.isNull())
            return false;
    }
    // The round trip means a stored name or password is byte for byte what the client sent, so two
    // different byte strings never decode to the same account name.
    return gbk()->fromUnicode(*text) == QByteArray::fromStdString(bytes);
}

std::string toGbk(const QString &text)
{
    // Used for values going out to the client; unlike fromGbk, no check is made here.
    return gbk()->fromUnicode(text).toStdString();
}

bool isSha1(const QString &text)
{
    // Anchored at both ends, so the value must be exactly 40 hex digits in either case; putFile
    // lowercases it afterwards, so both spellings name the same content.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-fA-F]{40}$"));
    return pattern.match(text).hasMatch();
}

// Both parts must decode as UTF-8 and the joined path must pass isValidItemPath. When only that
// last check fails, *path is already overwritten, so callers read it only after a true result.
bool pathOf(const FileObject &object, QString *path)
{
    QString folder;
    QString name;
    if (!ServerPath::decodeUtf8(object.pathname(), &folder) || !ServerPath::decodeUtf8(object.filename(), &name))
        return false;
    *path = ServerPath::join(folder, name);
    return ServerPath::isValidItemPath(*path);
}

void fill(FileObject *object, const ServerDatabase::Item &item)
{
    // Reverses pathOf: the stored full path is split back into parent and name, and both are sent
    // as UTF-8 bytes, while the checksum goes out through toGbk.
    object->set_pathname(ServerPath::parentOf(item.path).toStdString());
    object->set_filename(ServerPath::nameOf(item.path).toStdString());
    object->set_is_folder(item.isFolder);
    object->set_sha1_checksum(toGbk(item.sha1));
    object->set_size(item.size);
    object->set_revision(item.revision);
    object->set_is_deleted(item.deleted);
}

// Required fields of an echoed object must be present even when the request's were not.
void echo(FileObject *object, const FileObject &request)
{
    *object = request;
    // Each setter writes the getter's value back, which for a field the request lacked is the
    // protobuf default, so the field becomes present with that default.
    object->set_pathname(request.pathname());
    object->set_filename(request.filename());
    object->set_is_folder(request.is_folder());
    object->set_sha1_checksum(request.sha1_checksum());
    object->set_size(request.size());
    object->set_revision(request.revision());
    object->set_is_deleted(request.is_deleted());
}

} // namespace

ApiService::ApiService(ServerDatabase &database, const ContentStore &store, const ServerSettings &settings)
    : m_db(database)
    , m_store(store)
    , m_settings(settings)
    , m_webUrl(settings.effectiveWebUrl())
    , m_backoff(settings.loginBackoffStartMs, settings.loginBackoffMaxMs)
{
}

ApiService::Outcome ApiService::handleFrame(Session &session, const QByteArray &frame)
{
    Outcome outcome;
    Packet request;
    // A frame that is not a Packet gets no reply at all, only protocolError.
    if (!request.ParseFromArray(frame.constData(), int(frame.size()))) {
        outcome.protocolError = true;
        return outcome;
    }
    // A token revoked or an account blocked while connected ends the login
    // at the next request, not only at the next connection.
    if (session.loggedIn() && !stillAdmitted(session)) {
        // The check runs before dispatch, so this request is already handled as one without a
        // login and gets the refusal in its reply.
        session.endLogin();
        outcome.closeAfterReplies = true;
    }
    QByteArray answer;
    switch (request.type()) {
    case Packet::VERSION_REQUEST: answer = version(request); break;
    // These two handlers fill the outcome themselves, with a reply or a work and finish pair, so
    // nothing is appended here; closeAfterReplies set above still holds unless requestToken
    // defers.
    case Packet::ACCOUNT_CREATE_REQUEST: createAccount(request, outcome); return outcome;
    case Packet::ACCOUNT_TOKEN_REQUEST: requestToken(session, request, outcome); return outcome;
    case Packet::ACCOUNT_LOGIN_REQUEST: answer = login(session, request); break;
    case Packet::ACCOUNT_INFO_REQUEST: answer = accountInfo(session, request); break;
    case Packet::FILE_OPERATE_REQUEST: answer = operate(session, request, outcome); break;
    case Packet::FILE_TREE_REQUEST: answer = tree(session, request); break;
    case Packet::GENERATE_PUBLIC_URL_REQUEST: answer = publicUrl(session, request); break;
    case Packet::PING_REQUEST:
        // An echo for anyone would let a peer without a login make us hold its bytes.
        if (!ping(session, request, &answer)) {
            outcome.protocolError = true;
            return outcome;
        }
        break;
    default:
        // A response type or an event sent to the server is not a request.
        outcome.protocolError = true;
        return outcome;
    }
    // Every other handled request adds exactly one reply.
    outcome.replies.append(answer);
    return outcome;
}

void ApiService::completeInPlace(Outcome &outcome)
{
    // Does nothing for an outcome without deferred work.
    if (!outcome.work)
        return;
    outcome.work();
    outcome.replies.append(outcome.finish());
    // Clearing both closures means a second call adds no second reply.
    outcome.work = nullptr;
    outcome.finish = nullptr;
}

// Carries no seq and answers no request; it tells the client the account's latest revision.
QByteArray ApiService::eventPacket(qint64 revision)
{
    FileEvent event;
    event.set_revision(revision);
    Packet packet;
    packet.set_type(Packet::FILE_EVENT);
    packet.set_message_body(event.SerializeAsString());
    return QByteArray::fromStdString(packet.SerializeAsString());
}

QByteArray ApiService::version(const Packet &request)
{
    VersionResponse body;
    body.set_current_version(m_settings.currentVersion);
    body.set_minimal_version(m_settings.minimalVersion);
    return reply(request, Packet::VERSION_RESPONSE, body);
}

// The order of checks decides which error is reported: an unreadable body gives ERR_CREATE_FAILED,
// and a name and an email that are both bad report the name. Each field must pass fromGbk before
// its rule is tried.
void ApiService::createAccount(const Packet &request, Outcome &outcome)
{
    AccountCreateRequest in;
    AccountCreateResponse out;
    QString username;
    QString email;
    QString password;
    if (!in.ParseFromString(request.message_body())) {
        out.set_error(AccountCreateResponse::ERR_CREATE_FAILED);
    } else if (!fromGbk(in.username(), &username) || !AccountRules::isValidUsername(username)) {
        out.set_error(AccountCreateResponse::ERR_INVALID_USERNAME);
    } else if (!fromGbk(in.email(), &email) || !AccountRules::isValidEmail(email)) {
        out.set_error(AccountCreateResponse::ERR_INVALID_EMAIL);
    } else if (!fromGbk(in.password(), &password) || !AccountRules::isValidPassword(password)) {
        out.set_error(AccountCreateResponse::ERR_INVALID_PASSWORD);
    } else {
        // Shared so that work can write the hash and finish can read it later. Work captures only
        // copies of the secret and iteration count, so it touches no member of this service from
        // the other thread.
        auto hash = std::make_shared<QByteArray>();
        outcome.work = [hash, secret = password.toUtf8(), iterations = m_settings.passwordIterations] {
            *hash = PasswordHash::create(secret, iterations);
        };
        // Runs on the serving thread, so it alone touches m_db. An empty hash from
        // PasswordHash::create is reported as a failure without reaching the database.
        outcome.finish = [this, hash, request, username, email] {
            AccountCreateResponse out;
            switch (hash->isEmpty() ? ServerDatabase::CreateResult::Failed
                                    : m_db.createAccount(username, email, *hash, m_settings.defaultQuotaBytes)) {
            case ServerDatabase::CreateResult::Created:
                qInfo("ApiService::createAccount: account %s created", qPrintable(username));
                out.set_error(AccountCreateResponse::SUCCESS);
                break;
            case ServerDatabase::CreateResult::UsernameTaken: out.set_error(AccountCreateResponse::ERR_USERNAME_EXISTS); break;
            case ServerDatabase::CreateResult::EmailTaken: out.set_error(AccountCreateResponse::ERR_EMAIL_EXISTS); break;
            case ServerDatabase::CreateResult::Failed: out.set_error(AccountCreateResponse::ERR_CREATE_FAILED); break;
            }
            return reply(request, Packet::ACCOUNT_CREATE_RESPONSE, out,
                         out.error() == AccountCreateResponse::SUCCESS ? Packet::STATUS_SUCCESS : Packet::STATUS_FAILED);
        };
        return;
    }
    outcome.replies.append(reply(request, Packet::ACCOUNT_CREATE_RESPONSE, out, Packet::STATUS_FAILED));
}

void ApiService::requestToken(Session &session, const Packet &request, Outcome &outcome)
{
    AccountTokenRequest in;
    QString name;
    QString password;
    const bool parsed = in.ParseFromString(request.message_body());
    // An unreadable body gives ERR_GET_TOKEN_FAILED, while undecodable text gives
    // ERR_INVALID_LOGIN; neither is counted by the back-off.
    if (!parsed || !fromGbk(in.account_name(), &name) || !fromGbk(in.password(), &password)) {
        AccountTokenResponse out;
        out.set_error(parsed ? AccountTokenResponse::ERR_INVALID_LOGIN : AccountTokenResponse::ERR_GET_TOKEN_FAILED);
        outcome.replies.append(reply(request, Packet::ACCOUNT_TOKEN_RESPONSE, out, Packet::STATUS_FAILED));
        return;
    }
    // Guesses for one name, or from one address, wait a growing delay before they are checked.
    const QString nameKey = name.trimmed().toLower();
    // The key is trimmed and lowercased, so " Alice" and "alice" share one counter, while
    // findAccount below gets the trimmed name with its case kept. admit gets the session's ticket
    // by pointer, and the ticket stays on the session while the request waits.
    if (const qint64 wait = m_backoff.admit(nameKey, session.peer, &session.loginTicket); wait > 0) {
        outcome.retryAfterMs = wait;
        // A deferred request must keep its connection for the retry, even when the login ended at
        // the top of handleFrame.
        outcome.closeAfterReplies = false;
        return;
    }
    const std::optional<ServerDatabase::Account> account = m_db.findAccount(name.trimmed());
    // An unknown name costs the same hash as a wrong password, so timing tells nothing.
    static const QByteArray dummy = PasswordHash::create(QByteArrayLiteral("-"), m_settings.passwordIterations);
    auto passwordOk = std::make_shared<bool>(false);
    // With the dummy as the stored hash, verify runs for every request that reaches this point.
    outcome.work = [passwordOk, secret = password.toUtf8(), stored = account ? account->passwordHash : dummy] {
        *passwordOk = PasswordHash::verify(secret, stored);
    };
    // Success and failure are reported to the back-off only here, after the verify. The account is
    // the copy read before hashing, so its blocked flag and hash come from that moment.
    outcome.finish = [this, passwordOk, account, request, resourceBytes = in.resource(), nameKey, peer = session.peer] {
        AccountTokenResponse out;
        out.set_error(AccountTokenResponse::ERR_INVALID_LOGIN);
        QString resource;
        if (!account) {
            // What was typed as a name may be a password typed in the wrong field.
            qInfo("ApiService::requestToken: refused login for an unknown name");
            m_backoff.failed(nameKey, peer);
        } else if (!*passwordOk) {
            qInfo("ApiService::requestToken: refused login for %s", qPrintable(account->username));
            m_backoff.failed(nameKey, peer);
        } else {
            // The right password ends the check whatever follows, blocked account or not.
            m_backoff.succeeded(nameKey, peer);
            // The blocked state is checked only after a correct password, so a wrong password
            // never learns whether the account is blocked.
            if (account->blocked) {
                out.set_error(AccountTokenResponse::ERR_RESOURCE_BLOCKED);
            } else if (!ServerPath::decodeUtf8(resourceBytes, &resource) || !AccountRules::isValidResource(resource)) {
                out.set_error(AccountTokenResponse::ERR_INVALID_RESOURCE);
            } else {
                QByteArray token;
                QByteArray secret;
                if (m_db.issueToken(account->id, resource.trimmed(), &token, &secret)) {
                    qInfo("ApiService::requestToken: token issued to %s for resource %s",
                          qPrintable(account->username), qPrintable(resource.trimmed()));
                    out.set_error(AccountTokenResponse::SUCCESS);
                    out.mutable_token()->set_token(token.toStdString());
                    out.mutable_token()->set_secret(secret.toStdString());
                } else {
                    out.set_error(AccountTokenResponse::ERR_GET_TOKEN_FAILED);
                }
            }
        }
        return reply(request, Packet::ACCOUNT_TOKEN_RESPONSE, out,
                     out.error() == AccountTokenResponse::SUCCESS ? Packet::STATUS_SUCCESS : Packet::STATUS_FAILED);
    };
}

// tokenAccount yields an account id of 0 or more when token and secret match. The session changes
// only on success; a blocked account leaves it logged out, and the reply's status follows
// loggedIn.
QByteArray ApiService::login(Session &session, const Packet &request)
{
    AccountLoginRequest in;
    AccountLoginResponse out;
    out.set_error(AccountLoginResponse::ERR_INVALID_LOGIN);
    // A failed login ends any earlier one on this connection.
    session.endLogin();
    if (in.ParseFromString(request.message_body())) {
        bool blocked = false;
        const QByteArray token = QByteArray::fromStdString(in.token().token());
        const QByteArray secret = QByteArray::fromStdString(in.token().secret());
        const qint64 account = m_db.tokenAccount(token, secret, &blocked);
        if (account >= 0 && blocked) {
            out.set_error(AccountLoginResponse::ERR_RESOURCE_BLOCKED);
        } else if (account >= 0) {
            session.account = account;
            session.token = token;
            session.secret = secret;
            out.set_error(AccountLoginResponse::SUCCESS);
        }
    }
    return reply(request, Packet::ACCOUNT_LOGIN_RESPONSE, out,
                 session.loggedIn() ? Packet::STATUS_SUCCESS : Packet::STATUS_FAILED);
}

QByteArray ApiService::accountInfo(const Session &session, const Packet &request)
{
    AccountInfoResponse out;
    const std::optional<ServerDatabase::Account> account =
        session.loggedIn() ? m_db.account(session.account) : std::nullopt;
    if (!account)
        return reply(request, Packet::ACCOUNT_INFO_RESPONSE, out, Packet::STATUS_NEED_LOGIN);
    out.set_username(toGbk(account->username));
    out.set_email(toGbk(account->email));
    // The client shows this number as the total space of the account.
    out.set_bytes_available(account->quotaBytes);
    out.set_bytes_used(m_db.usedBytes(account->id));
    // The client gets the web address with a trailing slash.
    out.set_sso_url(toGbk(m_webUrl + QLatin1Char('/')));
    return reply(request, Packet::ACCOUNT_INFO_RESPONSE, out);
}

QByteArray ApiService::operate(const Session &session, const Packet &request, Outcome &outcome)
{
    FileOperationRequest in;
    FileOperationResponse out;
    const bool parsed = in.ParseFromString(request.message_body());
    // An unreadable body, no login, zero items or more than maxItemsPerRequest items opens no
    // transaction; each item then gets a default Change, that is Failed, and an echo of itself.
    const bool admitted = parsed && session.loggedIn() && in.file_object_size() > 0
        && in.file_object_size() <= m_settings.maxItemsPerRequest;
    // One transaction for the whole request, so its changes cost one
    // commit; it takes the write lock at once, so a sweep of unnamed
    // contents cannot remove a content between our look at it and our
    // naming it. Each item is a step that its refusal undoes alone.
    const bool open = admitted && m_db.beginWrite();
    QList<Change> changes;
    bool changed = false;
    bool broken = false;
    for (const FileObject &object : in.file_object()) {
        // Once the transaction is broken the remaining items are not tried, and each gets a Failed
        // result.
        changes.append(open && !broken ? apply(session.account, object, &broken) : Change());
        changed = changed || changes.last().changed;
    }
    // Read before the commit, so it is this request's last revision even
    // where a step stamped items after its own (a folder's new spelling).
    qint64 revision = 0;
    if (open && changed && !broken) {
        const std::optional<ServerDatabase::Account> account = m_db.account(session.account);
        // An account that vanished during the request counts as broken.
        broken = !account;
        revision = account ? account->revision : 0;
    }
    // A request where every item succeeded without change, such as re-sending an identical file,
    // is rolled back rather than committed. A failed commit marks the request broken.
    if (open && (broken || !changed))
        m_db.rollback();
    else if (open && !m_db.commit())
        broken = true;
    for (int i = 0; i < changes.size(); ++i) {
        Change &change = changes[i];
        // After a rollback or failed commit nothing was kept, so even earlier successes are
        // reported as Failed.
        if (broken)
            change = Change();
        FileOperationResult *result = out.add_result_list();
        switch (change.result) {
        case Result::Success: result->set_error(FileOperationResult::SUCCESS); break;
        case Result::Failed: result->set_error(FileOperationResult::FAILED); break;
        case Result::OutOfQuota: result->set_error(FileOperationResult::OUT_OF_QUOTA); break;
        case Result::NeedUpload: result->set_error(FileOperationResult::NEED_UPLOAD); break;
        }
        // A success returns the stored item with the server's spelling and revision; anything else
        // echoes the request's object, so the client knows which item failed.
        if (change.result == Result::Success)
            fill(result->mutable_file_object(), change.item);
        else
            echo(result->mutable_file_object(), in.file_object(i));
        if (change.changed) {
            // Only surviving changes set these; every changed item shares the one revision read
            // above.
            outcome.changedAccount = session.account;
            outcome.revision = revision;
        }
    }
    // The client reads the first result, so a request it could not have
    // meant still gets one.
    if (out.result_list_size() == 0) {
        FileOperationResult *result = out.add_result_list();
        result->set_error(FileOperationResult::FAILED);
        echo(result->mutable_file_object(), FileObject());
    }
    return reply(request, Packet::FILE_OPERATE_RESPONSE, out,
                 session.loggedIn() ? Packet::STATUS_SUCCESS : Packet::STATUS_NEED_LOGIN);
}

QByteArray ApiService::tree(const Session &session, const Packet &request)
{
    FileTreeRequest in;
    FileTreeResponse out;
    out.set_error(FileTreeResponse::FAILED);
    out.set_last_revision(0);
    const bool parsed = in.ParseFromString(request.message_body());
    // Set before any check, so every reply, even a refusal, names the folder that was asked for.
    out.set_pathname(in.pathname());
    QString folder;
    const bool validFolder = parsed && ServerPath::decodeUtf8(in.pathname(), &folder)
        && (folder == QLatin1String("/") || ServerPath::isValidItemPath(folder));
    // The login is checked before the folder's validity, so a client without one always gets
    // STATUS_NEED_LOGIN. The root "/" is accepted besides valid item paths.
    if (!session.loggedIn())
        return reply(request, Packet::FILE_TREE_RESPONSE, out, Packet::STATUS_NEED_LOGIN);
    // One read transaction, so the items and the revision describe the same moment.
    if (!validFolder || !m_db.begin())
        return reply(request, Packet::FILE_TREE_RESPONSE, out, Packet::STATUS_FAILED);
    const std::optional<ServerDatabase::Account> account = m_db.account(session.account);
    const QList<ServerDatabase::Item> items = m_db.itemsSince(session.account, folder, in.revision());
    // The read transaction's commit result is not checked.
    m_db.commit();
    if (!account)
        return reply(request, Packet::FILE_TREE_RESPONSE, out, Packet::STATUS_FAILED);
    // last_revision comes from the same transaction as the items.
    const qint64 last = account->revision;
    for (const ServerDatabase::Item &item : items)
        fill(out.add_tree_items(), item);
    out.set_error(FileTreeResponse::SUCCESS);
    out.set_last_revision(last);
    return reply(request, Packet::FILE_TREE_RESPONSE, out);
}

QByteArray ApiService::publicUrl(const Session &session, const Packet &request)
{
    GeneratePublicUrlRequest in;
    GeneratePublicUrlResponse out;
    out.set_status(GeneratePublicUrlResponse::ERR_UNKNOWN);
    const bool parsed = in.ParseFromString(request.message_body());
    // Echoed only when the request has an object; on success for a live item, fill below replaces
    // the echo.
    if (in.has_file_object())
        echo(out.mutable_file_object(), in.file_object());
    QString path;
    if (parsed && session.loggedIn() && pathOf(in.file_object(), &path)) {
        const std::optional<ServerDatabase::Item> item = m_db.item(session.account, path);
        const bool live = item && !item->deleted;
        // The client asks for a new file's link before it uploads it, so a
        // path with nothing live on it gets its link too: the link names the
        // path, and serves whatever file arrives there.
        const bool file = live ? !item->isFolder : !in.file_object().is_folder();
        // Folders get no link; an empty link leaves the status at ERR_UNKNOWN.
        const QString link = file ? m_db.linkFor(session.account, path) : QString();
        if (!link.isEmpty()) {
            out.set_status(GeneratePublicUrlResponse::SUCCESS);
            // The URL is the web address, then "/s/", then the link.
            out.set_url((m_webUrl + QStringLiteral("/s/") + link).toStdString());
            if (live)
                fill(out.mutable_file_object(), *item);
        }
    }
    return reply(request, Packet::GENERATE_PUBLIC_URL_RESPONSE, out,
                 out.status() == GeneratePublicUrlResponse::SUCCESS ? Packet::STATUS_SUCCESS
                 : session.loggedIn()                               ? Packet::STATUS_FAILED
                                                                    : Packet::STATUS_NEED_LOGIN);
}

bool ApiService::stillAdmitted(const Session &session)
{
    bool blocked = false;
    bool unanswered = false;
    // The returned account must equal the session's, so a token that now names another account
    // also ends the login.
    const qint64 account = m_db.tokenAccount(session.token, session.secret, &blocked, &unanswered);
    // A database that cannot answer for a moment must not end a login for good.
    return unanswered || (account == session.account && !blocked);
}

bool ApiService::ping(const Session &session, const Packet &request, QByteArray *answer)
{
    PingRequest in;
    // The parse result is ignored: an unreadable body echoes an empty message.
    in.ParseFromString(request.message_body());
    // Only peers without a login are limited; an oversized message from one is a protocol error,
    // which closes the connection.
    if (!session.loggedIn() && qint64(in.msg().size()) > m_settings.maxAnonymousPingBytes)
        return false;
    PingResponse out;
    out.set_msg(in.msg());
    *answer = reply(request, Packet::PING_RESPONSE, out);
    return true;
}

ApiService::Change ApiService::apply(qint64 account, const FileObject &object, bool *broken)
{
    QString path;
    // An invalid path fails before any step is opened, leaving the transaction untouched.
    if (!pathOf(object, &path))
        return {};
    if (!m_db.beginStep()) {
        *broken = true;
        return {};
    }
    Change change;
    const qint64 basis = object.revision();
    // A deletion wins over is_folder; a file needs a 40-digit hex checksum and a size of 0 or
    // more, or it fails without touching the database.
    if (object.is_deleted()) {
        change = remove(account, path, basis);
    } else if (object.is_folder()) {
        change = makeFolder(account, path, basis);
    } else {
        const QString sha1 = QString::fromStdString(object.sha1_checksum());
        change = isSha1(sha1) && object.size() >= 0 ? putFile(account, path, sha1.toLower(), object.size(), basis)
                                                    : Change();
    }
    // A step is kept only when it changed something and succeeded. A step that wrote rows and then
    // failed is closed without them and reported as a plain Failed with an empty item.
    const bool keep = change.changed && change.result == Result::Success;
    // A step that cannot be closed leaves the transaction unknown, so the whole request fails.
    if (!m_db.endStep(keep)) {
        *broken = true;
        return {};
    }
    return change.changed && !keep ? Change() : change;
}

ApiService::Change ApiService::putFile(qint64 account, const QString &path, const QString &sha1, qint64 size,
                                      qint64 basis)
{
    Change change;
    const std::optional<ServerDatabase::Item> existing = m_db.item(account, path);
    const bool liveFile = existing && !existing->deleted && !existing->isFolder;
    const bool liveFolder = existing && !existing->deleted && existing->isFolder;
    // The stored path is compared too, so an existing item whose path differs from the requested
    // one does not count as the same file.
    if (liveFile && existing->sha1 == sha1 && existing->size == size && existing->path == path) {
        change.result = Result::Success;
        change.item = *existing;
        return change;
    }
    // Stale or replacing an unseen item: the default Change, Failed.
    if (isStale(existing, basis) || replacesUnseen(existing, basis))
        return change;
    // A dry run, so nothing is written before the content and quota checks pass.
    if (!ensureParents(account, path, false))
        return change;
    if (!hasContent(account, sha1, size)) {
        // A content the store holds at another size is Failed rather than NeedUpload; only a
        // content the store does not report asks for an upload.
        change.result = m_store.contentSize(account, sha1) >= 0 ? Result::Failed : Result::NeedUpload;
        return change;
    }
    // Replacing a live file frees its size; replacing a live folder frees every file below it. A
    // folder only gets here with a basis above 0, since replacesUnseen refuses basis 0, and any
    // item below that is newer than that basis refuses the step.
    qint64 freed = liveFile ? existing->size : 0;
    if (liveFolder) {
        for (const ServerDatabase::Item &below : m_db.liveItemsBelow(account, path)) {
            if (basis > 0 && below.revision > basis)
                return change;
            freed += below.isFolder ? 0 : below.size;
        }
    }
    const std::optional<ServerDatabase::Account> holder = m_db.account(account);
    if (!holder)
        return change;
    // Written as used minus freed against quota minus size. Example: used 900, quota 1000,
    // replacing a 100-byte file: a 150-byte file gives 800 > 850, false, allowed; a 250-byte one
    // gives 800 > 750, OutOfQuota.
    if (m_db.usedBytes(account) - freed > holder->quotaBytes - size) {
        change.result = Result::OutOfQuota;
        return change;
    }
    // The parents are written now, then the folder's contents get tombstones; their basis was
    // already checked above, so 0 skips a second check.
    if (!ensureParents(account, path, true) || (liveFolder && !deleteBelow(account, path, 0)))
        return change;
    change.item.path = path;
    change.item.sha1 = sha1;
    change.item.size = size;
    change.changed = true;
    change.result = stamp(account, change.item) ? Result::Success : Result::Failed;
    return change;
}

ApiService::Change ApiService::makeFolder(qint64 account, const QString &path, qint64 basis)
{
    Change change;
    const std::optional<ServerDatabase::Item> existing = m_db.item(account, path);
    // A live folder with the same spelling, or any request with basis 0, succeeds without a
    // change.
    if (existing && !existing->deleted && existing->isFolder) {
        // Only a client that knew the folder may change its spelling.
        if (basis == 0 || existing->path == path) {
            change.result = Result::Success;
            change.item = *existing;
            return change;
        }
        if (isStale(existing, basis))
            return change;
        return respellFolder(account, *existing, path);
    }
    // With a basis that is not stale, a live file on the path is replaced by the new folder.
    if (isStale(existing, basis) || replacesUnseen(existing, basis))
        return change;
    if (!ensureParents(account, path, true))
        return change;
    change.item.path = path;
    change.item.isFolder = true;
    change.changed = true;
    change.result = stamp(account, change.item) ? Result::Success : Result::Failed;
    return change;
}

ApiService::Change ApiService::respellFolder(qint64 account, const ServerDatabase::Item &folder, const QString &path)
{
    // Every live item below takes the new spelling with a new revision, so
    // the other computers rename their copies too.
    Change change;
    // The folder keeps its other fields and gets the new path.
    change.item = folder;
    change.item.path = path;
    if (!stamp(account, change.item))
        return change;
    // Counted in names, since a name's spelling in other letters may differ in length.
    const int depth = int(folder.path.count(QLatin1Char('/')));
    for (ServerDatabase::Item below : m_db.liveItemsBelow(account, folder.path)) {
        below.path = path + QLatin1Char('/') + below.path.section(QLatin1Char('/'), depth + 1);
        // A failure part way leaves changed false, so apply closes the step without keeping the
        // writes already made.
        if (!stamp(account, below))
            return change;
    }
    change.changed = true;
    change.result = Result::Success;
    return change;
}

ApiService::Change ApiService::remove(qint64 account, const QString &path, qint64 basis)
{
    Change change;
    const std::optional<ServerDatabase::Item> existing = m_db.item(account, path);
    // Unlike putFile and makeFolder, a deletion with basis 0 is not refused by replacesUnseen.
    if (!existing || existing->deleted) {
        // Already gone: the client's wish holds without a new revision.
        change.result = Result::Success;
        change.item = existing.value_or(ServerDatabase::Item());
        change.item.path = existing ? existing->path : path;
        change.item.deleted = true;
        if (!existing) {
            const std::optional<ServerDatabase::Account> holder = m_db.account(account);
            // An item never stored reports the account's current revision; a tombstone keeps its
            // own.
            change.item.revision = holder ? holder->revision : 0;
        }
        return change;
    }
    if (isStale(existing, basis))
        return change;
    // Deleting a folder first tombstones everything below it, refused when any of it is newer than
    // the basis.
    if (existing->isFolder && !deleteBelow(account, path, basis))
        return change;
    change.item = *existing;
    change.item.deleted = true;
    change.changed = true;
    change.result = stamp(account, change.item) ? Result::Success : Result::Failed;
    return change;
}

bool ApiService::ensureParents(qint64 account, const QString &path, bool write)
{
    QStringList missing;
    // Walks up from the parent until the root or the first live item. Tombstoned folders count as
    // missing and are recreated. Example: for "/a/b/c.txt" with only "/a" live, missing is
    // ["/a/b"].
    for (QString folder = ServerPath::parentOf(path); folder != QLatin1String("/"); folder = ServerPath::parentOf(folder)) {
        const std::optional<ServerDatabase::Item> existing = m_db.item(account, folder);
        if (existing && !existing->deleted) {
            // A file cannot hold items; the client must first remove it.
            if (!existing->isFolder)
                return false;
            break;
        }
        // Prepending orders missing from shallowest to deepest, so each folder is written after
        // its own parent.
        missing.prepend(folder);
    }
    // A dry run only reports whether a live file blocks the path.
    if (!write)
        return true;
    for (const QString &folder : std::as_const(missing)) {
        ServerDatabase::Item item;
        item.path = folder;
        item.isFolder = true;
        if (!stamp(account, item))
            return false;
    }
    return true;
}

bool ApiService::deleteBelow(qint64 account, const QString &folder, qint64 basis)
{
    const QList<ServerDatabase::Item> below = m_db.liveItemsBelow(account, folder);
    // An item below changed after the state the client saw would be lost with its folder.
    if (basis > 0 && std::any_of(below.cbegin(), below.cend(),
                                 [basis](const ServerDatabase::Item &item) { return item.revision > basis; }))
        return false;
    // Deepest first, so every tombstone of a child is older than its folder's.
    for (ServerDatabase::Item item : below) {
        // Each tombstone takes its own revision through stamp.
        item.deleted = true;
        if (!stamp(account, item))
            return false;
    }
    return true;
}

bool ApiService::isStale(const std::optional<ServerDatabase::Item> &existing, qint64 basis)
{
    // Revision 0 is a client that states no basis; it keeps the last-writer rule.
    return basis > 0 && existing && existing->revision > basis;
}

bool ApiService::replacesUnseen(const std::optional<ServerDatabase::Item> &existing, qint64 basis)
{
    // A client that names no revision believes the path is free; what another
    // computer put there meanwhile must not vanish under its new item.
    return basis == 0 && existing && !existing->deleted;
}

bool ApiService::stamp(qint64 account, ServerDatabase::Item &item)
{
    // Every call takes a new revision, so one request may advance the account by many. The
    // revision is written into the caller's item even when putItem then fails.
    item.revision = m_db.nextRevision(account);
    return item.revision > 0 && m_db.putItem(account, item);
}

bool ApiService::hasContent(qint64 account, const QString &sha1, qint64 size)
{
    // Empty content needs nothing from the store.
    if (ServerDatabase::isEmptyContent(sha1, size))
        return true;
    // The stored size must match exactly.
    if (m_store.contentSize(account, sha1) != size)
        return false;
    // A content stored before it was on record is recorded when first named.
    return m_db.hasContentRecord(account, sha1, size) || m_db.recordContent(account, sha1, size);
}
