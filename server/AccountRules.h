#pragma once

#include <QString>

// What the service accepts as user name, e-mail address, password and
// resource (computer name), the same whether a client or the operator asks.
class AccountRules
{
public:
    // 6 to 12 lower-case letters, digits, '-' and '_', as the client's wizard says.
    static bool isValidUsername(const QString &name);
    static bool isValidEmail(const QString &email);
    // 6 to 128 characters without white space or control characters.
    static bool isValidPassword(const QString &password);
    static bool isValidResource(const QString &resource);
};
