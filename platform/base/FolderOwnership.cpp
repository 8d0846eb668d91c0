/*
 * Checks, before a program makes its state folders, that each folder belongs to the effective
 * user. For each listed folder it climbs to the nearest folder that exists, following links, and
 * compares that folder's owner with geteuid(). A folder that is sticky and writable by all is
 * accepted. The first folder that fails produces the whole message, and an empty list or
 * all-accepted folders give an empty string.
 */
#include "FolderOwnership.h"

#include "InvokingUser.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString userText(uid_t uid)
{
    const QString name = InvokingUser::nameOf(uid);
    // Falls back to the bare number when the id has no account, e.g. "uid 1000".
    return name.isEmpty() ? QStringLiteral("uid %1").arg(uid) : QStringLiteral("%1 (uid %2)").arg(name).arg(uid);
}

} // namespace

QString FolderOwnership::problem(const QStringList &folders)
{
    const uid_t self = ::geteuid();
    for (const QString &folder : folders) {
        if (folder.isEmpty())
            continue;
        QString at = QDir::cleanPath(QDir(folder).absolutePath());
        struct stat info = {};
        bool found = false;
        // Links are followed: what counts is the folder that would be written in.
        for (;;) {
            // Climbs one level per failed stat; cleanPath of "/" plus "/.." stays "/", which ends
            // the loop at the top.
            found = ::stat(QFile::encodeName(at).constData(), &info) == 0;
            const QString parent = QDir::cleanPath(at + QStringLiteral("/.."));
            if (found || parent == at)
                break;
            at = parent;
        }
        // A folder with no existing ancestor at all is skipped, not reported.
        if (!found || info.st_uid == self)
            continue;
        const bool sharedByAll = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) && (info.st_mode & S_IWOTH);
        if (sharedByAll)
            continue;
        const QString owner = userText(info.st_uid);
        return QStringLiteral("%1 belongs to %2, but this program runs as %3; nothing was changed. "
                              "Start it as %2, or give %3 a home folder (HOME, XDG_DATA_HOME) of its own.")
            .arg(at, owner, userText(self));
    }
    return QString();
}
