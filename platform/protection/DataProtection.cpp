/*
 * Seals and opens byte arrays with AES-256-GCM under a 32-byte key kept in a per-user file. A blob
 * is the fixed opening, a random nonce, the ciphertext and the GCM tag. The opening is also
 * authenticated as additional data. protect() creates the key on first use; unprotect() only reads
 * it, so with no key nothing opens. Key bytes live only in Key objects, which wipe themselves on
 * every return path.
 */
#include "DataProtection.h"

#include "PlatformRoot.h"

#include <QFile>
#include <QString>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

// A zero byte first and a version last: no printable clear text begins so.
constexpr char kMagic[] = {'\0', 'K', 'D', 'P', '\x01', '\0', '\0', '\0'};
// The fixed overhead is the opening plus 12 nonce bytes plus 16 tag bytes, so a 10-byte input
// seals to kMagicSize + 38 bytes.
constexpr int kMagicSize = sizeof(kMagic);
constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Holds key bytes and wipes them when it goes.
struct Key {
    unsigned char bytes[kKeySize];
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Short writes are continued and EINTR retried; a zero-byte write is taken as failure so the loop
// cannot spin.
bool writeAll(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

bool readKeyFile(const QByteArray &path, Key *key)
{
    // O_NOFOLLOW makes a symbolic link at the key's path fail rather than be read through.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t got = 0;
    unsigned char extra = 0;
    bool ok = true;
    while (got < sizeof key->bytes) {
        const ssize_t n = ::read(fd, key->bytes + got, sizeof key->bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        got += size_t(n);
    }
    // A key file of any other length is not ours: refuse it rather than use a short key.
    if (ok && ::read(fd, &extra, 1) != 0)
        ok = false;
    ::close(fd);
    return ok;
}

// The key is written whole under a temporary name and then linked into
// place, so a concurrent reader never sees half a key and two first users
// never end up with different keys.
bool createKeyFile(const QByteArray &path)
{
    Key fresh;
    if (RAND_bytes(fresh.bytes, sizeof fresh.bytes) != 1)
        return false;
    unsigned char suffix[8];
    if (RAND_bytes(suffix, sizeof suffix) != 1)
        return false;
    const QByteArray temporary = path + ".tmp-" + QByteArray(reinterpret_cast<const char *>(suffix), sizeof suffix).toHex();
    // O_EXCL with mode 0600 makes a new file that only its owner can read, never an existing one.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    // fsync before linking, so the name never points at a key that is not yet on disk.
    const bool written = writeAll(fd, fresh.bytes, sizeof fresh.bytes) && ::fsync(fd) == 0;
    ::close(fd);
    // EEXIST means another process linked its key first; it counts as success because loadKey()
    // then reads whichever key is in place.
    const bool linked = written && (::link(temporary.constData(), path.constData()) == 0 || errno == EEXIST);
    ::unlink(temporary.constData());
    return linked;
}

bool loadKey(bool create, Key *key)
{
    const QByteArray path = QFile::encodeName(DataProtection::keyFilePath());
    if (readKeyFile(path, key))
        return true;
    // Creation is tried only when protecting and when the read failed with ENOENT.
    if (!create || errno != ENOENT)
        return false;
    return createKeyFile(path) && readKeyFile(path, key);
}

} // namespace

QString DataProtection::keyFilePath()
{
    // The folder is chosen by effective uid, so a process running as root uses root's key, not the
    // invoking user's.
    return PlatformRoot::subfolder(QStringLiteral("users/%1").arg(::geteuid())) + QStringLiteral("/data-protection.key");
}

bool DataProtection::looksProtected(const QByteArray &bytes)
{
    // The minimum length is that of a blob sealed from empty input.
    return bytes.size() >= kMagicSize + kNonceSize + kTagSize && bytes.startsWith(QByteArray::fromRawData(kMagic, kMagicSize));
}

bool DataProtection::protect(const QByteArray &plain, QByteArray *blob)
{
    Key key;
    if (!loadKey(true, &key))
        return false;
    QByteArray out(kMagicSize + kNonceSize + plain.size() + kTagSize, Qt::Uninitialized);
    auto *bytes = reinterpret_cast<unsigned char *>(out.data());
    std::copy(kMagic, kMagic + kMagicSize, out.data());
    unsigned char *nonce = bytes + kMagicSize;
    unsigned char *cipherText = nonce + kNonceSize;
    // A fresh random nonce per call; GCM must never reuse a nonce with the same key.
    if (RAND_bytes(nonce, kNonceSize) != 1)
        return false;

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    int finalLength = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1
        || EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes, kMagicSize) != 1
        || EVP_EncryptUpdate(ctx.get(), cipherText, &length, reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), cipherText + length, &finalLength) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipherText + plain.size()) != 1)
        return false;
    *blob = out;
    return true;
}

bool DataProtection::unprotect(const QByteArray &blob, QByteArray *plain)
{
    if (!looksProtected(blob))
        return false;
    Key key;
    if (!loadKey(false, &key))
        return false;
    const auto *bytes = reinterpret_cast<const unsigned char *>(blob.constData());
    const unsigned char *nonce = bytes + kMagicSize;
    const unsigned char *cipherText = nonce + kNonceSize;
    // looksProtected() guarantees this is not negative.
    const int cipherSize = int(blob.size()) - kMagicSize - kNonceSize - kTagSize;
    QByteArray out(cipherSize, Qt::Uninitialized);

    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int length = 0;
    int finalLength = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1
        || EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes, kMagicSize) != 1
        || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &length, cipherText, cipherSize) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<unsigned char *>(cipherText + cipherSize)) != 1
        || EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + length, &finalLength) != 1) {
        // Partly decrypted bytes of a rejected blob are wiped before returning.
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        return false;
    }
    *plain = out;
    return true;
}
