#pragma once

#include <QByteArray>
#include <QString>

#include <string>

// Root-relative item paths as the service stores them: "/" separated,
// starting with "/", compared by their key (the path lower-cased with full
// Unicode case mapping, as the client's path keys are).
class ServerPath
{
public:
    static constexpr int kMaxPathBytes = 4096;
    static constexpr int kMaxNameBytes = 255;

    // Joins a folder and a name the way the client splits them.
    static QString join(const QString &folder, const QString &name);
    // The folder part of a path ("/" for a top-level item).
    static QString parentOf(const QString &path);
    static QString nameOf(const QString &path);
    static QString keyOf(const QString &path);

    // True when a client can store the item: starts with "/", is not the
    // root, has no empty, "." or ".." component, no backslash, no control
    // character, and stays within the length limits.
    static bool isValidItemPath(const QString &path);
    // True for valid UTF-8 without a byte order mark; `text` gets the decoded form.
    static bool decodeUtf8(const std::string &bytes, QString *text);
};
