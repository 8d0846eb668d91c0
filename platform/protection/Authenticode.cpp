/*
 * Checks, reads and makes signatures for files that carry their own detached CMS signature in a
 * trailer. splitSigned() separates content from signature, and every reader goes through it and
 * parseSignature() before asking OpenSSL anything. Verification first checks the signature against
 * the content, then checks the signer's chain against the roots in the trust-store file. The
 * signer's DER is compared byte for byte with the configured running-program signer. Signing
 * appends a new trailer to the file in place.
 */
#include "Authenticode.h"

#include "PlatformRoot.h"

#include <QFile>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace {

// The trailer is 4 length bytes plus the marker, 12 bytes in all.
constexpr int kMarkerLength = 8;
constexpr int kTrailerLength = 4 + kMarkerLength;

struct BioFree { void operator()(BIO *b) const { BIO_free(b); } };
struct CmsFree { void operator()(CMS_ContentInfo *c) const { CMS_ContentInfo_free(c); } };
struct StoreFree { void operator()(X509_STORE *s) const { X509_STORE_free(s); } };
struct X509Free { void operator()(X509 *x) const { X509_free(x); } };
struct KeyFree { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
struct StackFree { void operator()(STACK_OF(X509) *s) const { sk_X509_pop_free(s, X509_free); } };

using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

// A read-only BIO over the array's own buffer; the array must outlive the BIO, and reading it
// consumes it.
BioPtr memoryBio(const QByteArray &bytes)
{
    return BioPtr(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
}

QString settingsFolder()
{
    return PlatformRoot::subfolder(QStringLiteral("authenticode"));
}

QString signerSettingPath()
{
    return settingsFolder() + QStringLiteral("/program-signer.pem");
}

// QSaveFile replaces the file only on commit(), so a failed write leaves the old file whole and
// returns false.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(bytes);
    return file.commit();
}

// An unreadable file and an empty one both give an empty array, which later fails as having no
// signature.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Splits a signed file into its content and its signature; false when it
// carries no well-formed trailer.
bool splitSigned(const QByteArray &bytes, QByteArray *content, QByteArray *signature)
{
    // Example: a 1000-byte file whose trailer holds the length 00 00 01 00 (256) gives content
    // bytes 0..731 and signature bytes 732..987.
    if (bytes.size() < kTrailerLength)
        return false;
    const char *trailer = bytes.constData() + bytes.size() - kTrailerLength;
    if (std::memcmp(trailer + 4, Authenticode::kSignatureMarker, kMarkerLength) != 0)
        return false;
    const auto *len = reinterpret_cast<const unsigned char *>(trailer);
    const qint64 signatureLength = (qint64(len[0]) << 24) | (qint64(len[1]) << 16) | (qint64(len[2]) << 8) | qint64(len[3]);
    // The length must be positive and fit before the trailer, so a corrupt length can never reach
    // past the start of the array.
    if (signatureLength <= 0 || signatureLength > bytes.size() - kTrailerLength)
        return false;
    const qint64 contentLength = bytes.size() - kTrailerLength - signatureLength;
    *content = bytes.left(contentLength);
    *signature = bytes.mid(contentLength, signatureLength);
    return true;
}

CmsPtr parseSignature(const QByteArray &signature)
{
    BioPtr in = memoryBio(signature);
    if (!in)
        return CmsPtr();
    return CmsPtr(d2i_CMS_bio(in.get(), nullptr));
}

// A missing or empty roots file leaves a store with no roots, so the chained check in
// verifyBytes() fails.
std::unique_ptr<X509_STORE, StoreFree> loadTrustStore()
{
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store)
        return store;
    // A signing certificate need not carry the e-mail purposes that CMS
    // checks by default; the chain to a trusted root is what counts here.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    const QByteArray pem = readFile(Authenticode::trustStorePath());
    BioPtr in = memoryBio(pem);
    if (!in)
        return store;
    while (X509 *cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        // The store takes its own reference to the certificate, so the local one is freed at once.
        X509_STORE_add_cert(store.get(), cert);
        X509_free(cert);
    }
    // Reading past the last PEM certificate leaves an error queued; it is cleared so it does not
    // leak into later OpenSSL calls.
    ERR_clear_error();
    return store;
}

QByteArray certificateDer(X509 *cert)
{
    unsigned char *der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer, which is copied and then freed.
    const int length = i2d_X509(cert, &der);
    if (length <= 0)
        return QByteArray();
    QByteArray bytes(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    return bytes;
}

} // namespace

LONG Authenticode::verifyFile(const QString &path)
{
    return verifyBytes(readFile(path));
}

// Two passes give distinct codes: the first checks only the digest and signature, giving
// TRUST_E_BAD_DIGEST; the second adds the chain, giving CERT_E_UNTRUSTEDROOT. CMS_BINARY keeps the
// content from being treated as text.
LONG Authenticode::verifyBytes(const QByteArray &signedBytes)
{
    QByteArray content;
    QByteArray signature;
    if (!splitSigned(signedBytes, &content, &signature))
        return TRUST_E_NOSIGNATURE;
    CmsPtr cms = parseSignature(signature);
    if (!cms) {
        ERR_clear_error();
        return TRUST_E_NOSIGNATURE;
    }
    {
        // The first pass consumes its BIO, so the second pass reads the content through a fresh
        // one.
        BioPtr data = memoryBio(content);
        const int ok = CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                                  CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
        ERR_clear_error();
        if (ok != 1)
            return TRUST_E_BAD_DIGEST;
    }
    auto store = loadTrustStore();
    // A store that cannot even be allocated counts as not trusted.
    if (!store)
        return TRUST_E_SUBJECT_NOT_TRUSTED;
    BioPtr data = memoryBio(content);
    const int ok = CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY);
    ERR_clear_error();
    return ok == 1 ? LONG(ERROR_SUCCESS) : CERT_E_UNTRUSTEDROOT;
}

QByteArray Authenticode::signerCertificate(const QString &path)
{
    return signerOfBytes(readFile(path));
}

QByteArray Authenticode::signerOfBytes(const QByteArray &signedBytes)
{
    QByteArray content;
    QByteArray signature;
    if (!splitSigned(signedBytes, &content, &signature))
        return QByteArray();
    CmsPtr cms = parseSignature(signature);
    if (!cms) {
        ERR_clear_error();
        return QByteArray();
    }
    // The signers are known to the structure only once it has been checked
    // against its content; trust is verifyFile()'s business.
    BioPtr data = memoryBio(content);
    if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    STACK_OF(X509) *signers = CMS_get0_signers(cms.get());
    QByteArray der;
    // Only a single signer gives a result; none or several give an empty array.
    if (signers && sk_X509_num(signers) == 1)
        der = certificateDer(sk_X509_value(signers, 0));
    // The stack's certificates belong to the CMS structure, so only the stack itself is freed.
    sk_X509_free(signers);
    ERR_clear_error();
    return der;
}

QByteArray Authenticode::runningProgramSigner()
{
    const QByteArray pem = readFile(signerSettingPath());
    BioPtr in = memoryBio(pem);
    if (!in)
        return QByteArray();
    // Only the first certificate in the setting is used, and it is converted to DER so it compares
    // equal to signerOfBytes() output.
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return cert ? certificateDer(cert.get()) : QByteArray();
}

// The PEM is stored unchecked; a file that is not a certificate makes runningProgramSigner()
// empty.
bool Authenticode::setRunningProgramSigner(const QByteArray &pemCertificate)
{
    return writeFile(signerSettingPath(), pemCertificate);
}

QString Authenticode::trustStorePath()
{
    return settingsFolder() + QStringLiteral("/trusted-roots.pem");
}

bool Authenticode::setTrustedRoots(const QByteArray &pemCertificates)
{
    return writeFile(trustStorePath(), pemCertificates);
}

bool Authenticode::isTrustedFromSamePublisher(const QByteArray &signedBytes)
{
    // Trust is required first, so a signer certificate that matches but is not chained to a
    // trusted root is still refused.
    if (verifyBytes(signedBytes) != LONG(ERROR_SUCCESS))
        return false;
    const QByteArray own = runningProgramSigner();
    return !own.isEmpty() && signerOfBytes(signedBytes) == own;
}

bool Authenticode::signFile(const QString &path, const QByteArray &pemCertificate, const QByteArray &pemKey,
                            const QByteArray &pemExtraCertificates)
{
    BioPtr certIn = memoryBio(pemCertificate);
    BioPtr keyIn = memoryBio(pemKey);
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<STACK_OF(X509), StackFree> extra(sk_X509_new_null());
    if (!pemExtraCertificates.isEmpty()) {
        BioPtr extraIn = memoryBio(pemExtraCertificates);
        // Each pushed certificate is owned by the stack and freed with it through StackFree.
        while (X509 *c = PEM_read_bio_X509(extraIn.get(), nullptr, nullptr, nullptr))
            sk_X509_push(extra.get(), c);
    }
    ERR_clear_error();
    if (!cert || !key)
        return false;

    QFile file(path);
    // ReadWrite does not truncate, so the file's present bytes are what get signed.
    if (!file.open(QIODevice::ReadWrite))
        return false;
    const QByteArray content = file.readAll();
    BioPtr data = memoryBio(content);
    CmsPtr cms(CMS_sign(cert.get(), key.get(), extra.get(), data.get(), CMS_DETACHED | CMS_BINARY));
    if (!cms) {
        ERR_clear_error();
        return false;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    if (i2d_CMS_bio(out.get(), cms.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    char *der = nullptr;
    const long derLength = BIO_get_mem_data(out.get(), &der);
    // der points into the BIO's buffer, so it is copied before the BIO is freed.
    QByteArray trailer(der, static_cast<int>(derLength));
    const quint32 n = static_cast<quint32>(derLength);
    // Big-endian, as splitSigned() reads it: 0x0102 gives 00 00 01 02.
    const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    trailer.append(length, 4);
    trailer.append(kSignatureMarker, kMarkerLength);
    // The trailer is written just past the signed content; success also needs every trailer byte
    // written and flushed.
    return file.seek(content.size()) && file.write(trailer) == trailer.size() && file.flush();
}
