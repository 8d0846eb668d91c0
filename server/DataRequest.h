#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "TransferAuthority.h"

// One request on the data port, as it arrives: an 8-byte big-endian length
// counting the bytes after it, then the command and its fixed-length fields.
// Parsing is kept apart from the socket so that any byte string can be fed
// to it.
class DataRequest
{
public:
    static constexpr quint8 kUpload = 0x01;
    static constexpr quint8 kDownload = 0x02;
    static constexpr int kLengthFieldSize = 8;
    static constexpr int kSha1Length = 40;
    static constexpr qint64 kUploadBodyLength =
        1 + TransferAuthority::kTokenLength + TransferAuthority::kSecretLength + kSha1Length + 8 + 8;
    static constexpr qint64 kDownloadBodyLength =
        1 + TransferAuthority::kTokenLength + TransferAuthority::kSecretLength + 8 + kSha1Length;

    // The body length announced by a length field of kLengthFieldSize
    // bytes, or -1 when no command has a body of that length.
    static qint64 bodyLength(const char *lengthField);
    // Reads a body of bodyLength() bytes; false when its command is unknown
    // or does not have that length. A SHA-1 that is not 40 hexadecimal
    // digits leaves `sha1` empty: the frame is sound but the request is
    // refused.
    static bool parseBody(const QByteArray &body, DataRequest *request);

    quint8 command = 0;
    QByteArray token;
    QByteArray secret;
    QString sha1; // lower-case
    qint64 size = 0;   // upload
    qint64 taskId = 0; // upload
    qint64 offset = 0; // download
};
