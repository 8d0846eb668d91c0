#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

// A program of the build folder made runnable by another user: a copy in a
// fresh folder of mode 0755 below the temporary folder, since the checkout
// may lie below a folder only its owner can enter. The copy counts only once
// the loader, run as that user, finds everything it needs. Removed with the
// object.
class OtherUserProgram
{
public:
    OtherUserProgram(const QString &program, uid_t uid, gid_t gid);

    // Empty when the user can run the copy, otherwise why not (for a skip message).
    QString whyNot() const { return m_whyNot; }
    QString path() const { return m_path; }
    // Makes the process start as that user; the caller must be root.
    void runAs(QProcess &process) const;

private:
    QString check() const;

    QTemporaryDir m_dir;
    QString m_path;
    uid_t m_uid;
    gid_t m_gid;
    QString m_whyNot;
};
