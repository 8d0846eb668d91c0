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

    enum class Mode {
        // Opened, or made when there is none, and written.
        Write,
        // An existing file, only read: never made, set up or written, so a
        // damaged one stays as it was found for its owner to recover.
        Read,
    };

    explicit SmallContentStore(const QString &file, Mode mode = Mode::Write);
    ~SmallContentStore();
    SmallContentStore(const SmallContentStore &) = delete;
    SmallContentStore &operator=(const SmallContentStore &) = delete;

    bool isOpen() const { return m_db != nullptr; }
    bool isWritable() const { return m_db && m_put; }
    // What SQLite's own check finds wrong with an existing file (opened in
    // Read mode), empty when it is sound.
    QString problem() const { return m_problem; }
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

    void openForReading(const QString &file);

    QString m_problem;
    QMutex m_lock;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_put = nullptr;
    sqlite3_stmt *m_size = nullptr;
    sqlite3_stmt *m_read = nullptr;
    sqlite3_stmt *m_remove = nullptr;
};
