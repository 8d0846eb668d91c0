#pragma once

#include <QByteArray>

// Slow salted password hashes (PBKDF2-HMAC-SHA256) in a self-describing
// text form "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>", so the
// work factor can grow without breaking stored accounts.
class PasswordHash
{
public:
    static constexpr int kDefaultIterations = 200000;

    static QByteArray create(const QByteArray &password, int iterations = kDefaultIterations);
    // Constant-time comparison; false for any malformed stored text.
    static bool verify(const QByteArray &password, const QByteArray &stored);
};
