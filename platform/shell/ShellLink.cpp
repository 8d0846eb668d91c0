/*
 * Implements the shortcut file format and the COM object that edits it. serialisedContents writes
 * a magic first line and then one escaped name=value line per field. parsedContents checks that
 * line and reads the fields back, and read, write and create wrap the two with file access.
 * ShellLinkObject holds one Contents in memory: the IShellLinkW setters change it and mark it
 * dirty, Load replaces it from a file and Save writes it out. The class is registered with Com
 * during static initialisation, so CLSID_ShellLink can create it.
 */
#include "ShellLink.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

const CLSID CLSID_ShellLink = {0x5b7c9d30, 0x41a2, 0x4e6f, {0x9a, 0x13, 0x6c, 0x2e, 0x70, 0x11, 0x4b, 0x01}};
const IID IID_IShellLinkW = {0x5b7c9d31, 0x41a2, 0x4e6f, {0x9a, 0x13, 0x6c, 0x2e, 0x70, 0x11, 0x4b, 0x02}};
const IID IID_IPersistFile = {0x5b7c9d31, 0x41a2, 0x4e6f, {0x9a, 0x13, 0x6c, 0x2e, 0x70, 0x11, 0x4b, 0x03}};

namespace {

const QByteArray kMagic = "KelvoShellLink 1";
// A shortcut is a few short lines; anything much larger is not one.
constexpr qint64 kMaxFileSize = 64 * 1024;

QByteArray escaped(const QString &text)
{
    QByteArray out;
    // Escapes the UTF-8 bytes, so non-ASCII text passes through unchanged. Escaping newlines keeps
    // each value on one line, which parsing relies on when it splits at '\n'.
    for (const char c : text.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

bool unescaped(const QByteArray &bytes, QString *text)
{
    QByteArray out;
    for (int i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\\') {
            out += bytes[i];
            continue;
        }
        // A backslash at the end, or one before any character other than a backslash, n or r,
        // makes the value, and so the whole file, invalid.
        if (++i >= bytes.size())
            return false;
        if (bytes[i] == '\\')
            out += '\\';
        else if (bytes[i] == 'n')
            out += '\n';
        else if (bytes[i] == 'r')
            out += '\r';
        else
            return false;
    }
    *text = QString::fromUtf8(out);
    return true;
}

QByteArray serialisedContents(const ShellLink::Contents &contents)
{
    QByteArray out = kMagic + '\n';
    out += "target=" + escaped(contents.target) + '\n';
    out += "arguments=" + escaped(contents.arguments) + '\n';
    out += "description=" + escaped(contents.description) + '\n';
    out += "iconLocation=" + escaped(contents.iconLocation) + '\n';
    out += "iconIndex=" + QByteArray::number(contents.iconIndex) + '\n';
    return out;
}

bool parsedContents(const QByteArray &bytes, ShellLink::Contents *contents)
{
    QList<QByteArray> lines = bytes.split('\n');
    // The first line must equal the magic line exactly; an empty input splits into one empty line
    // and fails here.
    if (lines.isEmpty() || lines.takeFirst() != kMagic)
        return false;
    // Fields fill a local Contents that reaches the caller only after every line has passed, so a
    // failed parse leaves the caller's contents untouched.
    ShellLink::Contents read;
    for (const QByteArray &line : lines) {
        // Empty lines are skipped, among them the one after the final newline.
        if (line.isEmpty())
            continue;
        const int equals = line.indexOf('=');
        // Splitting at the first '=' lets values contain '='. A line with no '=' or with an empty
        // name rejects the file.
        if (equals <= 0)
            return false;
        const QByteArray name = line.left(equals);
        const QByteArray value = line.mid(equals + 1);
        if (name == "iconIndex") {
            bool ok = false;
            // iconIndex is read as a plain integer and is not unescaped, so "iconIndex=x" rejects
            // the file.
            read.iconIndex = value.toInt(&ok);
            if (!ok)
                return false;
            continue;
        }
        // Unknown names are still unescaped, so a malformed value under any name rejects the file.
        QString text;
        if (!unescaped(value, &text))
            return false;
        if (name == "target")
            read.target = text;
        else if (name == "arguments")
            read.arguments = text;
        else if (name == "description")
            read.description = text;
        else if (name == "iconLocation")
            read.iconLocation = text;
        // Names of later versions are passed over.
    }
    *contents = read;
    return true;
}

QString fromWide(LPCWSTR text)
{
    return text ? QString::fromUtf16(text) : QString();
}

HRESULT copyOut(const QString &text, LPWSTR buffer, int size)
{
    if (!buffer || size <= 0)
        return E_INVALIDARG;
    // Cuts the text to size - 1 characters and always terminates: "abcdef" into a buffer of 4
    // gives "abc".
    const int length = qMin(int(text.size()), size - 1);
    for (int i = 0; i < length; ++i)
        buffer[i] = text.at(i).unicode();
    buffer[length] = 0;
    return S_OK;
}

class ShellLinkObject : public IShellLinkW, public IPersistFile
{
public:
    HRESULT QueryInterface(REFIID iid, void **object) override
    {
        if (!object)
            return E_POINTER;
        // IUnknown is answered with the IShellLinkW base, the same one the factory hands out; a
        // direct cast to IUnknown would be ambiguous between the two bases.
        if (iid == IID_IUnknown || iid == IID_IShellLinkW)
            *object = static_cast<IShellLinkW *>(this);
        else if (iid == IID_IPersistFile)
            *object = static_cast<IPersistFile *>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        // Each interface handed out carries its own reference, which the caller must release.
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override
    {
        // The decremented count is kept in a local, so nothing is read from the object after it
        // deletes itself.
        const ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT GetPath(LPWSTR file, int size, void *, DWORD) override { return copyOut(m_contents.target, file, size); }
    HRESULT SetPath(LPCWSTR file) override { return set(&m_contents.target, file); }
    HRESULT GetArguments(LPWSTR arguments, int size) override { return copyOut(m_contents.arguments, arguments, size); }
    HRESULT SetArguments(LPCWSTR arguments) override { return set(&m_contents.arguments, arguments); }
    HRESULT GetDescription(LPWSTR description, int size) override
    {
        return copyOut(m_contents.description, description, size);
    }
    HRESULT SetDescription(LPCWSTR description) override { return set(&m_contents.description, description); }
    HRESULT GetIconLocation(LPWSTR iconPath, int size, int *iconIndex) override
    {
        if (!iconIndex)
            return E_POINTER;
        *iconIndex = m_contents.iconIndex;
        return copyOut(m_contents.iconLocation, iconPath, size);
    }
    HRESULT SetIconLocation(LPCWSTR iconPath, int iconIndex) override
    {
        // The index is stored only when the path is accepted; set has already marked the object
        // dirty.
        const HRESULT hr = set(&m_contents.iconLocation, iconPath);
        if (SUCCEEDED(hr)) {
            m_contents.iconIndex = iconIndex;
            m_dirty = true;
        }
        return hr;
    }

    HRESULT GetClassID(CLSID *classId) override
    {
        if (!classId)
            return E_POINTER;
        *classId = CLSID_ShellLink;
        return S_OK;
    }
    HRESULT IsDirty() override { return m_dirty ? S_OK : S_FALSE; }
    HRESULT Load(LPCOLESTR fileName, DWORD) override
    {
        const QString path = fromWide(fileName);
        if (path.isEmpty())
            return E_INVALIDARG;
        // A missing path and a path that is a folder both report file not found.
        if (!QFileInfo(path).isFile())
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        // Contents, file and dirty flag change only after a successful read, so a failed Load
        // keeps the previous state.
        ShellLink::Contents contents;
        if (!ShellLink::read(path, &contents))
            return E_FAIL;
        m_contents = contents;
        m_file = path;
        m_dirty = false;
        return S_OK;
    }
    HRESULT Save(LPCOLESTR fileName, BOOL remember) override
    {
        // A null name falls back to the file last loaded or remembered. With neither, saving is
        // refused with E_INVALIDARG.
        const QString path = fileName ? fromWide(fileName) : m_file;
        if (path.isEmpty())
            return E_INVALIDARG;
        if (!ShellLink::write(path, m_contents))
            return E_ACCESSDENIED;
        // Saving a copy under another name without remember leaves the remembered file and the
        // dirty flag as they were.
        if (!fileName || remember) {
            m_file = path;
            m_dirty = false;
        }
        return S_OK;
    }

private:
    HRESULT set(QString *field, LPCWSTR text)
    {
        if (!text)
            return E_INVALIDARG;
        *field = fromWide(text);
        m_dirty = true;
        return S_OK;
    }

    // The creator holds the first reference, so a new object starts at 1.
    std::atomic<ULONG> m_references{1};
    ShellLink::Contents m_contents;
    QString m_file;
    bool m_dirty = false;
};

// Initialising this namespace-scope constant runs the registration during static initialisation.
// Each creation makes a new object that holds one reference.
const bool g_registered =
    Com::registerClass(CLSID_ShellLink, [] { return static_cast<IUnknown *>(static_cast<IShellLinkW *>(new ShellLinkObject)); });

} // namespace

namespace ShellLink {

bool parse(const QByteArray &bytes, Contents *contents)
{
    return parsedContents(bytes, contents);
}

QByteArray serialise(const Contents &contents)
{
    return serialisedContents(contents);
}

bool create(const QString &path, const QString &target)
{
    // QFileInfo::exists follows links, so a dangling link reports false; isSymLink refuses that
    // case too rather than writing through the link.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        return false;
    Contents contents;
    contents.target = target;
    return write(path, contents);
}

bool read(const QString &path, Contents *contents)
{
    QFile file(path);
    // Files larger than kMaxFileSize are refused before anything is read.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileSize)
        return false;
    return parse(file.readAll(), contents);
}

bool write(const QString &path, const Contents &contents)
{
    // QSaveFile writes to a temporary file and replaces the target only on commit, which also
    // fails if the write failed, so an existing shortcut is not left half written.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(serialise(contents));
    return file.commit();
}

} // namespace ShellLink
