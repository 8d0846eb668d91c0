/*
 * Helpers that build, split, key and check the slash-separated item paths the service stores, plus
 * a strict UTF-8 decoder for incoming bytes; every function is static and keeps no state.
 */
#include "ServerPath.h"

#include <QStringDecoder>
#include <QStringList>

QString ServerPath::join(const QString &folder, const QString &name)
{
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

QString ServerPath::parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // A slash at index 0 ("/a") or no slash at all both give the root; "/a/b" has its last slash
    // at 2 and gives "/a".
    if (slash <= 0)
        return QStringLiteral("/");
    return path.left(slash);
}

QString ServerPath::nameOf(const QString &path)
{
    // With no slash, lastIndexOf gives -1, so mid(0) returns the whole string.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString ServerPath::keyOf(const QString &path)
{
    return path.toLower();
}

bool ServerPath::isValidItemPath(const QString &path)
{
    if (!path.startsWith(QLatin1Char('/')) || path.size() < 2 || path.toUtf8().size() > kMaxPathBytes)
        return false;
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        // Rejects C0 controls, DEL, the C1 range 0x80–0x9F and backslash.
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || u == u'\\')
            return false;
    }
    // Dropping the leading slash first means "/a//b" or "/a/" yields an empty component, which the
    // loop below rejects.
    const QStringList components = path.mid(1).split(QLatin1Char('/'));
    for (const QString &component : components) {
        if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String("..")
            || component.toUtf8().size() > kMaxNameBytes)
            return false;
    }
    return true;
}

bool ServerPath::decodeUtf8(const std::string &bytes, QString *text)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    *text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    // Stateless makes a truncated trailing sequence an error; a U+FEFF anywhere in the text fails,
    // not only at the start.
    return !decoder.hasError() && !text->contains(QChar(0xFEFF));
}
