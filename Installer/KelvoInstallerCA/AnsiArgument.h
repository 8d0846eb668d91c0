#pragma once

#include "WindowsBase.h"

#include <string>

// An export's text argument in UTF-16, as the exports receive it: at most
// MAX_PATH units with the terminator.
class AnsiArgument
{
public:
    // Converts from the ANSI code page; false for a null text, a byte
    // sequence the code page does not know, or a text too long for the buffer.
    bool convert(const char *text);

    const WCHAR *text() const { return m_buffer; }
    std::u16string string() const { return std::u16string(m_buffer); }

private:
    WCHAR m_buffer[MAX_PATH] = {};
};
