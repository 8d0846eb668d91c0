/*
 * Records shell change notifications as lines appended to a per-user journal file, and lets the
 * journal be read back or removed. SHChangeNotify turns the first item's path into a line. read
 * splits the file back into entries. clear deletes the file, and the next notification creates it
 * again.
 */
#include "ShellChangeNotify.h"

#include "CodePage.h"
#include "PlatformRoot.h"

#include <QFile>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One line per notification; the path is percent-encoded, so a name with a
// newline stays one line.
QByteArray line(LONG eventId, UINT flags, const QString &path)
{
    // For example, event 8, flags 5 and path "/a b" give "8 5 %2Fa%20b". No field contains a
    // space, which read relies on to split the fields.
    return QByteArray::number(eventId, 16) + ' ' + QByteArray::number(flags, 16) + ' '
        + QUrl::toPercentEncoding(path) + '\n';
}

} // namespace

void SHChangeNotify(LONG eventId, UINT flags, LPCVOID item1, LPCVOID item2)
{
    Q_UNUSED(item2);
    if (!item1)
        return;
    QString path;
    // Only path items are recorded; any other flags value returns without writing, and item2 is
    // never used.
    if (flags == SHCNF_PATHW)
        path = QString::fromUtf16(static_cast<const char16_t *>(item1));
    else if (flags == SHCNF_PATHA)
        path = CodePage::fromAnsi(QByteArray(static_cast<const char *>(item1)));
    else
        return;
    const QByteArray name = QFile::encodeName(ShellChangeJournal::path());
    struct stat info;
    // Once the file grows past kMaxBytes, the next notification truncates it, so the older lines
    // are lost and only the new line remains.
    const bool full = ::lstat(name.constData(), &info) == 0 && info.st_size > ShellChangeJournal::kMaxBytes;
    const int fd = ::open(name.constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (full ? O_TRUNC : 0), 0600);
    if (fd < 0)
        return;
    const QByteArray bytes = line(eventId, flags, path);
    [[maybe_unused]] const ssize_t written = ::write(fd, bytes.constData(), size_t(bytes.size()));
    ::close(fd);
}

namespace ShellChangeJournal {

QString path()
{
    return PlatformRoot::subfolder(QStringLiteral("users/%1").arg(::geteuid())) + QStringLiteral("/shell-changes.log");
}

QList<Entry> read()
{
    QList<Entry> entries;
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &text : lines) {
        const QList<QByteArray> fields = text.split(' ');
        // This also skips the empty piece after the final newline, along with any malformed line.
        if (fields.size() != 3)
            continue;
        Entry entry;
        entry.eventId = LONG(fields.at(0).toLong(nullptr, 16));
        entry.flags = UINT(fields.at(1).toUInt(nullptr, 16));
        entry.path = QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(2)));
        entries.append(entry);
    }
    return entries;
}

void clear()
{
    QFile::remove(path());
}

} // namespace ShellChangeJournal
