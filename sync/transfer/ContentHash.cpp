/*
 * Wraps an OpenSSL SHA-1 context that is owned through a unique_ptr with a custom deleter, and
 * copies that context's whole state on copy and assignment.
 */
#include "ContentHash.h"

#include <openssl/evp.h>

void ContentHash::Free::operator()(evp_md_ctx_st *context) const
{
    EVP_MD_CTX_free(context);
}

ContentHash::ContentHash() : m_context(EVP_MD_CTX_new())
{
    // A fresh context has no digest chosen; without this, addData would feed an uninitialised
    // context.
    reset();
}

ContentHash::~ContentHash() = default;

ContentHash::ContentHash(const ContentHash &other) : m_context(EVP_MD_CTX_new())
{
    // copy_ex carries the algorithm and the bytes hashed so far, so no reset is needed.
    EVP_MD_CTX_copy_ex(m_context.get(), other.m_context.get());
}

ContentHash &ContentHash::operator=(const ContentHash &other)
{
    if (this != &other)
        EVP_MD_CTX_copy_ex(m_context.get(), other.m_context.get());
    return *this;
}

void ContentHash::reset()
{
    EVP_DigestInit_ex(m_context.get(), EVP_sha1(), nullptr);
}

void ContentHash::addData(const char *data, qint64 length)
{
    // Zero and negative lengths add nothing.
    if (length > 0)
        EVP_DigestUpdate(m_context.get(), data, size_t(length));
}

QString ContentHash::hex() const
{
    // The digest is finished on a copy, so the running context stays open for more data; any
    // failure gives an empty string.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), m_context.get()) != 1
        || EVP_DigestFinal_ex(copy.get(), digest, &length) != 1)
        return {};
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}
