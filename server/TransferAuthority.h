#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

// What the data server asks of the account store before it moves content.
// The API side implements it over the service's database; every method may
// be called from the data server's thread and must be thread-safe.
class TransferAuthority
{
public:
    // The data port's requests carry the token and the secret back to back
    // without lengths, so both are issued at these fixed lengths (ASCII).
    static constexpr int kTokenLength = 32;
    static constexpr int kSecretLength = 32;

    virtual ~TransferAuthority() = default;

    // The account that holds this token and secret (not revoked), or -1.
    virtual qint64 accountFor(const QByteArray &token, const QByteArray &secret) = 0;
    // True when the account may store `size` more bytes of new content.
    virtual bool hasRoomFor(qint64 account, qint64 size) = 0;
    // True when the account may read the content with this SHA-1 (it has a
    // live file item that carries it).
    virtual bool mayRead(qint64 account, const QString &sha1) = 0;
    // Told of each content the store now holds for the account, so it counts
    // against the quota before any file names it.
    virtual void contentStored(qint64 account, const QString &sha1, qint64 size)
    {
        Q_UNUSED(account) Q_UNUSED(sha1) Q_UNUSED(size)
    }
    // Removes contents that no file has named for `graceSeconds`, each
    // through `remove` (false keeps it); returns how many went.
    virtual int sweepUnreferenced(qint64 graceSeconds, const std::function<bool(qint64, const QString &)> &remove)
    {
        Q_UNUSED(graceSeconds) Q_UNUSED(remove)
        return 0;
    }
};
