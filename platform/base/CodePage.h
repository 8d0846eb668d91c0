#pragma once

#include "WindowsBase.h"

#include <QByteArray>
#include <QString>

// Conversion between UTF-16 and 8-bit code pages. The ANSI code page is a
// setting of the layer: KELVO_ANSI_CODEPAGE holds a code page number or an
// encoding name, GBK (936) when unset, as on a Chinese system.


constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

// The ANSI code page's number (936 for GBK).
UINT GetACP();

// Sizes are in bytes for the 8-bit side and in UTF-16 units for the wide
// side; a length of -1 takes the text up to and including its terminator.
// A zero output size asks for the size needed. 0 with
// ERROR_INSUFFICIENT_BUFFER when the output is too small.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength, LPWSTR wide,
                        int wideLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multiByte,
                        int multiByteLength, LPCSTR defaultChar, BOOL *usedDefaultChar);

namespace CodePage {

inline constexpr const char *kEnvironmentVariable = "KELVO_ANSI_CODEPAGE";

// Whole-text conversions with the ANSI code page; *ok is false when a byte
// sequence or character has no counterpart.
QString fromAnsi(const QByteArray &bytes, bool *ok = nullptr);
QByteArray toAnsi(const QString &text, bool *ok = nullptr);

} // namespace CodePage
