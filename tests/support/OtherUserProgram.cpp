/*
 * Copies a program into a fresh temporary folder that any user may enter, then checks that a given
 * user can run it. The check runs the copy as that user under the dynamic loader's trace mode, so
 * the user must both reach the file and resolve every library. The first failing step leaves its
 * reason in m_whyNot. runAs installs the same user switch in any QProcess started later.
 */
#include "OtherUserProgram.h"

#include "OtherUser.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kTraceTimeoutMs = 15000;
}

OtherUserProgram::OtherUserProgram(const QString &program, uid_t uid, gid_t gid)
    : m_uid(uid)
    , m_gid(gid)
{
    if (!m_dir.isValid()) {
        m_whyNot = QStringLiteral("no temporary folder: %1").arg(m_dir.errorString());
        return;
    }
    // Only the file name is kept, so the copy sits directly in the temporary folder.
    m_path = m_dir.filePath(QFileInfo(program).fileName());
    // QTemporaryDir makes its folder owner-only; both the folder and the copy need 0755 so another
    // user can pass through and execute.
    if (::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) != 0 || !QFile::copy(program, m_path)
        || ::chmod(QFile::encodeName(m_path).constData(), 0755) != 0) {
        m_whyNot = QStringLiteral("cannot copy %1 to %2").arg(program, m_dir.path());
        return;
    }
    m_whyNot = check();
}

void OtherUserProgram::runAs(QProcess &process) const
{
    const uid_t uid = m_uid;
    const gid_t gid = m_gid;
    // The modifier runs in the child between fork and exec; when the switch fails, the child exits
    // with 126 before the program is loaded.
    process.setChildProcessModifier([uid, gid] {
        if (!OtherUser::become(uid, gid))
            ::_exit(126);
    });
}

QString OtherUserProgram::check() const
{
    QFile file(m_path);
    // Only a file starting with the ELF magic is handed to the loader's trace.
    if (!file.open(QIODevice::ReadOnly) || file.read(4) != QByteArrayLiteral("\x7f" "ELF"))
        return QStringLiteral("%1 is not a program the loader can list").arg(m_path);
    // The loader lists what the program would load and exits without running it.
    QProcess trace;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_TRACE_LOADED_OBJECTS"), QStringLiteral("1"));
    trace.setProcessEnvironment(environment);
    trace.setProcessChannelMode(QProcess::MergedChannels);
    runAs(trace);
    trace.start(m_path, {});
    const QString who = QStringLiteral("user %1").arg(m_uid);
    // A start that fails as the other user is reported as an unreachable folder, with QProcess's
    // own error text added.
    if (!trace.waitForStarted(kTraceTimeoutMs))
        return QStringLiteral("%1 cannot run %2 (%3): the temporary folder must be one every user can pass through")
            .arg(who, m_path, trace.errorString());
    if (!trace.waitForFinished(kTraceTimeoutMs)) {
        trace.kill();
        trace.waitForFinished();
        return QStringLiteral("the loader did not list %1 in time").arg(m_path);
    }
    const QByteArray listing = trace.readAll();
    // A non-zero exit, an abnormal end or any "not found" line, as the loader prints for an
    // unresolved library, turns the whole listing into the reason.
    if (trace.exitStatus() != QProcess::NormalExit || trace.exitCode() != 0 || listing.contains("not found"))
        return QStringLiteral("%1 cannot load what %2 needs:\n%3").arg(who, m_path, QString::fromLocal8Bit(listing));
    return {};
}
