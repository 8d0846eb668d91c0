/*
 * Keeps accounts, tokens, file items, stored-content records and share links in one SQLite file,
 * with one connection per thread, named after this instance and the thread. Queries go through
 * prepared(), which caches a statement per connection and SQL text and hands it out as a Statement
 * that resets it when destroyed. Entry points that wrap their work in ask() send it to a small
 * pool of question threads unless they are already on the owner or a question thread. open()
 * records the owner thread and file, starts the pool and creates or upgrades the schema; until
 * then ask() runs work inline.
 */
#include "ServerDatabase.h"

#include "ServerPath.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QThreadPool>
#include <QVariant>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <future>

namespace {

// Numbers each instance, so two databases in one process never share connection names.
std::atomic<quint64> g_instances{0};
// Per thread, so lastError() reports the error met on the calling thread; work run through ask()
// records its error on the question thread that ran it.
thread_local QString t_lastError;
// Set on the threads that answer the data port's questions.
thread_local bool t_questionThread = false;

// Returns an empty array when OpenSSL cannot supply random bytes; callers check the size.
QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        return {};
    return bytes;
}

// Tokens and secrets are kept only as digests, so a copied database file
// does not let anyone log in.
QByteArray digest(const QByteArray &text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256);
}

// Runs a query that is already prepared and bound, recording and logging the error text on
// failure.
bool run(QSqlQuery &query, const char *where)
{
    if (query.exec())
        return true;
    t_lastError = query.lastError().text();
    qWarning("%s: %s", where, qPrintable(t_lastError));
    return false;
}

// Unlike run(), it leaves t_lastError untouched; here it serves only connection setup.
bool runText(QSqlDatabase db, const QString &sql, const char *where)
{
    QSqlQuery query(db);
    if (query.exec(sql))
        return true;
    qWarning("%s: %s", where, qPrintable(query.lastError().text()));
    return false;
}

// A range of the primary key rather than LIKE or substr(), so the lookup
// walks only the folder's own rows (and path names may hold '%' and '_').
// Every key below "a/" sorts from "a/" up to, not including, "a0".
QString belowCondition()
{
    return QStringLiteral("path_key >= :prefix AND path_key < :prefixEnd");
}

// A key already ending in '/' is kept, and any other gets one appended, so a key "a" gives "a/".
QString prefixBelow(const QString &folder)
{
    const QString key = ServerPath::keyOf(folder);
    return key.endsWith(QLatin1Char('/')) ? key : key + QLatin1Char('/');
}

QString prefixEnd(const QString &prefix)
{
    // Replaces the final '/' with '0', the next character: "a/" gives "a0" and "/" gives "0".
    return prefix.chopped(1) + QLatin1Char('/' + 1);
}

// Binds both ends of the range that belowCondition() names, so the query must contain :prefix and
// :prefixEnd.
void bindBelow(QSqlQuery &query, const QString &folder)
{
    const QString prefix = prefixBelow(folder);
    query.bindValue(QStringLiteral(":prefix"), prefix);
    query.bindValue(QStringLiteral(":prefixEnd"), prefixEnd(prefix));
}

// Milliseconds, so a grace of one second is never cut short by rounding.
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Reads by index in kItemColumns order, so a query must select those six columns first.
ServerDatabase::Item itemFrom(const QSqlQuery &query)
{
    ServerDatabase::Item item;
    item.path = query.value(0).toString();
    item.isFolder = query.value(1).toBool();
    item.sha1 = query.value(2).toString();
    item.size = query.value(3).toLongLong();
    item.revision = query.value(4).toLongLong();
    item.deleted = query.value(5).toBool();
    return item;
}

// itemFrom() and accountFrom() read these columns by position, so changing an order means changing
// its reader.
const char *const kItemColumns = "path, is_folder, sha1, size, revision, deleted";
const char *const kAccountColumns = "id, username, email, password_hash, quota, revision, blocked";

// Every token request gets a token of its own: computers may share a name.
const char kTokensTable[] = "CREATE TABLE IF NOT EXISTS tokens ("
                            " token_hash BLOB PRIMARY KEY,"
                            " secret_hash BLOB NOT NULL,"
                            " account INTEGER NOT NULL REFERENCES accounts(id),"
                            " resource TEXT NOT NULL,"
                            " resource_key TEXT NOT NULL,"
                            " created TEXT NOT NULL)";
const char kTokensByResource[] = "CREATE INDEX IF NOT EXISTS tokens_by_resource ON tokens (account, resource_key)";

} // namespace

QString ServerDatabase::lastError()
{
    return t_lastError;
}

bool ServerDatabase::isEmptyContent(const QString &sha1, qint64 size)
{
    // True only for size zero together with this exact lowercase digest text; any other spelling
    // or size is not empty content.
    return size == 0 && sha1 == QLatin1String("da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

ServerDatabase::ServerDatabase()
    : m_prefix(QStringLiteral("kelvo-server-db-%1-").arg(g_instances.fetch_add(1)))
{
}

ServerDatabase::~ServerDatabase()
{
    // The pool goes first, because destroying it waits for running questions, which may still use
    // the connections and statements.
    m_questions.reset();
    QMutexLocker locker(&m_namesLock);
    // Queries are dropped before their connections are removed, since a query must not outlive its
    // connection.
    m_statements.clear();
    for (const QString &name : std::as_const(m_names))
        QSqlDatabase::removeDatabase(name);
}


template <typename Function>
auto ServerDatabase::ask(Function function) -> decltype(function())
{
    // The owner and the question threads have connections of their own.
    if (QThread::currentThread() == m_owner || t_questionThread || !m_questions)
        return function();
    // The task is shared so the pool's copyable job can hold it. The caller blocks on the future,
    // which keeps the references captured by its function alive until it has run.
    auto task = std::make_shared<std::packaged_task<decltype(function())()>>(std::move(function));
    auto answer = task->get_future();
    m_questions->start([task] {
        // Marks the pool thread, so nested ask() calls run inline and its connection opens with
        // NORMAL sync.
        t_questionThread = true;
        (*task)();
    });
    // Returns the function's result, or rethrows what it threw.
    return answer.get();
}

QSqlDatabase ServerDatabase::openConnection(const QString &name)
{
    // Each name gets its own SQLite connection. The busy timeout lets a statement wait up to ten
    // seconds for another connection's lock instead of failing at once.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(m_file);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (db.open()) {
        // WAL with full sync: an answered change survives a kill and a power
        // cut. The data port's records of stored contents are made again
        // when a file names the content, so its commits wait for no sync
        // (they still survive a kill, and the next full commit syncs them).
        runText(db, QStringLiteral("PRAGMA journal_mode=WAL"), "ServerDatabase::connection");
        // A pool thread already has t_questionThread set when its first question opens the
        // connection, so pool connections get NORMAL and all others get FULL.
        runText(db, t_questionThread ? QStringLiteral("PRAGMA synchronous=NORMAL") : QStringLiteral("PRAGMA synchronous=FULL"),
                "ServerDatabase::connection");
        runText(db, QStringLiteral("PRAGMA foreign_keys=ON"), "ServerDatabase::connection");
    } else {
        // The unopened handle is still returned: callers see the failure on their queries, and
        // open() checks isOpen().
        qWarning("ServerDatabase::connection: %s", qPrintable(db.lastError().text()));
    }
    return db;
}

QSqlDatabase ServerDatabase::connection()
{
    // The thread's address in hex names the connection, since a QSqlDatabase connection serves
    // only the thread that made it.
    const QString name = m_prefix + QString::number(quintptr(QThread::currentThread()), 16);
    if (QSqlDatabase::contains(name))
        return QSqlDatabase::database(name, false);
    QMutexLocker locker(&m_namesLock);
    // Names are kept so that the destructor can remove every connection this instance made.
    m_names.append(name);
    return openConnection(name);
}

ServerDatabase::Statement ServerDatabase::prepared(const QString &sql)
{
    QSqlDatabase db = connection();
    const QString name = db.connectionName();
    Cached *cached = nullptr;
    {
        QMutexLocker locker(&m_namesLock);
        // The lock guards only the shared map. The entry belongs to this thread's connection, so
        // it is used without the lock.
        cached = &m_statements[name][sql];
    }
    // A statement in use higher up the same call gets a one-off twin.
    if (cached->inUse || !cached->query) {
        auto query = std::make_unique<QSqlQuery>(db);
        // A statement that fails to prepare is returned uncached, so its exec fails and run()
        // reports the error.
        if (!query->prepare(sql)) {
            t_lastError = query->lastError().text();
            qWarning("ServerDatabase::prepared: %s", qPrintable(t_lastError));
            return Statement(std::move(query));
        }
        // The twin is owned by the Statement and dropped with it; the busy cached query stays for
        // later calls.
        if (cached->inUse)
            return Statement(std::move(query));
        // This is the first use of this text on this connection, so the prepared query is kept for
        // reuse.
        cached->query = std::move(query);
    }
    return Statement(cached);
}

ServerDatabase::Statement::Statement(Cached *cached) : m_query(cached->query.get()), m_cached(cached)
{
    // The cached query stays marked busy until this Statement is destroyed, which is what sends
    // nested users to a twin.
    cached->inUse = true;
}

ServerDatabase::Statement::Statement(std::unique_ptr<QSqlQuery> query) : m_query(query.get()), m_owned(std::move(query))
{
}

ServerDatabase::Statement::~Statement()
{
    // Reset, not finalised: a read must not hold its snapshot past its use.
    m_query->finish();
    // Only a cached query is freed for reuse; an owned one dies with m_owned.
    if (m_cached)
        m_cached->inUse = false;
}

bool ServerDatabase::open(const QString &file, QString *error)
{
    // Every connection opened later reads m_file, and calls on the owner thread are answered
    // without the pool.
    m_file = file;
    m_owner = QThread::currentThread();
    m_questions = std::make_unique<QThreadPool>();
    m_questions->setMaxThreadCount(kQuestionThreads);
    // Pool threads never expire, so their per-thread connections and cached statements stay in use
    // instead of being opened again by new threads.
    m_questions->setExpiryTimeout(-1);
    // The owner's connection is opened here and carries all the schema work below.
    QSqlDatabase db = connection();
    if (!db.isOpen()) {
        *error = db.lastError().text();
        return false;
    }
    const char *const schema[] = {
        "CREATE TABLE IF NOT EXISTS accounts ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " username TEXT NOT NULL UNIQUE,"
        " email TEXT NOT NULL,"
        " email_key TEXT NOT NULL UNIQUE,"
        " password_hash TEXT NOT NULL,"
        " quota INTEGER NOT NULL,"
        " revision INTEGER NOT NULL DEFAULT 0,"
        " blocked INTEGER NOT NULL DEFAULT 0,"
        " created TEXT NOT NULL)",
        kTokensTable,
        kTokensByResource,
        "CREATE TABLE IF NOT EXISTS items ("
        " account INTEGER NOT NULL REFERENCES accounts(id),"
        " path_key TEXT NOT NULL,"
        " path TEXT NOT NULL,"
        " is_folder INTEGER NOT NULL,"
        " sha1 TEXT NOT NULL,"
        " size INTEGER NOT NULL,"
        " revision INTEGER NOT NULL,"
        " deleted INTEGER NOT NULL,"
        " PRIMARY KEY (account, path_key))",
        "CREATE INDEX IF NOT EXISTS items_by_revision ON items (account, revision)",
        "CREATE INDEX IF NOT EXISTS items_by_sha1 ON items (account, sha1)",
        // Every stored content of an account, with how many live files name
        // it; one no file has named for a while is swept.
        "CREATE TABLE IF NOT EXISTS contents ("
        " account INTEGER NOT NULL REFERENCES accounts(id),"
        " sha1 TEXT NOT NULL,"
        " size INTEGER NOT NULL,"
        " refs INTEGER NOT NULL,"
        " unreferenced_since INTEGER NOT NULL,"
        " PRIMARY KEY (account, sha1))",
        "CREATE INDEX IF NOT EXISTS contents_unreferenced ON contents (refs, unreferenced_since)",
        // The quota check of every upload sums the account's unnamed
        // contents; without this it would read all of the account's contents.
        "CREATE INDEX IF NOT EXISTS contents_unlisted ON contents (account, refs)",
        "CREATE TABLE IF NOT EXISTS links ("
        " link TEXT PRIMARY KEY,"
        " account INTEGER NOT NULL REFERENCES accounts(id),"
        " path_key TEXT NOT NULL,"
        " UNIQUE (account, path_key))",
    };
    // Each statement uses IF NOT EXISTS, so running them against an existing database changes
    // nothing there.
    for (const char *statement : schema) {
        QSqlQuery query(db);
        if (!query.exec(QLatin1String(statement))) {
            *error = query.lastError().text();
            return false;
        }
    }
    // A database from before kept one token per computer name, so a second
    // computer of that name silently ended the first one's login; its
    // tokens move to a table without that rule.
    QSqlQuery tokensTable(db);
    // The stored CREATE text is searched for UNIQUE to recognise the earlier table layout.
    if (tokensTable.exec(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'tokens'"))
        && tokensTable.next() && tokensTable.value(0).toString().contains(QLatin1String("UNIQUE"))) {
        // The read is finished first, so no open statement still holds the old table during the
        // rename.
        tokensTable.finish();
        QSqlQuery upgrade(db);
        // Rename, recreate, copy, drop and reindex run in one transaction, so any failure leaves
        // the old table as it was.
        if (!db.transaction()
            || !upgrade.exec(QStringLiteral("ALTER TABLE tokens RENAME TO tokens_one_per_resource"))
            || !upgrade.exec(QLatin1String(kTokensTable))
            || !upgrade.exec(QStringLiteral("INSERT INTO tokens (token_hash, secret_hash, account, resource, resource_key, created)"
                                            " SELECT token_hash, secret_hash, account, resource, resource_key, created"
                                            " FROM tokens_one_per_resource"))
            || !upgrade.exec(QStringLiteral("DROP TABLE tokens_one_per_resource"))
            || !upgrade.exec(QLatin1String(kTokensByResource))
            || !db.commit()) {
            *error = upgrade.lastError().text();
            db.rollback();
            return false;
        }
    }
    // Used bytes are kept with the account since they are asked for on
    // every change; a database from before gets them summed once.
    QSqlQuery columns(db);
    bool hasUsed = false;
    // Column 1 of table_info holds the column name.
    if (columns.exec(QStringLiteral("PRAGMA table_info(accounts)"))) {
        while (columns.next())
            hasUsed = hasUsed || columns.value(1).toString() == QLatin1String("used_bytes");
    }
    if (!hasUsed) {
        QSqlQuery upgrade(db);
        if (!db.transaction()
            || !upgrade.exec(QStringLiteral("ALTER TABLE accounts ADD COLUMN used_bytes INTEGER NOT NULL DEFAULT 0"))
            || !upgrade.exec(QStringLiteral("UPDATE accounts SET used_bytes = (SELECT COALESCE(SUM(size), 0) FROM items"
                                            " WHERE items.account = accounts.id AND deleted = 0 AND is_folder = 0)"))
            || !db.commit()) {
            *error = upgrade.lastError().text();
            db.rollback();
            return false;
        }
    }
    return true;
}

// Reads by index in kAccountColumns order.
ServerDatabase::Account ServerDatabase::accountFrom(const QSqlQuery &query)
{
    Account account;
    account.id = query.value(0).toLongLong();
    account.username = query.value(1).toString();
    account.email = query.value(2).toString();
    account.passwordHash = query.value(3).toByteArray();
    account.quotaBytes = query.value(4).toLongLong();
    account.revision = query.value(5).toLongLong();
    account.blocked = query.value(6).toBool();
    return account;
}

ServerDatabase::CreateResult ServerDatabase::createAccount(const QString &username, const QString &email,
                                                           const QByteArray &passwordHash, qint64 quotaBytes)
{
    // One query finds clashes on either field, and each row says whether its username matched, so
    // a username clash wins over an email clash. Asking for "ann" with an email held by "bob"
    // returns one false row, which gives EmailTaken.
    Statement check = prepared(QStringLiteral("SELECT username = :username FROM accounts WHERE username = :username OR email_key = :email_key"));
    check->bindValue(QStringLiteral(":username"), username);
    // Emails are compared by their lowercased key, while the username is compared as given.
    check->bindValue(QStringLiteral(":email_key"), email.toLower());
    if (!run(*check, "ServerDatabase::createAccount"))
        return CreateResult::Failed;
    bool emailTaken = false;
    while (check->next()) {
        if (check->value(0).toBool())
            return CreateResult::UsernameTaken;
        emailTaken = true;
    }
    if (emailTaken)
        return CreateResult::EmailTaken;
    Statement insert = prepared(QStringLiteral("INSERT INTO accounts (username, email, email_key, password_hash, quota, created)"
                                  " VALUES (:username, :email, :email_key, :hash, :quota, :created)"));
    insert->bindValue(QStringLiteral(":username"), username);
    insert->bindValue(QStringLiteral(":email"), email);
    insert->bindValue(QStringLiteral(":email_key"), email.toLower());
    insert->bindValue(QStringLiteral(":hash"), QString::fromLatin1(passwordHash));
    insert->bindValue(QStringLiteral(":quota"), quotaBytes);
    insert->bindValue(QStringLiteral(":created"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    // The UNIQUE columns still reject a clash inserted by another connection between check and
    // insert; that case reports Failed.
    return run(*insert, "ServerDatabase::createAccount") ? CreateResult::Created : CreateResult::Failed;
}

std::optional<ServerDatabase::Account> ServerDatabase::findAccount(const QString &login)
{
    Statement query = prepared(QStringLiteral("SELECT %1 FROM accounts WHERE username = :login OR email_key = :login")
                      .arg(QLatin1String(kAccountColumns)));
    // The login is lowercased and matched against both the username and the email key; the first
    // row returned is used.
    query->bindValue(QStringLiteral(":login"), login.toLower());
    if (!run(*query, "ServerDatabase::findAccount") || !query->next())
        return std::nullopt;
    return accountFrom(*query);
}

std::optional<ServerDatabase::Account> ServerDatabase::account(qint64 id)
{
    Statement query = prepared(QStringLiteral("SELECT %1 FROM accounts WHERE id = :id").arg(QLatin1String(kAccountColumns)));
    query->bindValue(QStringLiteral(":id"), id);
    if (!run(*query, "ServerDatabase::account") || !query->next())
        return std::nullopt;
    return accountFrom(*query);
}

QList<ServerDatabase::Account> ServerDatabase::accounts()
{
    QList<Account> result;
    Statement query = prepared(QStringLiteral("SELECT %1 FROM accounts ORDER BY id").arg(QLatin1String(kAccountColumns)));
    if (!run(*query, "ServerDatabase::accounts"))
        return result;
    while (query->next())
        result.append(accountFrom(*query));
    return result;
}

bool ServerDatabase::setBlocked(qint64 account, bool blocked)
{
    Statement query = prepared(QStringLiteral("UPDATE accounts SET blocked = :blocked WHERE id = :id"));
    query->bindValue(QStringLiteral(":blocked"), blocked ? 1 : 0);
    query->bindValue(QStringLiteral(":id"), account);
    // False for an unknown id as well as for a failed update.
    return run(*query, "ServerDatabase::setBlocked") && query->numRowsAffected() == 1;
}

bool ServerDatabase::setQuota(qint64 account, qint64 quotaBytes)
{
    Statement query = prepared(QStringLiteral("UPDATE accounts SET quota = :quota WHERE id = :id"));
    query->bindValue(QStringLiteral(":quota"), quotaBytes);
    query->bindValue(QStringLiteral(":id"), account);
    return run(*query, "ServerDatabase::setQuota") && query->numRowsAffected() == 1;
}

bool ServerDatabase::issueToken(qint64 account, const QString &resource, QByteArray *token, QByteArray *secret)
{
    static_assert(kTokenLength % 2 == 0 && kSecretLength % 2 == 0, "hex digits come in pairs");
    // Half as many random bytes as hex characters are drawn, since each byte gives two digits.
    const QByteArray newToken = randomBytes(kTokenLength / 2).toHex();
    const QByteArray newSecret = randomBytes(kSecretLength / 2).toHex();
    // Catches a failed randomBytes(), whose empty result encodes to nothing.
    if (newToken.size() != kTokenLength || newSecret.size() != kSecretLength)
        return false;
    Statement insert = prepared(QStringLiteral("INSERT INTO tokens (token_hash, secret_hash, account, resource, resource_key, created)"
                                  " VALUES (:token, :secret, :account, :resource, :key, :created)"));
    // Only digests are stored. The plain values go back to the caller once and cannot be read from
    // the database again.
    insert->bindValue(QStringLiteral(":token"), digest(newToken));
    insert->bindValue(QStringLiteral(":secret"), digest(newSecret));
    insert->bindValue(QStringLiteral(":account"), account);
    insert->bindValue(QStringLiteral(":resource"), resource);
    // The lowercased key groups and revokes tokens without regard to case, while resource keeps
    // its spelling for display.
    insert->bindValue(QStringLiteral(":key"), resource.toLower());
    insert->bindValue(QStringLiteral(":created"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    if (!run(*insert, "ServerDatabase::issueToken"))
        return false;
    *token = newToken;
    *secret = newSecret;
    return true;
}

int ServerDatabase::revokeTokens(qint64 account, const QString &resource)
{
    // An empty resource revokes every token of the account.
    Statement query = prepared(resource.isEmpty()
                                   ? QStringLiteral("DELETE FROM tokens WHERE account = :account")
                                   : QStringLiteral("DELETE FROM tokens WHERE account = :account AND resource_key = :key"));
    if (!resource.isEmpty())
        query->bindValue(QStringLiteral(":key"), resource.toLower());
    query->bindValue(QStringLiteral(":account"), account);
    // Returns the number of tokens removed, or -1 when the statement fails.
    return run(*query, "ServerDatabase::revokeTokens") ? query->numRowsAffected() : -1;
}

QStringList ServerDatabase::resources(qint64 account)
{
    QStringList result;
    // Computers that share a name are one entry, with their count, spelt as
    // the first of them (SQLite takes a bare column from the MIN row).
    Statement query = prepared(QStringLiteral("SELECT resource, COUNT(*), MIN(rowid) FROM tokens WHERE account = :account"
                                              " GROUP BY resource_key ORDER BY resource_key"));
    query->bindValue(QStringLiteral(":account"), account);
    if (!run(*query, "ServerDatabase::resources"))
        return result;
    while (query->next()) {
        const qint64 count = query->value(1).toLongLong();
        // "Laptop" and "laptop" give one entry such as "Laptop (2)", spelt as the lower rowid; a
        // name with a single token appears bare.
        result.append(count > 1 ? QStringLiteral("%1 (%2)").arg(query->value(0).toString()).arg(count)
                                : query->value(0).toString());
    }
    return result;
}

qint64 ServerDatabase::tokenAccount(const QByteArray &token, const QByteArray &secret, bool *blocked, bool *unanswered)
{
    Statement query = prepared(QStringLiteral("SELECT tokens.account, tokens.secret_hash, accounts.blocked FROM tokens"
                                 " JOIN accounts ON accounts.id = tokens.account"
                                 " WHERE tokens.token_hash = :token"));
    // The lookup is by digest, which is the stored primary key.
    query->bindValue(QStringLiteral(":token"), digest(token));
    const bool ran = run(*query, "ServerDatabase::tokenAccount");
    // unanswered tells a database failure apart from an unknown token, since both return -1.
    if (unanswered)
        *unanswered = !ran;
    if (!ran || !query->next())
        return -1;
    const QByteArray stored = query->value(1).toByteArray();
    const QByteArray given = digest(secret);
    // Both digests have the same length, so CRYPTO_memcmp compares them in time that does not
    // depend on where they differ.
    if (stored.size() != given.size() || CRYPTO_memcmp(stored.constData(), given.constData(), size_t(given.size())) != 0)
        return -1;
    *blocked = query->value(2).toBool();
    return query->value(0).toLongLong();
}

qint64 ServerDatabase::accountFor(const QByteArray &token, const QByteArray &secret)
{
    return ask([&] {
        bool blocked = false;
        const qint64 account = tokenAccount(token, secret, &blocked);
        // A blocked account is refused the same way as a wrong token.
        return blocked ? -1 : account;
    });
}

qint64 ServerDatabase::usedBytes(qint64 account)
{
    Statement query = prepared(QStringLiteral("SELECT used_bytes FROM accounts WHERE id = :account"));
    query->bindValue(QStringLiteral(":account"), account);
    // Returns 0 for a missing account or a failed query.
    if (!run(*query, "ServerDatabase::usedBytes") || !query->next())
        return 0;
    return query->value(0).toLongLong();
}

qint64 ServerDatabase::unlistedBytes(qint64 account)
{
    // Contents that no live file names still use disk space until they are swept, so they count
    // against the quota.
    Statement query = prepared(QStringLiteral("SELECT COALESCE(SUM(size), 0) FROM contents WHERE account = :account AND refs <= 0"));
    query->bindValue(QStringLiteral(":account"), account);
    if (!run(*query, "ServerDatabase::unlistedBytes") || !query->next())
        return 0;
    return query->value(0).toLongLong();
}

bool ServerDatabase::hasRoomFor(qint64 account, qint64 size)
{
    return ask([&] {
        const std::optional<Account> holder = this->account(account);
        // Comparing against quota minus size avoids adding size to the total. With quota 100, used
        // 60 and unlisted 10, a size of 30 fits but 31 does not; negative sizes and unknown
        // accounts are refused.
        return holder && size >= 0 && usedBytes(account) + unlistedBytes(account) <= holder->quotaBytes - size;
    });
}

bool ServerDatabase::hasContentRecord(qint64 account, const QString &sha1, qint64 size)
{
    Statement query = prepared(QStringLiteral("SELECT size FROM contents WHERE account = :account AND sha1 = :sha1"));
    query->bindValue(QStringLiteral(":account"), account);
    query->bindValue(QStringLiteral(":sha1"), sha1);
    // A record with a different size counts as absent.
    return run(*query, "ServerDatabase::hasContentRecord") && query->next() && query->value(0).toLongLong() == size;
}

void ServerDatabase::contentStored(qint64 account, const QString &sha1, qint64 size)
{
    // Runs through ask(), so the insert happens on the owner or a question thread.
    ask([&] { return recordContent(account, sha1, size); });
}

bool ServerDatabase::recordContent(qint64 account, const QString &sha1, qint64 size)
{
    // OR IGNORE leaves an existing record untouched. A new record starts with the number of live
    // files already naming the content and the time now, so one that no file names becomes
    // sweepable after the grace period.
    Statement query = prepared(QStringLiteral("INSERT OR IGNORE INTO contents (account, sha1, size, refs, unreferenced_since)"
                                 " VALUES (:account, :sha1, :size, (SELECT COUNT(*) FROM items WHERE account = :account"
                                 " AND sha1 = :sha1 AND deleted = 0 AND is_folder = 0), :now)"));
    query->bindValue(QStringLiteral(":account"), account);
    query->bindValue(QStringLiteral(":sha1"), sha1);
    query->bindValue(QStringLiteral(":size"), size);
    query->bindValue(QStringLiteral(":now"), nowMs());
    return run(*query, "ServerDatabase::recordContent");
}

int ServerDatabase::sweepUnreferenced(qint64 graceSeconds, const std::function<bool(qint64, const QString &)> &remove)
{
    return ask([&] { return sweep(graceSeconds, remove); });
}

int ServerDatabase::sweep(qint64 graceSeconds, const std::function<bool(qint64, const QString &)> &remove)
{
    // Immediate, so no file operation can start to name a content between
    // the choice and the removal of its file.
    if (!beginWrite())
        return 0;
    Statement select = prepared(QStringLiteral("SELECT account, sha1 FROM contents WHERE refs <= 0 AND unreferenced_since <= :limit"));
    // A grace of 60 seconds selects records that have been unreferenced since at least 60000 ms
    // before now.
    select->bindValue(QStringLiteral(":limit"), nowMs() - graceSeconds * 1000);
    // All rows are collected before any callback runs, so the select is not stepped while rows are
    // deleted.
    QList<QPair<qint64, QString>> chosen;
    if (run(*select, "ServerDatabase::sweepUnreferenced")) {
        while (select->next())
            chosen.append({select->value(0).toLongLong(), select->value(1).toString()});
    }
    int removed = 0;
    for (const auto &[account, sha1] : std::as_const(chosen)) {
        // The record stays when the callback reports failure, so the next sweep chooses it again.
        if (!remove(account, sha1))
            continue;
        Statement forget = prepared(QStringLiteral("DELETE FROM contents WHERE account = :account AND sha1 = :sha1"));
        forget->bindValue(QStringLiteral(":account"), account);
        forget->bindValue(QStringLiteral(":sha1"), sha1);
        if (run(*forget, "ServerDatabase::sweepUnreferenced"))
            ++removed;
    }
    // A failed commit rolls the deletions back, and the method returns 0.
    if (!commit())
        return 0;
    return removed;
}

bool ServerDatabase::mayRead(qint64 account, const QString &sha1)
{
    return ask([&] { return readable(account, sha1); });
}

bool ServerDatabase::readable(qint64 account, const QString &sha1)
{
    Statement query = prepared(QStringLiteral("SELECT 1 FROM items WHERE account = :account AND sha1 = :sha1"
                                 " AND deleted = 0 AND is_folder = 0 LIMIT 1"));
    query->bindValue(QStringLiteral(":account"), account);
    // The digest is lowercased before matching, which hasContentRecord() does not do.
    query->bindValue(QStringLiteral(":sha1"), sha1.toLower());
    // Only a live file that names the content grants reading; a deleted item or a folder does not.
    return run(*query, "ServerDatabase::mayRead") && query->next();
}

bool ServerDatabase::forEachLiveFile(const std::function<void(qint64 account, const Item &item)> &visit)
{
    // account is the seventh column, after the item columns. Ordering by account and sha1 keeps
    // the files of one content next to each other.
    Statement query = prepared(QStringLiteral("SELECT %1, account FROM items WHERE deleted = 0 AND is_folder = 0"
                                              " ORDER BY account, sha1").arg(QLatin1String(kItemColumns)));
    if (!run(*query, "ServerDatabase::forEachLiveFile"))
        return false;
    while (query->next())
        visit(query->value(6).toLongLong(), itemFrom(*query));
    return true;
}

QString ServerDatabase::integrityProblem()
{
    // A plain query outside the statement cache, run on this thread's connection.
    QSqlQuery query(connection());
    if (!query.exec(QStringLiteral("PRAGMA quick_check")))
        return query.lastError().text();
    const QString verdict = query.next() ? query.value(0).toString() : QStringLiteral("no answer");
    // Returns empty text when the check passes; otherwise the first row of the verdict with its
    // whitespace collapsed.
    return verdict == QLatin1String("ok") ? QString() : verdict.simplified();
}

std::optional<ServerDatabase::Item> ServerDatabase::item(qint64 account, const QString &path)
{
    Statement query = prepared(QStringLiteral("SELECT %1 FROM items WHERE account = :account AND path_key = :key")
                      .arg(QLatin1String(kItemColumns)));
    query->bindValue(QStringLiteral(":account"), account);
    // The item is found by its ServerPath::keyOf() key, so every path with the same key finds the
    // same row.
    query->bindValue(QStringLiteral(":key"), ServerPath::keyOf(path));
    if (!run(*query, "ServerDatabase::item") || !query->next())
        return std::nullopt;
    return itemFrom(*query);
}

QList<ServerDatabase::Item> ServerDatabase::itemsSince(qint64 account, const QString &folder, qint64 since)
{
    QList<Item> result;
    // The root needs no key range, since every item of the account lies below it.
    const bool whole = folder == QLatin1String("/");
    QString sql;
    if (whole) {
        sql = QStringLiteral("SELECT %1 FROM items WHERE account = :account AND revision > :since")
                  .arg(QLatin1String(kItemColumns));
    } else {
        // The folder and the key range below it, each by the primary key;
        // "+revision" keeps the planner off the revision index, which would
        // walk every item of the account.
        sql = QStringLiteral("SELECT %1 FROM items WHERE account = :account AND path_key = :key AND +revision > :since"
                             " UNION ALL SELECT %1 FROM items WHERE account = :account AND %2 AND +revision > :since")
                  .arg(QLatin1String(kItemColumns), belowCondition());
    }
    // ORDER BY applies to the whole UNION ALL, so the folder's row and the rows below it come back
    // in one revision order.
    Statement query = prepared(sql + QStringLiteral(" ORDER BY revision"));
    query->bindValue(QStringLiteral(":account"), account);
    query->bindValue(QStringLiteral(":since"), since);
    if (!whole) {
        query->bindValue(QStringLiteral(":key"), ServerPath::keyOf(folder));
        // Binds the range below the folder; the folder's own row matches through :key.
        bindBelow(*query, folder);
    }
    if (!run(*query, "ServerDatabase::itemsSince"))
        return result;
    while (query->next())
        result.append(itemFrom(*query));
    return result;
}

QList<ServerDatabase::Item> ServerDatabase::liveItemsBelow(qint64 account, const QString &folder)
{
    QList<Item> result;
    // Deleted rows are left out. Descending key order lists children before the folder that holds
    // them, because a key sorts after any shorter key it begins with.
    Statement query = prepared(QStringLiteral("SELECT %1 FROM items WHERE account = :account AND deleted = 0 AND %2"
                                 " ORDER BY path_key DESC")
                      .arg(QLatin1String(kItemColumns), belowCondition()));
    query->bindValue(QStringLiteral(":account"), account);
    bindBelow(*query, folder);
    if (!run(*query, "ServerDatabase::liveItemsBelow"))
        return result;
    while (query->next())
        result.append(itemFrom(*query));
    return result;
}

bool ServerDatabase::execute(const QString &sql, const char *where)
{
    // Goes through the statement cache, so even BEGIN and COMMIT are prepared once per connection.
    Statement statement = prepared(sql);
    return run(*statement, where);
}

bool ServerDatabase::beginWrite()
{
    // IMMEDIATE takes the write lock at the start, so a second writer waits here, up to the busy
    // timeout, before reading anything.
    return execute(QStringLiteral("BEGIN IMMEDIATE"), "ServerDatabase::beginWrite");
}

bool ServerDatabase::begin()
{
    // A deferred transaction, which takes locks only when its statements need them.
    return execute(QStringLiteral("BEGIN"), "ServerDatabase::begin");
}

bool ServerDatabase::commit()
{
    if (execute(QStringLiteral("COMMIT"), "ServerDatabase::commit"))
        return true;
    // Rolls back so that the connection is not left inside a failed transaction.
    rollback();
    return false;
}

void ServerDatabase::rollback()
{
    execute(QStringLiteral("ROLLBACK"), "ServerDatabase::rollback");
}

bool ServerDatabase::beginStep()
{
    // The savepoint name is fixed, so beginStep() and endStep() pair up by the order of their
    // calls.
    return execute(QStringLiteral("SAVEPOINT step"), "ServerDatabase::beginStep");
}

// With keep, the step's changes stay in the surrounding transaction; without it, they are undone
// first. In both cases the savepoint is released.
bool ServerDatabase::endStep(bool keep)
{
    // Rolled back to, a savepoint stays open until it is released.
    return (keep || execute(QStringLiteral("ROLLBACK TO step"), "ServerDatabase::endStep"))
           && execute(QStringLiteral("RELEASE step"), "ServerDatabase::endStep");
}

// Increments the account's counter and reads it back; returns -1 when the account is missing or
// either statement fails.
qint64 ServerDatabase::nextRevision(qint64 account)
{
    Statement update = prepared(QStringLiteral("UPDATE accounts SET revision = revision + 1 WHERE id = :id"));
    update->bindValue(QStringLiteral(":id"), account);
    if (!run(*update, "ServerDatabase::nextRevision") || update->numRowsAffected() != 1)
        return -1;
    Statement select = prepared(QStringLiteral("SELECT revision FROM accounts WHERE id = :id"));
    select->bindValue(QStringLiteral(":id"), account);
    if (!run(*select, "ServerDatabase::nextRevision") || !select->next())
        return -1;
    return select->value(0).toLongLong();
}

bool ServerDatabase::putItem(qint64 account, const Item &item)
{
    const std::optional<Item> before = this->item(account, item.path);
    // Only a live file counts toward used bytes and content references; a folder or a deleted item
    // counts as nothing.
    const bool wasFile = before && !before->deleted && !before->isFolder;
    const bool isFile = !item.deleted && !item.isFolder;
    // A 10-byte file replaced by a 25-byte one adds 15, deleting that file subtracts 25, and a
    // folder change adds 0.
    const qint64 delta = (isFile ? item.size : 0) - (wasFile ? before->size : 0);
    if (delta != 0) {
        Statement used = prepared(QStringLiteral("UPDATE accounts SET used_bytes = used_bytes + :delta WHERE id = :id"));
        used->bindValue(QStringLiteral(":delta"), delta);
        used->bindValue(QStringLiteral(":id"), account);
        if (!run(*used, "ServerDatabase::putItem"))
            return false;
    }
    const QString oldSha1 = wasFile ? before->sha1 : QString();
    const QString newSha1 = isFile ? item.sha1 : QString();
    // References move only when the content changes: the old content loses one and the new one
    // gains one. A failure here returns false without undoing the used-bytes update already run.
    if (oldSha1 != newSha1 && ((!oldSha1.isEmpty() && !reference(account, oldSha1, -1))
                               || (!newSha1.isEmpty() && !reference(account, newSha1, +1))))
        return false;
    // REPLACE on the primary key (account, path_key) overwrites any earlier row for the path,
    // deleted or not.
    Statement query = prepared(QStringLiteral("INSERT OR REPLACE INTO items (account, path_key, path, is_folder, sha1, size, revision, deleted)"
                                 " VALUES (:account, :key, :path, :folder, :sha1, :size, :revision, :deleted)"));
    query->bindValue(QStringLiteral(":account"), account);
    query->bindValue(QStringLiteral(":key"), ServerPath::keyOf(item.path));
    query->bindValue(QStringLiteral(":path"), item.path);
    query->bindValue(QStringLiteral(":folder"), item.isFolder ? 1 : 0);
    // A null text would bind as SQL NULL; folders carry an empty digest.
    query->bindValue(QStringLiteral(":sha1"), item.sha1.isNull() ? QStringLiteral("") : item.sha1);
    query->bindValue(QStringLiteral(":size"), item.size);
    query->bindValue(QStringLiteral(":revision"), item.revision);
    query->bindValue(QStringLiteral(":deleted"), item.deleted ? 1 : 0);
    return run(*query, "ServerDatabase::putItem");
}

bool ServerDatabase::reference(qint64 account, const QString &sha1, int step)
{
    // Both expressions see the old count: the time is set when it drops to zero.
    Statement query = prepared(QStringLiteral("UPDATE contents SET refs = refs + :step, unreferenced_since ="
                                              " CASE WHEN refs + :step <= 0 THEN :now ELSE unreferenced_since END"
                                              " WHERE account = :account AND sha1 = :sha1"));
    // With refs at 1, a step of -1 gives 0 and stamps now; with refs at 2, it gives 1 and keeps
    // the old time. When the content has no record, nothing is updated and the call still
    // succeeds.
    query->bindValue(QStringLiteral(":step"), step);
    query->bindValue(QStringLiteral(":now"), nowMs());
    query->bindValue(QStringLiteral(":account"), account);
    query->bindValue(QStringLiteral(":sha1"), sha1);
    return run(*query, "ServerDatabase::reference");
}

QString ServerDatabase::linkFor(qint64 account, const QString &path)
{
    Statement select = prepared(QStringLiteral("SELECT link FROM links WHERE account = :account AND path_key = :key"));
    select->bindValue(QStringLiteral(":account"), account);
    select->bindValue(QStringLiteral(":key"), ServerPath::keyOf(path));
    if (!run(*select, "ServerDatabase::linkFor"))
        return {};
    // A path keeps a single link, so an existing one is returned unchanged.
    if (select->next())
        return select->value(0).toString();
    const QByteArray random = randomBytes(24);
    if (random.isEmpty())
        return {};
    // 24 bytes give 32 URL-safe base64 characters with no padding.
    const QString link = QString::fromLatin1(random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    Statement insert = prepared(QStringLiteral("INSERT INTO links (link, account, path_key) VALUES (:link, :account, :key)"));
    insert->bindValue(QStringLiteral(":link"), link);
    insert->bindValue(QStringLiteral(":account"), account);
    insert->bindValue(QStringLiteral(":key"), ServerPath::keyOf(path));
    // Returns empty text on any failure, including a failed random source.
    return run(*insert, "ServerDatabase::linkFor") ? link : QString();
}

bool ServerDatabase::resolveLink(const QString &link, qint64 *account, QString *path)
{
    // With the LEFT JOIN, a link whose path has no item row still resolves, and its path comes
    // back empty.
    Statement query = prepared(QStringLiteral("SELECT links.account, items.path FROM links"
                                 " LEFT JOIN items ON items.account = links.account AND items.path_key = links.path_key"
                                 " WHERE links.link = :link"));
    query->bindValue(QStringLiteral(":link"), link);
    // False only for an unknown link or a failed query.
    if (!run(*query, "ServerDatabase::resolveLink") || !query->next())
        return false;
    *account = query->value(0).toLongLong();
    *path = query->value(1).isNull() ? QString() : query->value(1).toString();
    return true;
}
