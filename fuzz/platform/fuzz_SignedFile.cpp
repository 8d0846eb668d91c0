#include "Authenticode.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

// A downloaded setup program is outside input: its trailer and signature
// are read before anything is known about who made them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    Authenticode::verifyBytes(bytes);
    Authenticode::signerOfBytes(bytes);
    return 0;
}
