/*
 * Computes the SHA-1 of a file while it is still being written, using OpenSSL's EVP interface. If
 * the declared size is at least kTrailingBytes, the constructor starts a thread running trail():
 * add() then only advances m_written under m_lock, and the thread reads the new bytes back with
 * pread. Otherwise add() feeds each run of bytes directly, after first reading back the bytes that
 * were already on disk. finish() lets the thread drain, hashes any remainder itself and finalizes.
 * The destructor abandons the thread instead.
 */
#include "TrailingDigest.h"

#include <openssl/evp.h>

#include <QByteArray>

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace {

// The trailing thread is woken each time this many more bytes were written.
constexpr qint64 kWakeStep = qint64(1) << 20;
// Caps the read-back buffer at 1 MiB; a shorter remaining span gets a buffer just that long.
constexpr qint64 kReadChunk = qint64(1) << 20;

} // namespace

TrailingDigest::TrailingDigest(int file, qint64 onDisk, qint64 size)
    : m_file(file), m_context(EVP_MD_CTX_new()), m_written(onDisk)
{
    // If allocation or init fails, m_ok is false, no thread starts and every later hashFile()
    // returns false.
    m_ok = m_context && EVP_DigestInit_ex(m_context, EVP_sha1(), nullptr) == 1;
    if (m_ok && size >= kTrailingBytes)
        m_trailer = std::thread([this] { trail(); });
}

TrailingDigest::~TrailingDigest()
{
    // Abandoning makes the thread stop at its next check in hashFile() instead of draining.
    stopTrailing(true);
    EVP_MD_CTX_free(m_context);
}

bool TrailingDigest::hashFile(qint64 end)
{
    if (!m_ok || m_hashed >= end)
        return m_ok;
    std::vector<char> buffer(size_t(qMin(kReadChunk, end - m_hashed)));
    while (m_hashed < end) {
        // The lock is only needed while a thread exists; after stopTrailing() joins it, this check
        // is skipped.
        if (m_trailer.joinable()) {
            std::lock_guard<std::mutex> locker(m_lock);
            if (m_abandoned)
                return false;
        }
        // pread takes an explicit offset, so it leaves the descriptor's file position untouched.
        const ssize_t got = ::pread(m_file, buffer.data(), size_t(qMin(qint64(buffer.size()), end - m_hashed)),
                                    off_t(m_hashed));
        if (got < 0 && errno == EINTR)
            continue;
        // A result of 0 means the file ends before `end`, which fails the digest for good.
        if (got <= 0 || EVP_DigestUpdate(m_context, buffer.data(), size_t(got)) != 1) {
            m_ok = false;
            return false;
        }
        m_hashed += got;
    }
    return true;
}

void TrailingDigest::trail()
{
    for (;;) {
        qint64 end = 0;
        {
            std::unique_lock<std::mutex> locker(m_lock);
            m_moved.wait(locker, [this] { return m_abandoned || m_finishing || m_written > m_hashed; });
            // When finishing, the thread keeps hashing until it has caught up with m_written, and
            // only then returns.
            if (m_abandoned || (m_finishing && m_written == m_hashed))
                return;
            // Takes a snapshot of the end so the lock is released while hashing, and add() never
            // waits on a read.
            end = m_written;
        }
        if (!hashFile(end))
            return;
    }
}

void TrailingDigest::stopTrailing(bool abandon)
{
    if (!m_trailer.joinable())
        return;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        m_finishing = true;
        m_abandoned = abandon;
    }
    m_moved.notify_one();
    // Joining makes m_hashed and m_ok readable without the lock afterwards.
    m_trailer.join();
}

void TrailingDigest::add(const char *data, qint64 length)
{
    if (m_trailer.joinable()) {
        qint64 before = 0;
        {
            std::lock_guard<std::mutex> locker(m_lock);
            before = m_written;
            m_written += length;
        }
        // Woken once per step, not per run of bytes: a wake-up for each small
        // run made the receiving thread and the trailing one take turns.
        if (before / kWakeStep != (before + length) / kWakeStep)
            m_moved.notify_one();
        return;
    }
    // The first call catches up with the bytes already on disk; after that m_hashed equals
    // m_written and only `data` is fed. If the catch-up fails, `data` is skipped.
    if (hashFile(m_written) && EVP_DigestUpdate(m_context, data, size_t(length)) != 1)
        m_ok = false;
    m_written += length;
    m_hashed = m_written;
}

QString TrailingDigest::finish()
{
    stopTrailing(false);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Hashes whatever is left: the thread's last unhashed span, or the on-disk bytes of a resume
    // that got no add().
    if (!hashFile(m_written) || EVP_DigestFinal_ex(m_context, digest, &length) != 1)
        return QString();
    // The context is finalized, so a second finish() returns an empty string.
    m_ok = false;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}
