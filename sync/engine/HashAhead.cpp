/*
 * Hashes files ahead of need on one background thread. request() queues a key and path, and run()
 * hashes them in order, but only files whose change time is at least kSettledNs old. Each result
 * is kept with the identity seen before hashing. take() hands out a result only if the caller's
 * identity matches, otherwise an empty string. known() records identities that are already
 * settled, so a repeated request for an unchanged file is dropped. Results and known entries are
 * each capped at kMaxKept, evicting the oldest first.
 */
#include "HashAhead.h"

#include "RegularFile.h"
#include "Sync.h"

#include <QDateTime>

#include <chrono>

namespace {

// How often a wait for a hash under way looks at the stop flag.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

} // namespace

HashAhead::HashAhead() : m_thread([this] { run(); })
{
}

HashAhead::~HashAhead()
{
    {
        std::lock_guard<std::mutex> locker(m_lock);
        // Set under the lock so run() cannot miss it between its check and its wait. fileSha1()
        // also watches it to stop mid-file.
        m_quit.store(true);
    }
    m_changed.notify_all();
    m_thread.join();
}

void HashAhead::request(const QString &key, const QString &absolutePath)
{
    // Only regular files of at least kMinBytes are worth hashing ahead.
    if (RegularFile::kindOf(absolutePath) != RegularFile::Kind::Regular)
        return;
    const FileIdentity identity = FileIdentity::of(absolutePath);
    if (identity.size < kMinBytes)
        return;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        // Kept while it matches: one placement may be reported more than once.
        const auto known = m_known.constFind(key);
        if (known != m_known.constEnd() && known.value() == identity)
            return;
        // News of a change outdates what was worked out before it.
        if (m_results.remove(key) > 0)
            m_kept.removeOne(key);
        // A key that is already queued, or a full queue, drops the request; take() then returns
        // empty and the caller hashes the file itself.
        if (m_paths.contains(key) || m_pending.size() >= kMaxPending)
            return;
        m_pending.append(key);
        m_paths.insert(key, absolutePath);
    }
    m_changed.notify_all();
}

QString HashAhead::take(const QString &key, const FileIdentity &identity, const std::atomic<bool> &stop)
{
    std::unique_lock<std::mutex> locker(m_lock);
    // Not begun yet: the decision reads the file itself rather than wait for the queue.
    if (m_pending.removeOne(key))
        m_paths.remove(key);
    // Waits only while this key is being hashed, checking `stop` every 50 ms; run()'s notify_all
    // ends the wait sooner.
    while (m_current == key && !stop.load())
        m_changed.wait_for(locker, kStopCheck);
    const auto found = m_results.constFind(key);
    if (found == m_results.constEnd())
        return QString();
    const Result result = found.value();
    m_results.erase(found);
    m_kept.removeOne(key);
    // The result is consumed even when it does not match, because a stale hash is of no further
    // use.
    return identity.isValid() && result.identity == identity ? result.sha1 : QString();
}

void HashAhead::known(const QString &key, const FileIdentity &identity)
{
    if (identity.size < kMinBytes)
        return;
    std::lock_guard<std::mutex> locker(m_lock);
    // Moves the key to the back, so it counts as the newest.
    if (m_known.contains(key))
        m_knownOrder.removeOne(key);
    else if (m_knownOrder.size() >= kMaxKept)
        m_known.remove(m_knownOrder.takeFirst());
    m_known.insert(key, identity);
    m_knownOrder.append(key);
}

bool HashAhead::idle()
{
    std::lock_guard<std::mutex> locker(m_lock);
    return m_pending.isEmpty() && m_current.isEmpty();
}

void HashAhead::keep(const QString &key, const Result &result)
{
    // Evicts the oldest result first.
    if (m_kept.size() >= kMaxKept)
        m_results.remove(m_kept.takeFirst());
    m_results.insert(key, result);
    m_kept.append(key);
}

void HashAhead::run()
{
    std::unique_lock<std::mutex> locker(m_lock);
    for (;;) {
        m_changed.wait(locker, [this] { return m_quit.load() || !m_pending.isEmpty(); });
        if (m_quit.load())
            return;
        const QString key = m_pending.takeFirst();
        const QString path = m_paths.take(key);
        m_current = key;
        // Unlocked while hashing, so request(), take() and known() do not wait for the read.
        locker.unlock();
        // Milliseconds are converted to nanoseconds so they can be compared with changedNs.
        const qint64 startNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
        const FileIdentity before = FileIdentity::of(path);
        // A file changed too recently is not hashed and no result is kept, so take() returns an
        // empty string for it.
        const QString sha1 = before.isValid() && startNs - before.changedNs >= kSettledNs
                                 ? Sync::fileSha1(path, &m_quit)
                                 : QString();
        // Identity is compared again after reading, so any change during the read, including to
        // the change time alone, discards the hash.
        const bool unchanged = !sha1.isEmpty() && FileIdentity::of(path) == before;
        locker.lock();
        m_current.clear();
        if (unchanged)
            keep(key, Result{before, sha1});
        // Wakes any take() waiting on m_current.
        m_changed.notify_all();
    }
}
