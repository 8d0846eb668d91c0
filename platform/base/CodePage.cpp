/*
 * Emulates the Windows code-page calls (GetACP, MultiByteToWideChar, WideCharToMultiByte) and two
 * Qt helpers on top of iconv. The ANSI code page is read from an environment variable on every
 * call and defaults to 936. Code page numbers are mapped to iconv names through a fixed table, or
 * else given a "CP" prefix. Every conversion runs through convert, which feeds iconv in 4096-byte
 * chunks and either fails or substitutes on invalid input, with the wide side always UTF-16LE.
 */
#include "CodePage.h"

#include <QVector>

#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace {

struct CodePageName
{
    UINT number;
    const char *name;
};

// Searched both ways: ansiCodePage matches names to numbers and iconvName matches numbers to
// names, and the first match wins.
constexpr CodePageName kKnownCodePages[] = {
    {936, "GBK"},          {65001, "UTF-8"},     {1252, "WINDOWS-1252"}, {932, "SHIFT_JIS"},
    {949, "CP949"},        {950, "BIG5"},        {1250, "WINDOWS-1250"}, {1251, "WINDOWS-1251"},
    {54936, "GB18030"},    {28591, "ISO-8859-1"}, {437, "CP437"},
};

// The setting is trimmed and upper-cased first, so " utf-8 " becomes "UTF-8" and yields 65001.
UINT ansiCodePage()
{
    const QByteArray setting = qgetenv(CodePage::kEnvironmentVariable).trimmed().toUpper();
    if (setting.isEmpty())
        return 936;
    bool numeric = false;
    const uint number = setting.toUInt(&numeric);
    // A setting of "0" parses but is rejected here, so it falls through to the name checks and
    // ends at 936.
    if (numeric && number != 0)
        return number;
    for (const CodePageName &known : kKnownCodePages) {
        if (setting == known.name)
            return known.number;
    }
    // The hyphenless spelling is accepted as an alias that the table lacks.
    if (setting == "UTF8")
        return CP_UTF8;
    return 936;
}

QByteArray iconvName(UINT codePage)
{
    // CP_ACP is resolved on each call, so a changed environment variable takes effect on the next
    // conversion.
    if (codePage == CP_ACP)
        codePage = ansiCodePage();
    for (const CodePageName &known : kKnownCodePages) {
        if (known.number == codePage)
            return known.name;
    }
    // Unlisted numbers become names such as "CP866"; if iconv does not know the name, iconv_open
    // fails in convert.
    return "CP" + QByteArray::number(codePage);
}

// One conversion through iconv. Invalid input either fails the whole
// conversion (strict) or becomes the replacement.
bool convert(const QByteArray &to, const QByteArray &from, const char *input, size_t inputSize, bool strict,
             const QByteArray &replacement, QByteArray *output, bool *replaced)
{
    iconv_t cd = iconv_open(to.constData(), from.constData());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    output->clear();
    QByteArray chunk(4096, '\0');
    char *in = const_cast<char *>(input);
    size_t inLeft = inputSize;
    bool ok = true;
    // Each pass appends whatever iconv wrote into the chunk. E2BIG only means the chunk filled, so
    // the loop simply runs again with the chunk reused.
    while (inLeft > 0) {
        char *out = chunk.data();
        size_t outLeft = static_cast<size_t>(chunk.size());
        const size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
        output->append(chunk.constData(), chunk.size() - static_cast<int>(outLeft));
        if (rc != static_cast<size_t>(-1))
            continue;
        if (errno == E2BIG)
            continue;
        // EILSEQ or EINVAL (a cut sequence at the end).
        if (strict) {
            ok = false;
            break;
        }
        if (replaced)
            *replaced = true;
        output->append(replacement);
        // A wide character is two bytes; an 8-bit sequence is skipped a byte at a time.
        const size_t step = from == "UTF-16LE" ? 2 : 1;
        // Capping the step at inLeft lets a lone trailing byte of UTF-16 input be consumed without
        // stepping past the end.
        const size_t skip = inLeft < step ? inLeft : step;
        in += skip;
        inLeft -= skip;
    }
    if (ok) {
        char *out = chunk.data();
        size_t outLeft = static_cast<size_t>(chunk.size());
        // Calling iconv with null input flushes any closing shift sequence of a stateful encoding.
        iconv(cd, nullptr, nullptr, &out, &outLeft);
        output->append(chunk.constData(), chunk.size() - static_cast<int>(outLeft));
    }
    iconv_close(cd);
    return ok;
}

} // namespace

UINT GetACP()
{
    return ansiCodePage();
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength, LPWSTR wide,
                        int wideLength)
{
    if (!multiByte || wideLength < 0 || (wideLength > 0 && !wide) || multiByteLength == 0 || multiByteLength < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminating NUL is converted too, so the returned count includes it.
    const size_t inputSize = multiByteLength == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteLength);
    QByteArray utf16;
    const QByteArray replacement("\xFD\xFF", 2);
    // MB_ERR_INVALID_CHARS selects strict mode. Otherwise each skipped byte adds one two-byte
    // replacement unit.
    if (!convert("UTF-16LE", iconvName(codePage), multiByte, inputSize, flags & MB_ERR_INVALID_CHARS, replacement,
                 &utf16, nullptr)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    const int units = utf16.size() / 2;
    // A zero length is a size query: it returns the needed unit count and writes nothing.
    if (wideLength == 0)
        return units;
    // When the buffer is too small, nothing is copied.
    if (units > wideLength) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(wide, utf16.constData(), static_cast<size_t>(units) * 2);
    return units;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multiByte,
                        int multiByteLength, LPCSTR defaultChar, BOOL *usedDefaultChar)
{
    if (!wide || multiByteLength < 0 || (multiByteLength > 0 && !multiByte) || wideLength == 0 || wideLength < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t units = 0;
    if (wideLength == -1) {
        while (wide[units])
            ++units;
        // The terminator is counted, matching the -1 case in MultiByteToWideChar.
        ++units;
    } else {
        units = static_cast<size_t>(wideLength);
    }
    QByteArray bytes;
    bool replaced = false;
    // defaultChar is taken as a whole C string, so a multi-byte default is inserted in full;
    // otherwise "?" is used.
    const QByteArray replacement(defaultChar ? defaultChar : "?");
    convert(iconvName(codePage), "UTF-16LE", reinterpret_cast<const char *>(wide), units * 2, false, replacement,
            &bytes, &replaced);
    if (usedDefaultChar)
        *usedDefaultChar = replaced ? TRUE : FALSE;
    if (multiByteLength == 0)
        return bytes.size();
    if (bytes.size() > multiByteLength) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(multiByte, bytes.constData(), static_cast<size_t>(bytes.size()));
    return bytes.size();
}

QString CodePage::fromAnsi(const QByteArray &bytes, bool *ok)
{
    QByteArray utf16;
    // Empty input succeeds without calling iconv. Strict mode makes any invalid byte set ok to
    // false and return an empty string.
    const bool converted = bytes.isEmpty()
        || convert("UTF-16LE", iconvName(CP_ACP), bytes.constData(), static_cast<size_t>(bytes.size()), true, {},
                   &utf16, nullptr);
    if (ok)
        *ok = converted;
    if (!converted)
        return {};
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(utf16.constData()), utf16.size() / 2);
}

QByteArray CodePage::toAnsi(const QString &text, bool *ok)
{
    QByteArray bytes;
    const bool converted = text.isEmpty()
        || convert(iconvName(CP_ACP), "UTF-16LE", reinterpret_cast<const char *>(text.utf16()),
                   static_cast<size_t>(text.size()) * 2, true, {}, &bytes, nullptr);
    if (ok)
        *ok = converted;
    return converted ? bytes : QByteArray();
}
