#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// A folder held open by its descriptor, reached from "/" one component at a
// time, every component belonging to root, the effective user or the
// invoking user, following a link only where it lies in a folder that
// nobody but root or the effective user may change. What is made, read, replaced or
// removed inside it happens in that very folder, whatever another user
// renames or links meanwhile, so root acting for a user never writes
// through a link that user planted. errno tells why an open failed.
class OpenedFolder
{
public:
    OpenedFolder() = default;
    ~OpenedFolder();
    OpenedFolder(OpenedFolder &&other) noexcept;
    OpenedFolder &operator=(OpenedFolder &&other) noexcept;
    OpenedFolder(const OpenedFolder &) = delete;
    OpenedFolder &operator=(const OpenedFolder &) = delete;

    // The folder at the absolute path. With create, missing components are
    // made with the mode and given to the owner (when not -1); a component
    // made here gets its mode on the descriptor, never through a path.
    static OpenedFolder open(const QString &path, bool create = false, mode_t mode = 0700,
                             uid_t owner = static_cast<uid_t>(-1));

    // The sub-folder of that name (no "/" in it), made as above when asked.
    OpenedFolder child(const QString &name, bool create = false, mode_t mode = 0700,
                       uid_t owner = static_cast<uid_t>(-1)) const;

    bool isValid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    const QString &path() const { return m_path; }

    // A file in the folder, opened without following a link and without
    // blocking (the caller checks it is a plain file); -1 with errno.
    int openFile(const QString &name, int flags, mode_t mode = 0600) const;

    // Replaces the file atomically by one with these bytes, mode and owner
    // (when not -1); false with errno when it could not.
    bool replaceFile(const QString &name, const QByteArray &bytes, mode_t mode,
                     uid_t owner = static_cast<uid_t>(-1)) const;

private:
    OpenedFolder(int fd, const QString &path) : m_fd(fd), m_path(path) {}

    int m_fd = -1;
    QString m_path;
};
