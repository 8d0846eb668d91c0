#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

// A private certificate authority: makes its own self-signed root and
// issues server certificates for given host names and addresses. The
// service uses it on first start; tests use it to make a CA at test time.
class CertificateAuthority
{
public:
    struct Issued {
        QByteArray certificatePem;
        QByteArray keyPem;
        QSslCertificate certificate() const { return QSslCertificate(certificatePem, QSsl::Pem); }
        QSslKey key() const { return QSslKey(keyPem, QSsl::Ec, QSsl::Pem); }
    };

    // A new root with a fresh P-256 key; isNull() when OpenSSL failed.
    static CertificateAuthority create(const QString &commonName, int validDays = 3650);
    // A root from PEM text made earlier by create().
    static CertificateAuthority fromPem(const QByteArray &certificatePem, const QByteArray &keyPem);

    bool isNull() const { return m_certificatePem.isEmpty() || m_keyPem.isEmpty(); }
    QByteArray certificatePem() const { return m_certificatePem; }
    QByteArray keyPem() const { return m_keyPem; }
    QSslCertificate certificate() const { return QSslCertificate(m_certificatePem, QSsl::Pem); }

    // A leaf certificate for TLS servers, valid for the DNS names and IP
    // addresses given (both go into subjectAltName). Empty PEM on failure.
    Issued issue(const QString &commonName, const QStringList &dnsNames,
                 const QStringList &ipAddresses, int validDays = 825) const;

private:
    QByteArray m_certificatePem;
    QByteArray m_keyPem;
};
