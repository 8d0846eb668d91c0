#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The partial download at one name of the cache folder, open for one
// attempt. It goes on only while it is the very file this engine made there
// (a plain file of the user's with one name, never a link); anything else at
// that name is taken away, never what it points to, and the partial begins
// afresh. Every read and write of the attempt goes through the one
// descriptor that was checked, so the bytes checked are the bytes used.
class PartialFile
{
public:
    PartialFile() = default;
    ~PartialFile();
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;

    // The partial at the path, made when missing; false when none can be had.
    bool open(const QString &path);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    // How far the download has come; -1 when closed.
    qint64 size() const;
    // Whole seconds since 1970-01-01 UTC.
    qint64 modifiedSeconds() const;
    bool readAt(qint64 offset, char *buffer, qint64 length) const;
    // noSpace, when given, tells whether a failure was the disk running full.
    bool append(const QByteArray &bytes, bool *noSpace = nullptr);
    bool truncate(qint64 length);

    // Takes the partial away (a link there goes, its target stays) and forgets it.
    static void remove(const QString &path);
    // A partial that left its name, as a placed file does.
    static void forget(const QString &path);

private:
    bool resume(const QString &path);
    bool create(const QString &path);
    // A folder at the name may hold what a person put there: it keeps it, under a free name beside.
    static bool moveFolderAside(const QString &path);

    int m_fd = -1;
};
