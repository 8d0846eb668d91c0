/*
 * Parses a data-port request frame apart from the socket. bodyLength lets through only the two
 * fixed body lengths, and parseBody checks that the command byte matches its own length before
 * cutting the token, the secret and the command's fields in order from the byte after the command.
 * Integers are big-endian; the SHA-1 must be hexadecimal and is lower-cased, and an invalid one is
 * left empty for the caller to refuse.
 */
#include "DataRequest.h"

#include <QtEndian>

namespace {

qint64 readInt64(const char *at)
{
    return qFromBigEndian<qint64>(at);
}

// Either letter case is accepted because the digits are only a name for the
// content; the store keys on the lower-case form.
QString normalisedSha1(const QByteArray &digits)
{
    for (const char c : digits) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return QString();
    }
    return QString::fromLatin1(digits).toLower();
}

} // namespace

qint64 DataRequest::bodyLength(const char *lengthField)
{
    const qint64 length = readInt64(lengthField);
    // Any other value is rejected before the caller allocates a body, so it only ever allocates
    // one of the two known sizes.
    if (length == kUploadBodyLength || length == kDownloadBodyLength)
        return length;
    return -1;
}

bool DataRequest::parseBody(const QByteArray &body, DataRequest *request)
{
    if (body.isEmpty())
        return false;
    const quint8 command = static_cast<quint8>(body.at(0));
    // The command must match the length: an upload command in a download-length body is refused,
    // because the two lengths differ by 8 bytes.
    if (command == kUpload) {
        if (body.size() != kUploadBodyLength)
            return false;
    } else if (command == kDownload) {
        if (body.size() != kDownloadBodyLength)
            return false;
    } else {
        return false;
    }

    const char *at = body.constData() + 1;
    request->command = command;
    request->token = QByteArray(at, TransferAuthority::kTokenLength);
    at += TransferAuthority::kTokenLength;
    request->secret = QByteArray(at, TransferAuthority::kSecretLength);
    at += TransferAuthority::kSecretLength;
    // Upload fields are the SHA-1, then size, then task id; a download's offset comes before its
    // SHA-1.
    if (command == kUpload) {
        request->sha1 = normalisedSha1(QByteArray(at, kSha1Length));
        at += kSha1Length;
        request->size = readInt64(at);
        request->taskId = readInt64(at + 8);
        request->offset = 0;
    } else {
        request->offset = readInt64(at);
        request->sha1 = normalisedSha1(QByteArray(at + 8, kSha1Length));
        request->size = 0;
        request->taskId = 0;
    }
    return true;
}
