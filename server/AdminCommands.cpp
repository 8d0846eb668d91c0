/*
 * Runs one operator command against the service's database, driven by a table of names and
 * argument counts. run looks the name up, answers a wrong argument count with the usage text and
 * status 2, then branches by name. list-accounts and lost-contents only read. create-account
 * checks the name, address and password before hashing. Every other command first resolves its
 * account by name. Success writes to out and returns 0; a refused or failed change writes its
 * reason to err and returns 1.
 */
#include "AdminCommands.h"

#include "AccountRules.h"
#include "PasswordHash.h"
#include "ServerDatabase.h"
#include "ServerSettings.h"
#include "ServiceHost.h"
#include "StoreCheck.h"

#include <QDir>

#include <QTextStream>

#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

// minimum and maximum bound, inclusively, the arguments after the command name; run checks them
// before it reads any argument.
struct Command {
    const char *name;
    const char *arguments;
    int minimum;
    int maximum;
};

// The order here is the order of the usage text. A name listed here without its own branch in run
// reaches the account lookup and the block/unblock code at the end of run.
const Command kCommands[] = {
    {"create-account", "NAME EMAIL [PASSWORD]   (the password is read from standard input when omitted)", 2, 3},
    {"list-accounts", "", 0, 0},
    {"revoke-token", "NAME [RESOURCE]   (every resource of the account when omitted)", 1, 2},
    {"block-account", "NAME", 1, 1},
    {"unblock-account", "NAME", 1, 1},
    {"set-quota", "NAME BYTES", 2, 2},
    {"lost-contents", "   (files whose content the store no longer holds: path, account, size, SHA-1)", 0, 0},
};

// Exact, case-sensitive match on the name; nullptr for an unknown name, which run and isCommand
// both treat as no command.
const Command *find(const QString &name)
{
    for (const Command &command : kCommands) {
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

QString readLine()
{
    QTextStream in(stdin);
    return in.readLine();
}

// On a terminal the password is typed without echo, and twice, so a typing
// slip does not lock the owner out; from a pipe it is one line as given.
bool readPassword(QString *password, QTextStream &err)
{
    if (!::isatty(STDIN_FILENO)) {
        *password = readLine();
        return true;
    }
    // The saved settings restore the terminal once both entries are read.
    termios saved {};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0)
        return false;
    termios silent = saved;
    // Clearing ECHO hides the typing; setting ICANON keeps line input, so readLine returns at
    // Enter. TCSAFLUSH drops anything typed ahead before the prompt.
    silent.c_lflag &= ~tcflag_t(ECHO);
    silent.c_lflag |= ICANON;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) != 0)
        return false;
    err << "Password: " << Qt::flush;
    const QString first = readLine();
    err << "\nPassword again: " << Qt::flush;
    const QString second = readLine();
    err << '\n' << Qt::flush;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The terminal settings are restored before this check, so a mismatch leaves echo back on.
    if (first != second) {
        err << "the two passwords differ\n";
        return false;
    }
    *password = first;
    return true;
}

// Why a change did not land, in the operator's terms.
QString failure()
{
    // Any error text mentioning "readonly" or "read-only", in any case, becomes one fixed phrase;
    // an empty error gets a generic one; any other text is passed on unchanged.
    const QString reason = ServerDatabase::lastError();
    if (reason.contains(QLatin1String("readonly"), Qt::CaseInsensitive)
        || reason.contains(QLatin1String("read-only"), Qt::CaseInsensitive))
        return QStringLiteral("the database is read-only");
    return reason.isEmpty() ? QStringLiteral("the database refused the change") : reason;
}

} // namespace

// One indented line per table entry, as "  name arguments"; a command with no arguments still gets
// the separating space.
QString AdminCommands::usage()
{
    QString text;
    for (const Command &command : kCommands)
        text += QStringLiteral("  %1 %2\n").arg(QLatin1String(command.name), QLatin1String(command.arguments));
    return text;
}

bool AdminCommands::isCommand(const QString &name)
{
    return find(name) != nullptr;
}

bool AdminCommands::isReadOnly(const QString &name)
{
    // This list is kept by hand, apart from kCommands, so a new command that only reads must be
    // added here too.
    return name == QLatin1String("list-accounts") || name == QLatin1String("lost-contents");
}

int AdminCommands::run(ServerDatabase &db, const ServerSettings &settings, const QString &dataFolder, const QString &name,
                       const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const Command *command = find(name);
    // The count is checked first, so each branch below can index its arguments up to the command's
    // minimum. Status 2 sets a usage error apart from a refused change (1).
    if (!command || arguments.size() < command->minimum || arguments.size() > command->maximum) {
        err << "usage:\n" << usage();
        return 2;
    }
    if (name == QLatin1String("list-accounts")) {
        // One tab-separated line per account: name, e-mail, used/quota bytes, state, and its
        // resources joined by commas.
        for (const ServerDatabase::Account &account : db.accounts()) {
            out << account.username << '\t' << account.email << '\t' << db.usedBytes(account.id) << '/'
                << account.quotaBytes << '\t' << (account.blocked ? "blocked" : "active") << '\t'
                << db.resources(account.id).join(QLatin1Char(',')) << '\n';
        }
        return 0;
    }
    if (name == QLatin1String("lost-contents")) {
        StoreCheck check(db, QDir(dataFolder).filePath(QLatin1String(ServiceHost::kStoreFolder)));
        QString error;
        if (!check.run(&error)) {
            err << error << '\n';
            return 1;
        }
        for (const StoreCheck::LostFile &file : check.lost())
            out << file.path << '\t' << file.username << '\t' << file.size << '\t' << file.sha1 << '\n';
        // A problem with small.db goes to err, but the command still ends with status 0 once the
        // lost files are listed.
        if (!check.smallStoreProblem().isEmpty())
            err << "small.db " << check.smallStoreProblem() << '\n';
        return 0;
    }
    if (name == QLatin1String("create-account")) {
        if (!AccountRules::isValidUsername(arguments[0])) {
            err << "a user name has 6 to 12 lower-case letters, digits, '-' or '_'\n";
            return 1;
        }
        if (!AccountRules::isValidEmail(arguments[1])) {
            err << "invalid e-mail address\n";
            return 1;
        }
        QString password;
        // A password given as an argument skips the prompt and the confirmation; either way it
        // must pass isValidPassword.
        if (arguments.size() > 2)
            password = arguments[2];
        else if (!readPassword(&password, err))
            return 1;
        if (!AccountRules::isValidPassword(password)) {
            err << "the password needs 6 to 128 characters without spaces\n";
            return 1;
        }
        // The hash uses the configured iteration count, and the new account starts with the
        // default quota.
        switch (db.createAccount(arguments[0], arguments[1], PasswordHash::create(password.toUtf8(), settings.passwordIterations),
                                 settings.defaultQuotaBytes)) {
        case ServerDatabase::CreateResult::Created: out << "created " << arguments[0] << '\n'; return 0;
        case ServerDatabase::CreateResult::UsernameTaken: err << "the user name is taken\n"; return 1;
        case ServerDatabase::CreateResult::EmailTaken: err << "the e-mail address is taken\n"; return 1;
        case ServerDatabase::CreateResult::Failed: err << "the account could not be created: " << failure() << '\n'; return 1;
        }
    }
    // Each command still left here takes an account name as its first argument.
    const std::optional<ServerDatabase::Account> account = db.findAccount(arguments[0]);
    if (!account) {
        err << "no account " << arguments[0] << '\n';
        return 1;
    }
    if (name == QLatin1String("revoke-token")) {
        // value(1) gives an empty string when no resource is named, which the usage text says
        // covers every resource. A negative count means the change failed.
        const int count = db.revokeTokens(account->id, arguments.value(1));
        if (count < 0) {
            err << "cannot revoke tokens of " << account->username << ": " << failure() << '\n';
            return 1;
        }
        const QString which = arguments.size() > 1 ? QStringLiteral(" for resource ") + arguments[1] : QString();
        if (count == 0)
            out << "no token to revoke for " << account->username << which << '\n';
        else
            out << "revoked " << count << " token(s) of " << account->username << which << '\n';
        return 0;
    }
    if (name == QLatin1String("set-quota")) {
        bool ok = false;
        // A non-numeric value fails toLongLong; a negative one is refused; 0 is accepted.
        const qint64 bytes = arguments[1].toLongLong(&ok);
        if (!ok || bytes < 0) {
            err << "invalid quota " << arguments[1] << " (a number of bytes, 0 or more)\n";
            return 1;
        }
        if (!db.setQuota(account->id, bytes)) {
            err << "cannot set the quota of " << account->username << ": " << failure() << '\n';
            return 1;
        }
        out << "quota of " << account->username << " set to " << bytes << " bytes\n";
        return 0;
    }
    // Only block-account and unblock-account reach this point.
    const bool block = name == QLatin1String("block-account");
    if (!db.setBlocked(account->id, block)) {
        err << "cannot " << (block ? "block " : "unblock ") << account->username << ": " << failure() << '\n';
        return 1;
    }
    out << (block ? "blocked " : "unblocked ") << account->username << '\n';
    return 0;
}
