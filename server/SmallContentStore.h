#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <optional>

struct sqlite3;
struct sqlite3_stmt;

// Contents of at most kMaxSize bytes, kept as rows of one database file
// instead of a file each: storing one costs a single synced write to the
// database's log, where a file of its own costs its creation, the sync of
// its bytes and the sync of the folder that names it. Thread-safe.
class SmallContentStore
{
public:
    static constexpr qint64 kMaxSize = qint64(64) << 10;

    explicit SmallContentStore(const QString &file);
    ~SmallContentStore();
    SmallContentStore(const SmallContentStore &) = delete;
    SmallContentStore &operator=(const SmallContentStore &) = delete;

    bool isOpen() const { return m_db != nullptr; }
    // True once the content is on the disk for good; storing it again is a success.
    bool put(qint64 account, const QString &sha1, const QByteArray &bytes);
    // Size of the content, -1 when absent.
    qint64 size(qint64 account, const QString &sha1);
    std::optional<QByteArray> read(qint64 account, const QString &sha1);
    bool remove(qint64 account, const QString &sha1);

private:
    void close();
    sqlite3_stmt *prepare(const char *sql);
    // Binds account and SHA-1 as the statement's first two parameters.
    bool bindKey(sqlite3_stmt *statement, qint64 account, const QString &sha1);

    QMutex m_lock;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_put = nullptr;
    sqlite3_stmt *m_size = nullptr;
    sqlite3_stmt *m_read = nullptr;
    sqlite3_stmt *m_remove = nullptr;
};
