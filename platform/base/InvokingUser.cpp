/*
 * Picks the user the program acts for and reads that account's record through the reentrant
 * password lookups. uid() is the root of every other answer here: any user but root is its own
 * answer. Root takes the first parseable value from the override variable, SUDO_UID or PKEXEC_UID.
 * gid(), name() and homeFolder() then look that uid up again on each call.
 */
#include "InvokingUser.h"

#include <QByteArray>

#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

bool passwdEntry(uid_t uid, passwd *entry, std::vector<char> *buffer)
{
    // A record that does not fit in 16384 bytes makes getpwuid_r fail with ERANGE, which counts
    // here as no account.
    buffer->assign(16384, '\0');
    passwd *result = nullptr;
    // A missing account returns 0 with a null result, so both are needed for success.
    return getpwuid_r(uid, entry, buffer->data(), buffer->size(), &result) == 0 && result;
}

bool passwdEntry(const QByteArray &name, passwd *entry, std::vector<char> *buffer)
{
    buffer->assign(16384, '\0');
    passwd *result = nullptr;
    return getpwnam_r(name.constData(), entry, buffer->data(), buffer->size(), &result) == 0 && result;
}

bool uidFromSetting(const QByteArray &setting, uid_t *uid)
{
    if (setting.isEmpty())
        return false;
    bool numeric = false;
    // A number is taken as the uid even with no account behind it, e.g. "1000" gives 1000.
    const uint number = setting.toUInt(&numeric);
    if (numeric) {
        *uid = static_cast<uid_t>(number);
        return true;
    }
    passwd entry{};
    std::vector<char> buffer;
    if (!passwdEntry(setting, &entry, &buffer))
        return false;
    *uid = entry.pw_uid;
    return true;
}

} // namespace

uid_t InvokingUser::uid()
{
    const uid_t self = geteuid();
    if (self != 0)
        return self;
    uid_t chosen = 0;
    // The override variable wins over SUDO_UID, which wins over PKEXEC_UID; when none parses, root
    // stays itself.
    for (const char *variable : {kEnvironmentVariable, "SUDO_UID", "PKEXEC_UID"}) {
        if (uidFromSetting(qgetenv(variable).trimmed(), &chosen))
            return chosen;
    }
    return self;
}

gid_t InvokingUser::gid()
{
    passwd entry{};
    std::vector<char> buffer;
    if (passwdEntry(uid(), &entry, &buffer))
        return entry.pw_gid;
    return getegid();
}

QString InvokingUser::name()
{
    return nameOf(uid());
}

QString InvokingUser::homeFolder()
{
    passwd entry{};
    std::vector<char> buffer;
    // HOME is used only when acting as oneself; root acting for another user takes that account's
    // home.
    if (uid() == geteuid() && !qEnvironmentVariableIsEmpty("HOME"))
        return qEnvironmentVariable("HOME");
    if (passwdEntry(uid(), &entry, &buffer))
        return QString::fromLocal8Bit(entry.pw_dir);
    return {};
}

QString InvokingUser::nameOf(uid_t uid)
{
    passwd entry{};
    std::vector<char> buffer;
    if (!passwdEntry(uid, &entry, &buffer))
        return {};
    return QString::fromLocal8Bit(entry.pw_name);
}

bool InvokingUser::lookUp(const QString &name, uid_t *uid)
{
    passwd entry{};
    std::vector<char> buffer;
    if (name.isEmpty() || !passwdEntry(name.toLocal8Bit(), &entry, &buffer))
        return false;
    *uid = entry.pw_uid;
    return true;
}
