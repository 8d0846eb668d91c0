#include "ShellLink.h"

#include <cstdlib>

// A shortcut in the user's folders may hold any bytes; whatever parses must
// come back the same after a save and a second read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ShellLink::Contents first;
    if (!ShellLink::parse(QByteArray(reinterpret_cast<const char *>(data), int(size)), &first))
        return 0;
    ShellLink::Contents second;
    if (!ShellLink::parse(ShellLink::serialise(first), &second))
        std::abort();
    if (second.target != first.target || second.arguments != first.arguments
        || second.description != first.description || second.iconLocation != first.iconLocation
        || second.iconIndex != first.iconIndex)
        std::abort();
    return 0;
}
