#pragma once

#include "WindowsBase.h"

#include <QByteArray>
#include <QString>

// Trust verification of signed program files. A signed file is its content
// followed by a detached CMS signature of that content (DER), the
// signature's length as 4 big-endian bytes and the 8-byte marker below, so
// one file carries its own signature as a signed setup program does.
// Signatures chain to the roots of the trust store below the platform root;
// the certificate that signed the running program is a setting beside it.

constexpr LONG TRUST_E_SUBJECT_NOT_TRUSTED = static_cast<LONG>(0x800B0004u);
constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100u);
constexpr LONG CERT_E_UNTRUSTEDROOT = static_cast<LONG>(0x800B0109u);
constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010u);

namespace Authenticode {

inline constexpr char kSignatureMarker[] = "KSIGCMS1";

// ERROR_SUCCESS when the file's signature matches its content and its
// signer chains to a trusted root; otherwise one of the codes above.
LONG verifyFile(const QString &path);
LONG verifyBytes(const QByteArray &signedBytes);

// The DER certificate of the file's signer, empty when it has no readable
// signature. Says nothing about trust: verifyFile() does.
QByteArray signerCertificate(const QString &path);
QByteArray signerOfBytes(const QByteArray &signedBytes);

// The certificate (DER) that signed the running program; empty when none
// is configured, so nothing counts as coming from the same publisher.
QByteArray runningProgramSigner();
bool setRunningProgramSigner(const QByteArray &pemCertificate);

// The trusted roots, a PEM file of certificates.
QString trustStorePath();
bool setTrustedRoots(const QByteArray &pemCertificates);

// verifyBytes() succeeds and the signer is the running program's; taking
// the bytes lets a caller start exactly what was checked.
bool isTrustedFromSamePublisher(const QByteArray &signedBytes);

// The publisher's signing step: appends a signature of the file's present
// bytes made with the certificate and key (PEM); extra certificates (PEM,
// may be empty) travel in the signature to complete the chain.
bool signFile(const QString &path, const QByteArray &pemCertificate, const QByteArray &pemKey,
              const QByteArray &pemExtraCertificates = QByteArray());

} // namespace Authenticode
