#pragma once

#include "FileIdentity.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// SHA-1s of large local files worked out in a thread of its own while the
// files wait for the worker's decision, so the decision finds the content
// hashed during the dispatch wait instead of reading the file only then.
// A result counts only for the file exactly as it was while it was read.
// Thread-safe.
class HashAhead
{
public:
    // Smaller files cost less to hash at the decision than to hand over.
    static constexpr qint64 kMinBytes = qint64(8) << 20;
    // Bounds on what waits and what is kept, whatever the size of the tree.
    static constexpr int kMaxPending = 64;
    static constexpr int kMaxKept = 64;
    // A file changed more recently than this before its read began may still change within the
    // file system's time stamp step, unseen; it is left to the decision.
    static constexpr qint64 kSettledNs = 100 * 1000000LL;

    HashAhead();
    ~HashAhead();
    HashAhead(const HashAhead &) = delete;
    HashAhead &operator=(const HashAhead &) = delete;

    // Hashes the file at the absolute path later, if it is a large regular file; `key` names it.
    void request(const QString &key, const QString &absolutePath);
    // The worker knows the content of the file as it is now (it placed it), so the report of it that
    // follows needs no hash.
    void known(const QString &key, const FileIdentity &identity);
    // The SHA-1 worked out for the key while the file was as `identity` says, or empty. A hash of
    // it under way is waited for, unless a stop is seen; the key's result is used up either way.
    QString take(const QString &key, const FileIdentity &identity, const std::atomic<bool> &stop);
    // Nothing waits or is being hashed.
    bool idle();

private:
    struct Result
    {
        FileIdentity identity;
        QString sha1;
    };
    void run();
    void keep(const QString &key, const Result &result);

    std::mutex m_lock;
    std::condition_variable m_changed;
    QStringList m_pending;
    QHash<QString, QString> m_paths;
    QString m_current;
    QHash<QString, Result> m_results;
    QStringList m_kept;
    QHash<QString, FileIdentity> m_known;
    QStringList m_knownOrder;
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};
