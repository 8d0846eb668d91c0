#include "AnsiArgument.h"

#include "CodePage.h"

bool AnsiArgument::convert(const char *text)
{
    m_buffer[0] = 0;
    if (!text)
        return false;
    // The terminator is converted too, so a text of MAX_PATH characters does not fit.
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, -1, m_buffer, MAX_PATH) == 0) {
        m_buffer[0] = 0;
        return false;
    }
    return true;
}
