#pragma once

#include <QString>

#include <string>

// Texts leave and enter the program in one fixed encoding per field:
// GBK for the account fields and SHA-1 digits, UTF-8 for paths and names.
class WireText
{
public:
    static std::string toGbk(const QString &text);
    static QString fromGbk(const std::string &bytes);
    static std::string toUtf8(const QString &text);
    static QString fromUtf8(const std::string &bytes);
};
