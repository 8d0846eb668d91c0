#pragma once

#include "Com.h"
#include "WindowsBase.h"

#include <QString>

// Shell links: a shortcut file that points at a file or folder and names
// the icon to show for it. The shell link object (CLSID_ShellLink) edits
// one through IShellLinkW and loads and saves it through IPersistFile. The
// file is of this layer's own format: a first line "KelvoShellLink 1",
// then "name=value" lines in UTF-8 (target, arguments, description,
// iconLocation, iconIndex), with "\\", "\n" and "\r" escaped.

typedef const WCHAR *LPCOLESTR;

constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;

extern const CLSID CLSID_ShellLink;
extern const IID IID_IShellLinkW;
extern const IID IID_IPersistFile;

// The texts are copied into the caller's buffer of the given size in
// characters, cut to fit and always terminated.
class IShellLinkW : public IUnknown
{
public:
    virtual HRESULT GetPath(LPWSTR file, int size, void *findData, DWORD flags) = 0;
    virtual HRESULT SetPath(LPCWSTR file) = 0;
    virtual HRESULT GetArguments(LPWSTR arguments, int size) = 0;
    virtual HRESULT SetArguments(LPCWSTR arguments) = 0;
    virtual HRESULT GetDescription(LPWSTR description, int size) = 0;
    virtual HRESULT SetDescription(LPCWSTR description) = 0;
    virtual HRESULT GetIconLocation(LPWSTR iconPath, int size, int *iconIndex) = 0;
    virtual HRESULT SetIconLocation(LPCWSTR iconPath, int iconIndex) = 0;
};

class IPersistFile : public IUnknown
{
public:
    virtual HRESULT GetClassID(CLSID *classId) = 0;
    // S_OK when there are changes not yet saved, S_FALSE otherwise.
    virtual HRESULT IsDirty() = 0;
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a missing file, E_FAIL
    // for one that is not a shortcut of this format.
    virtual HRESULT Load(LPCOLESTR fileName, DWORD mode) = 0;
    // A null name saves to the file last loaded or remembered; with
    // remember the named file becomes that file.
    virtual HRESULT Save(LPCOLESTR fileName, BOOL remember) = 0;
};

namespace ShellLink {

struct Contents
{
    QString target;
    QString arguments;
    QString description;
    QString iconLocation;
    int iconIndex = 0;
};

// Makes a shortcut file at the path that points at the target, as the
// toolkit's file link does on Windows; false when it cannot be written
// (a missing folder is not made) or a file is already there.
bool create(const QString &path, const QString &target);

// The file's bytes and back; parse is false for bytes not of this format
// and leaves the contents alone then.
bool parse(const QByteArray &bytes, Contents *contents);
QByteArray serialise(const Contents &contents);

// Reads a shortcut file; false when it is missing or not of this format.
bool read(const QString &path, Contents *contents);
bool write(const QString &path, const Contents &contents);

} // namespace ShellLink
