/*
 * Builds a private certificate authority with OpenSSL and keeps it only as PEM text. create()
 * makes a self-signed P-256 root, and fromPem() accepts PEM made earlier. issue() parses that PEM
 * again on each call and signs a fresh leaf key with it. The helpers wrap OpenSSL objects in Owned
 * pointers so that every early return frees them, and they convert between objects and PEM through
 * memory BIOs. Failures show up as empty PEM rather than as errors.
 */
#include "CertificateAuthority.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// One functor is overloaded for each OpenSSL type, so Owned<T> picks the matching free call for
// whatever T it holds.
struct Deleter {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, Deleter>;

// Returns null when key generation fails, so callers check the result before using it.
Owned<EVP_PKEY> makeKey()
{
    return Owned<EVP_PKEY>(EVP_EC_gen("P-256"));
}

// The pointer refers into the BIO's own buffer, so the bytes are copied into the QByteArray before
// the BIO is freed. An empty or failed BIO gives an empty array.
QByteArray bioText(BIO *bio)
{
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? QByteArray(data, int(length)) : QByteArray();
}

QByteArray certificateToPem(X509 *certificate)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return {};
    return bioText(bio.get());
}

QByteArray keyToPem(EVP_PKEY *key)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // The key is written unencrypted, with no cipher and no passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bioText(bio.get());
}

Owned<X509> certificateFromPem(const QByteArray &pem)
{
    // The BIO reads the bytes of pem in place, which stays valid because pem outlives the BIO
    // here.
    Owned<BIO> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return Owned<X509>(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Owned<EVP_PKEY> keyFromPem(const QByteArray &pem)
{
    Owned<BIO> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return Owned<EVP_PKEY>(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool setRandomSerial(X509 *certificate)
{
    Owned<BIGNUM> serial(BN_new());
    // 127 random bits with no forced top bit give a non-negative value below 2^127, so the serial
    // fits in 16 bytes.
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
        return false;
    return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

bool addExtension(X509 *certificate, X509 *issuer, int nid, const QByteArray &value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The "hash" and "keyid" extension values read key identifiers from the subject and issuer, so
    // both must be set in the context.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData()));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// A certificate for `key`, named `commonName`, not yet signed.
Owned<X509> makeCertificate(EVP_PKEY *key, const QString &commonName, int validDays)
{
    Owned<X509> certificate(X509_new());
    // A version value of 2 means an X.509 v3 certificate, which extensions require.
    if (!certificate || X509_set_version(certificate.get(), 2) != 1 || !setRandomSerial(certificate.get()))
        return {};
    // Back-date a little so that clocks slightly behind still accept it.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    // The count is cast to long before multiplying. For example, 3650 days gives 315,360,000
    // seconds, and larger day counts could overflow int.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), long(validDays) * 24 * 3600);
    if (X509_set_pubkey(certificate.get(), key) != 1)
        return {};
    X509_NAME *name = X509_get_subject_name(certificate.get());
    const QByteArray cn = commonName.toUtf8();
    // A length of -1 reads the UTF-8 bytes up to their terminating null, and a location of -1
    // appends the entry at the end of the name.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
    return certificate;
}

} // namespace

CertificateAuthority CertificateAuthority::create(const QString &commonName, int validDays)
{
    CertificateAuthority authority;
    Owned<EVP_PKEY> key = makeKey();
    if (!key)
        return authority;
    Owned<X509> certificate = makeCertificate(key.get(), commonName, validDays);
    // A root is self-signed, so its issuer name is its own subject name.
    if (!certificate || X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get())) != 1)
        return authority;
    // Any failure here returns the authority with empty PEM, so isNull() reports it.
    if (!addExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE")
        || !addExtension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
        || !addExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash"))
        return authority;
    // The root is signed with its own key only after all extensions are added, because the
    // signature covers them.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0)
        return authority;
    authority.m_certificatePem = certificateToPem(certificate.get());
    authority.m_keyPem = keyToPem(key.get());
    return authority;
}

CertificateAuthority CertificateAuthority::fromPem(const QByteArray &certificatePem, const QByteArray &keyPem)
{
    CertificateAuthority authority;
    // Both inputs are parsed only as a check, and the caller's text is stored unchanged. If either
    // parse fails, both fields stay empty.
    if (certificateFromPem(certificatePem) && keyFromPem(keyPem)) {
        authority.m_certificatePem = certificatePem;
        authority.m_keyPem = keyPem;
    }
    return authority;
}

CertificateAuthority::Issued CertificateAuthority::issue(const QString &commonName, const QStringList &dnsNames,
                                                         const QStringList &ipAddresses, int validDays) const
{
    Issued issued;
    // The CA is parsed again from PEM on every call, so issue() keeps no OpenSSL state between
    // calls.
    Owned<X509> issuer = certificateFromPem(m_certificatePem);
    Owned<EVP_PKEY> issuerKey = keyFromPem(m_keyPem);
    // Every issued leaf gets a freshly generated key of its own.
    Owned<EVP_PKEY> key = makeKey();
    if (!issuer || !issuerKey || !key)
        return issued;
    Owned<X509> certificate = makeCertificate(key.get(), commonName, validDays);
    if (!certificate || X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer.get())) != 1)
        return issued;

    QStringList altNames;
    for (const QString &dns : dnsNames)
        altNames << QStringLiteral("DNS:") + dns;
    for (const QString &ip : ipAddresses)
        altNames << QStringLiteral("IP:") + ip;
    // "keyid:always" copies the issuer's subject key identifier, which create() puts on every root
    // it makes.
    if (!addExtension(certificate.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE")
        || !addExtension(certificate.get(), issuer.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment")
        || !addExtension(certificate.get(), issuer.get(), NID_ext_key_usage, "serverAuth")
        || !addExtension(certificate.get(), issuer.get(), NID_authority_key_identifier, "keyid:always")
        || (!altNames.isEmpty()
            && !addExtension(certificate.get(), issuer.get(), NID_subject_alt_name, altNames.join(QLatin1Char(',')).toUtf8())))
        return issued;
    // The leaf is signed with the CA's key, not its own, which is what makes it chain to the root.
    if (X509_sign(certificate.get(), issuerKey.get(), EVP_sha256()) <= 0)
        return issued;
    issued.certificatePem = certificateToPem(certificate.get());
    issued.keyPem = keyToPem(key.get());
    return issued;
}
