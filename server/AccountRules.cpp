/*
 * Validation helpers for account fields, each built from a length limit, a control-character check
 * and a pattern match.
 */
#include "AccountRules.h"

#include <QRegularExpression>

namespace {

constexpr int kMinPasswordChars = 6;
constexpr int kMaxPasswordChars = 128;
constexpr int kMaxEmailChars = 254;
constexpr int kMaxResourceChars = 50;

// Rejects characters of Unicode category Cc, such as NUL, tab and newline.
bool hasControl(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

} // namespace

bool AccountRules::isValidUsername(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_-]{6,12}$"));
    return pattern.match(name).hasMatch();
}

bool AccountRules::isValidEmail(const QString &email)
{
    static const QRegularExpression pattern(QStringLiteral("^[^@\\s]+@[^@\\s.]+(\\.[^@\\s.]+)+$"));
    return email.size() <= kMaxEmailChars && !hasControl(email) && pattern.match(email).hasMatch();
}

bool AccountRules::isValidPassword(const QString &password)
{
    static const QRegularExpression space(QStringLiteral("\\s"));
    return password.size() >= kMinPasswordChars && password.size() <= kMaxPasswordChars && !hasControl(password)
        && !password.contains(space);
}

bool AccountRules::isValidResource(const QString &resource)
{
    // A resource of only white space is refused, but surrounding spaces are kept and count toward
    // the 50-character limit.
    return !resource.trimmed().isEmpty() && resource.size() <= kMaxResourceChars && !hasControl(resource);
}
