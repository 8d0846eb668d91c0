/*
 * Keeps contents as BLOB rows of one SQLite file keyed by account and SHA-1, through statements
 * prepared once and reused. Write mode opens or creates the file, sets WAL with full sync, makes
 * the table and prepares put, size, read and remove. Read mode opens an existing file read-only,
 * records SQLite's quick check in m_problem and prepares only size and read. A failed prepare
 * closes everything and nulls m_db, so calls then answer false, -1 or nullopt. Each call holds
 * m_lock across bind, step and column reads because the statements are shared, and Step resets
 * them on every exit.
 */
#include "SmallContentStore.h"

#include <QFile>
#include <QMutexLocker>
#include <QtDebug>

#include <sqlite3.h>

namespace {

// A lock held by another connection is waited on for up to 10 s before a call fails busy.
constexpr int kBusyTimeoutMs = 10000;
const char *const kSizeStatement = "SELECT length(bytes) FROM contents WHERE account = ?1 AND sha1 = ?2";
const char *const kReadStatement = "SELECT bytes FROM contents WHERE account = ?1 AND sha1 = ?2";

// Reset on every way out, so no statement holds a read snapshot past its use.
class Step
{
public:
    // Does not own the statement; it only resets it.
    explicit Step(sqlite3_stmt *statement) : m_statement(statement) {}
    ~Step()
    {
        // Reset ends the statement's read; clearing the bindings drops the values bound for this
        // call, among them put's unsopied blob pointer.
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    Step(const Step &) = delete;
    Step &operator=(const Step &) = delete;
    int run() { return sqlite3_step(m_statement); }

private:
    sqlite3_stmt *m_statement;
};

} // namespace

SmallContentStore::SmallContentStore(const QString &file, Mode mode)
{
    // Returns before anything below that could create or alter the file.
    if (mode == Mode::Read) {
        openForReading(file);
        return;
    }
    sqlite3 *db = nullptr;
    // FULLMUTEX serialises each call on the connection; m_lock is still needed to keep a whole
    // bind-step-read sequence together.
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK) {
        qWarning() << "SmallContentStore::SmallContentStore" << "cannot open" << file << sqlite3_errmsg(db);
        // The handle may exist even when opening failed; m_db stays null, so the store reports
        // itself closed.
        sqlite3_close(db);
        return;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // WAL with a full sync at each commit: a content is answered as stored
    // only once its bytes and its row survive a kill and a power cut.
    const char *const setup = "PRAGMA journal_mode=WAL;"
                              "PRAGMA synchronous=FULL;"
                              "CREATE TABLE IF NOT EXISTS contents ("
                              " account INTEGER NOT NULL,"
                              " sha1 TEXT NOT NULL,"
                              " bytes BLOB NOT NULL,"
                              " PRIMARY KEY (account, sha1));";
    char *error = nullptr;
    if (sqlite3_exec(db, setup, nullptr, nullptr, &error) != SQLITE_OK) {
        qWarning() << "SmallContentStore::SmallContentStore" << "cannot set up" << file << error;
        sqlite3_free(error);
        sqlite3_close(db);
        return;
    }
    // Set only after setup succeeded, so a half-set-up file is never used.
    m_db = db;
    // OR IGNORE: a row already holding this account and SHA-1 keeps its bytes and the step still
    // ends DONE, so a repeated put succeeds.
    m_put = prepare("INSERT OR IGNORE INTO contents (account, sha1, bytes) VALUES (?1, ?2, ?3)");
    m_size = prepare(kSizeStatement);
    m_read = prepare(kReadStatement);
    m_remove = prepare("DELETE FROM contents WHERE account = ?1 AND sha1 = ?2");
    // One missing statement closes the whole store instead of leaving some calls working.
    if (!m_put || !m_size || !m_read || !m_remove) {
        qWarning() << "SmallContentStore::SmallContentStore" << "cannot prepare" << sqlite3_errmsg(db);
        close();
    }
}

void SmallContentStore::openForReading(const QString &file)
{
    sqlite3 *db = nullptr;
    // Without CREATE, a missing file fails here and m_problem says it cannot be opened.
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK) {
        m_problem = QStringLiteral("cannot be opened (%1)").arg(QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_close(db);
        return;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    m_db = db;
    // The quick check reads every page once, which a start can afford;
    // the first thing it reports names the damage well enough.
    if (sqlite3_stmt *check = prepare("PRAGMA quick_check")) {
        // The first row is "ok" for a sound file, otherwise the first damage found; a failed step
        // reports the connection's error instead.
        const int stepped = sqlite3_step(check);
        const QString verdict = stepped == SQLITE_ROW
                                    ? QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(check, 0)))
                                    : QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(check);
        if (verdict != QLatin1String("ok"))
            m_problem = QStringLiteral("fails SQLite's integrity check (%1)").arg(verdict.simplified());
    } else {
        m_problem = QStringLiteral("cannot be read (%1)").arg(QString::fromUtf8(sqlite3_errmsg(db)));
    }
    // m_put and m_remove stay null, so isWritable() is false in this mode.
    m_size = prepare(kSizeStatement);
    m_read = prepare(kReadStatement);
    // An empty file opens and passes the check but has no table, so these prepares fail.
    if (!m_size || !m_read) {
        // An emptied file is a sound database that holds nothing.
        if (m_problem.isEmpty())
            m_problem = QStringLiteral("holds no contents table");
        close();
    }
}

SmallContentStore::~SmallContentStore()
{
    close();
}

void SmallContentStore::close()
{
    // Finalizing a null statement is a no-op, so close() may run again from the destructor.
    for (sqlite3_stmt **statement : {&m_put, &m_size, &m_read, &m_remove}) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    sqlite3_close(m_db);
    m_db = nullptr;
}

sqlite3_stmt *SmallContentStore::prepare(const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    // PERSISTENT tells SQLite the statement will be reused many times; -1 reads the SQL up to its
    // terminator.
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
        return nullptr;
    return statement;
}

bool SmallContentStore::bindKey(sqlite3_stmt *statement, qint64 account, const QString &sha1)
{
    // TRANSIENT makes SQLite copy the text, since `key` dies when this returns.
    const QByteArray key = sha1.toLatin1();
    return sqlite3_bind_int64(statement, 1, account) == SQLITE_OK
           && sqlite3_bind_text(statement, 2, key.constData(), int(key.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool SmallContentStore::put(qint64 account, const QString &sha1, const QByteArray &bytes)
{
    // With kMaxSize 65536, a 65537-byte content is refused before any lock is taken.
    if (!isWritable() || bytes.size() > kMaxSize)
        return false;
    QMutexLocker locker(&m_lock);
    // Made before binding, so a failed bind also resets the statement.
    Step step(m_put);
    if (!bindKey(m_put, account, sha1)
        || sqlite3_bind_blob64(m_put, 3, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_STATIC) != SQLITE_OK)
        return false;
    if (step.run() != SQLITE_DONE) {
        qWarning() << "SmallContentStore::put" << sha1 << sqlite3_errmsg(m_db);
        return false;
    }
    return true;
}

qint64 SmallContentStore::size(qint64 account, const QString &sha1)
{
    if (!m_db)
        return -1;
    QMutexLocker locker(&m_lock);
    Step step(m_size);
    // -1 both for an absent row and for a failed bind.
    if (!bindKey(m_size, account, sha1) || step.run() != SQLITE_ROW)
        return -1;
    return sqlite3_column_int64(m_size, 0);
}

std::optional<QByteArray> SmallContentStore::read(qint64 account, const QString &sha1)
{
    if (!m_db)
        return std::nullopt;
    QMutexLocker locker(&m_lock);
    Step step(m_read);
    if (!bindKey(m_read, account, sha1) || step.run() != SQLITE_ROW)
        return std::nullopt;
    // Copied before Step resets the statement, after which the column's pointer is no longer
    // valid.
    const int length = sqlite3_column_bytes(m_read, 0);
    return QByteArray(static_cast<const char *>(sqlite3_column_blob(m_read, 0)), length);
}

bool SmallContentStore::remove(qint64 account, const QString &sha1)
{
    if (!isWritable())
        return false;
    QMutexLocker locker(&m_lock);
    Step step(m_remove);
    // Deleting an absent row also ends DONE, so remove() is true when nothing was stored.
    return bindKey(m_remove, account, sha1) && step.run() == SQLITE_DONE;
}
