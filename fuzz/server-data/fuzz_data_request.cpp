#include <QByteArray>

#include <cstddef>
#include <cstdint>

#include "DataRequest.h"

// Feeds arbitrary bytes through the data port's request parsing exactly as
// a connection does: the length field first, then a body of that length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < size_t(DataRequest::kLengthFieldSize))
        return 0;
    const qint64 length = DataRequest::bodyLength(reinterpret_cast<const char *>(data));
    if (length < 0 || size_t(length) > size - DataRequest::kLengthFieldSize)
        return 0;
    const QByteArray body(reinterpret_cast<const char *>(data) + DataRequest::kLengthFieldSize, int(length));
    DataRequest request;
    if (DataRequest::parseBody(body, &request)) {
        // A parsed request holds fields of exactly the issued lengths.
        if (request.token.size() != TransferAuthority::kTokenLength
            || request.secret.size() != TransferAuthority::kSecretLength
            || (!request.sha1.isEmpty() && request.sha1.size() != DataRequest::kSha1Length))
            __builtin_trap();
    }
    return 0;
}
