#include "AdminCommands.h"

#include "AccountRules.h"
#include "PasswordHash.h"
#include "ServerDatabase.h"
#include "ServerSettings.h"

#include <QTextStream>

#include <cstdio>

namespace {

struct Command {
    const char *name;
    const char *arguments;
    int minimum;
    int maximum;
};

const Command kCommands[] = {
    {"create-account", "NAME EMAIL [PASSWORD]   (the password is read from standard input when omitted)", 2, 3},
    {"list-accounts", "", 0, 0},
    {"revoke-token", "NAME [RESOURCE]   (every resource of the account when omitted)", 1, 2},
    {"block-account", "NAME", 1, 1},
    {"unblock-account", "NAME", 1, 1},
    {"set-quota", "NAME BYTES", 2, 2},
};

const Command *find(const QString &name)
{
    for (const Command &command : kCommands) {
        if (name == QLatin1String(command.name))
            return &command;
    }
    return nullptr;
}

QString readPassword()
{
    QTextStream in(stdin);
    return in.readLine();
}

} // namespace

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

int AdminCommands::run(ServerDatabase &db, const ServerSettings &settings, const QString &name,
                       const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    const Command *command = find(name);
    if (!command || arguments.size() < command->minimum || arguments.size() > command->maximum) {
        err << "usage:\n" << usage();
        return 2;
    }
    if (name == QLatin1String("list-accounts")) {
        for (const ServerDatabase::Account &account : db.accounts()) {
            out << account.username << '\t' << account.email << '\t' << db.usedBytes(account.id) << '/'
                << account.quotaBytes << '\t' << (account.blocked ? "blocked" : "active") << '\t'
                << db.resources(account.id).join(QLatin1Char(',')) << '\n';
        }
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
        const QString password = arguments.size() > 2 ? arguments[2] : readPassword();
        if (!AccountRules::isValidPassword(password)) {
            err << "the password needs 6 to 128 characters without spaces\n";
            return 1;
        }
        switch (db.createAccount(arguments[0], arguments[1], PasswordHash::create(password.toUtf8(), settings.passwordIterations),
                                 settings.defaultQuotaBytes)) {
        case ServerDatabase::CreateResult::Created: out << "created " << arguments[0] << '\n'; return 0;
        case ServerDatabase::CreateResult::UsernameTaken: err << "the user name is taken\n"; return 1;
        case ServerDatabase::CreateResult::EmailTaken: err << "the e-mail address is taken\n"; return 1;
        case ServerDatabase::CreateResult::Failed: err << "the account could not be created\n"; return 1;
        }
    }
    const std::optional<ServerDatabase::Account> account = db.findAccount(arguments[0]);
    if (!account) {
        err << "no account " << arguments[0] << '\n';
        return 1;
    }
    if (name == QLatin1String("revoke-token")) {
        const int count = db.revokeTokens(account->id, arguments.value(1));
        out << "revoked " << count << " token(s) of " << account->username << '\n';
        return count > 0 ? 0 : 1;
    }
    if (name == QLatin1String("set-quota")) {
        bool ok = false;
        const qint64 bytes = arguments[1].toLongLong(&ok);
        if (!ok || bytes < 0 || !db.setQuota(account->id, bytes)) {
            err << "invalid quota\n";
            return 1;
        }
        return 0;
    }
    const bool block = name == QLatin1String("block-account");
    return db.setBlocked(account->id, block) ? 0 : 1;
}
