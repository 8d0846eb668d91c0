#include "TrailingDigest.h"

#include <openssl/evp.h>

#include <QByteArray>
#include <QDebug>

#include <cerrno>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kReadChunk = qint64(1) << 20;

} // namespace

TrailingDigest::TrailingDigest(int file, qint64 available)
    : m_file(file), m_context(EVP_MD_CTX_new()), m_available(available)
{
    m_ok = m_context && EVP_DigestInit_ex(m_context, EVP_sha1(), nullptr) == 1;
    try {
        m_thread = std::thread(&TrailingDigest::run, this);
    } catch (const std::system_error &) {
        // Without its thread nothing is digested, so the upload is not stored.
        qWarning() << "TrailingDigest::TrailingDigest" << "cannot start a digest thread";
        m_ok = false;
    }
}

TrailingDigest::~TrailingDigest()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    EVP_MD_CTX_free(m_context);
}

void TrailingDigest::advance(qint64 available)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_available = available;
    }
    m_changed.notify_all();
}

QString TrailingDigest::finish()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finishing = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (!m_ok || m_digested != m_available)
        return QString();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context, digest, &length) != 1)
        return QString();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

void TrailingDigest::run()
{
    std::vector<char> buffer(static_cast<size_t>(kReadChunk));
    qint64 done = 0;
    for (;;) {
        qint64 target = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopping || m_finishing || done < m_available; });
            if (m_stopping || !m_ok || (m_finishing && done >= m_available))
                return;
            target = m_available;
        }
        while (done < target) {
            const ssize_t got = ::pread(m_file, buffer.data(), size_t(qMin(kReadChunk, target - done)), off_t(done));
            if (got < 0 && errno == EINTR)
                continue;
            const bool digested = got > 0 && EVP_DigestUpdate(m_context, buffer.data(), size_t(got)) == 1;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!digested) {
                m_ok = false;
                return;
            }
            done += got;
            m_digested = done;
        }
    }
}
