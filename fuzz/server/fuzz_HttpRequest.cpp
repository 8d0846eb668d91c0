// Feeds arbitrary bytes, in two reads, to the web endpoints' request parser.
#include "HttpRequestParser.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte only picks the cut; the remaining bytes are the request.
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // Example: data[0] = 7 with 5 request bytes gives cut 2, so reads of 2 and 3 bytes. The cut is
    // always below the size.
    const qsizetype cut = bytes.isEmpty() ? 0 : data[0] % bytes.size();
    HttpRequestParser parser(1024);
    parser.feed(bytes.left(cut));
    // Only a request that is complete after the second read is checked: its path must start with
    // '/' and hold no NUL byte.
    if (parser.feed(bytes.mid(cut)) == HttpRequestParser::State::Complete) {
        const QByteArray path = parser.path();
        if (!path.startsWith('/') || path.contains('\0'))
            __builtin_trap();
    }
    return 0;
}
