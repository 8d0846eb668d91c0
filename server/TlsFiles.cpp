/*
 * Makes sure the data folder holds a server certificate and key, issuing both from a private CA
 * when either is missing, then loads them into a TLS configuration. The CA is reused when its
 * files give a usable authority; otherwise a new one is made and written. Keys are written through
 * writePrivate, certificates through writePublic.
 */
#include "TlsFiles.h"

#include "CertificateAuthority.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslKey>

namespace {

QByteArray readAll(const QString &fileName)
{
    QFile file(fileName);
    // A missing or unreadable file gives empty bytes.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool TlsFiles::writePrivate(const QString &fileName, const QByteArray &bytes)
{
    // Created with owner-only rights from the start, then moved into place,
    // so the key is never readable by others, not even for a moment.
    const QString temporary = fileName + QStringLiteral(".tmp");
    // A leftover from an earlier failed write would make the NewOnly open below fail.
    QFile::remove(temporary);
    QFile file(temporary);
    // NewOnly refuses an existing file, so the owner-only rights given here are the file's first
    // rights.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(bytes) != bytes.size() || !file.flush()) {
        file.remove();
        return false;
    }
    file.close();
    // QFile::rename does not overwrite, so the old key is removed first.
    QFile::remove(fileName);
    return QFile::rename(temporary, fileName);
}

bool TlsFiles::writePublic(const QString &fileName, const QByteArray &bytes)
{
    // QSaveFile writes beside the target and replaces it only on commit.
    QSaveFile file(fileName);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

bool TlsFiles::prepare(const QString &folder, QSslConfiguration *tls, QString *error)
{
    const QDir dir(folder);
    const QString certificateFile = dir.filePath(QLatin1String(kCertificate));
    const QString keyFile = dir.filePath(QLatin1String(kKey));
    // One missing file reissues both, so the certificate and the key always match.
    if (!QFile::exists(certificateFile) || !QFile::exists(keyFile)) {
        const QString caFile = dir.filePath(QLatin1String(kCaCertificate));
        const QString caKeyFile = dir.filePath(QLatin1String(kCaKey));
        CertificateAuthority authority = CertificateAuthority::fromPem(readAll(caFile), readAll(caKeyFile));
        // A new CA replaces ca.pem, so clients trusting the old one must trust the new one.
        if (authority.isNull()) {
            authority = CertificateAuthority::create(QStringLiteral("Kelvo reference service CA"));
            if (authority.isNull() || !writePrivate(caKeyFile, authority.keyPem())
                || !writePublic(caFile, authority.certificatePem())) {
                *error = QStringLiteral("cannot create the certificate authority in %1").arg(folder);
                return false;
            }
            qInfo("TlsFiles: created a private certificate authority %s", qPrintable(caFile));
        }
        const CertificateAuthority::Issued issued = authority.issue(
            QStringLiteral("localhost"), {QStringLiteral("localhost")}, {QStringLiteral("127.0.0.1"), QStringLiteral("::1")});
        if (issued.certificatePem.isEmpty() || !writePrivate(keyFile, issued.keyPem)
            || !writePublic(certificateFile, issued.certificatePem + authority.certificatePem())) {
            *error = QStringLiteral("cannot issue the server certificate in %1").arg(folder);
            return false;
        }
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(readAll(certificateFile), QSsl::Pem);
    // EC is tried first, then RSA, so a key of either kind loads.
    QSslKey key(readAll(keyFile), QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(readAll(keyFile), QSsl::Rsa, QSsl::Pem);
    if (chain.isEmpty() || key.isNull()) {
        *error = QStringLiteral("unreadable certificate or key in %1").arg(folder);
        return false;
    }
    *tls = QSslConfiguration::defaultConfiguration();
    tls->setLocalCertificateChain(chain);
    tls->setPrivateKey(key);
    // The server asks clients for no certificate.
    tls->setPeerVerifyMode(QSslSocket::VerifyNone);
    tls->setProtocol(QSsl::TlsV1_2OrLater);
    return true;
}
