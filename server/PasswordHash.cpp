/*
 * Creates and checks salted PBKDF2-HMAC-SHA256 password hashes with OpenSSL. create() draws a
 * fresh 16-byte salt, derives a 32-byte hash and writes scheme, iteration count, salt and hash
 * joined by '$'. verify() splits that text, re-derives with the stored salt and count, and
 * compares in constant time. Both go through derive(), whose empty result marks an OpenSSL
 * failure.
 */
#include "PasswordHash.h"

#include <QList>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
const QByteArray kScheme = QByteArrayLiteral("pbkdf2-sha256");

// Returns an empty array when OpenSSL reports failure; both callers treat that as failure.
QByteArray derive(const QByteArray &password, const QByteArray &salt, int iterations)
{
    QByteArray out(kHashBytes, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
                          reinterpret_cast<const unsigned char *>(salt.constData()), salt.size(),
                          iterations, EVP_sha256(), out.size(),
                          reinterpret_cast<unsigned char *>(out.data())) != 1)
        return {};
    return out;
}

} // namespace

QByteArray PasswordHash::create(const QByteArray &password, int iterations)
{
    QByteArray salt(kSaltBytes, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), salt.size()) != 1)
        return {};
    const QByteArray hash = derive(password, salt, iterations);
    if (hash.isEmpty())
        return {};
    // For 200000 iterations the result reads "pbkdf2-sha256$200000$" followed by 32 hex digits of
    // salt, '$' and 64 hex digits of hash.
    return kScheme + '$' + QByteArray::number(iterations) + '$' + salt.toHex() + '$' + hash.toHex();
}

bool PasswordHash::verify(const QByteArray &password, const QByteArray &stored)
{
    const QList<QByteArray> parts = stored.split('$');
    if (parts.size() != 4 || parts[0] != kScheme)
        return false;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    // Zero, negative or non-numeric counts are rejected before any hashing work.
    if (!ok || iterations < 1)
        return false;
    const QByteArray salt = QByteArray::fromHex(parts[2]);
    const QByteArray expected = QByteArray::fromHex(parts[3]);
    // The stored hash must decode to exactly 32 bytes; an empty salt is refused.
    if (salt.isEmpty() || expected.size() != kHashBytes)
        return false;
    const QByteArray actual = derive(password, salt, iterations);
    // The length check comes first because CRYPTO_memcmp compares a fixed count; a failed derive
    // gives an empty result and so false.
    return actual.size() == expected.size()
        && CRYPTO_memcmp(actual.constData(), expected.constData(), size_t(actual.size())) == 0;
}
