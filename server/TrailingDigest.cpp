#include "TrailingDigest.h"

#include <openssl/evp.h>

#include <QByteArray>

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kReadChunk = qint64(1) << 20;

} // namespace

TrailingDigest::TrailingDigest(int file, qint64 onDisk)
    : m_file(file), m_context(EVP_MD_CTX_new()), m_onDisk(onDisk)
{
    m_ok = m_context && EVP_DigestInit_ex(m_context, EVP_sha1(), nullptr) == 1;
}

TrailingDigest::~TrailingDigest()
{
    EVP_MD_CTX_free(m_context);
}

bool TrailingDigest::catchUp()
{
    if (!m_ok || m_onDisk == 0)
        return m_ok;
    std::vector<char> buffer(size_t(qMin(kReadChunk, m_onDisk)));
    qint64 done = 0;
    while (done < m_onDisk) {
        const ssize_t got = ::pread(m_file, buffer.data(), size_t(qMin(qint64(buffer.size()), m_onDisk - done)),
                                    off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || EVP_DigestUpdate(m_context, buffer.data(), size_t(got)) != 1) {
            m_ok = false;
            return false;
        }
        done += got;
    }
    m_onDisk = 0;
    return true;
}

void TrailingDigest::add(const char *data, qint64 length)
{
    if (catchUp() && EVP_DigestUpdate(m_context, data, size_t(length)) != 1)
        m_ok = false;
}

QString TrailingDigest::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!catchUp() || EVP_DigestFinal_ex(m_context, digest, &length) != 1)
        return QString();
    m_ok = false;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}
