/*
 * Stands in for the service's accounts with a fixed in-memory set: each account number maps to a
 * token and secret built from that number, a room limit and the set of sha1 names it may read.
 * Tests fill it through addAccount, setRoom and allowRead, and the store side then asks
 * accountFor, hasRoomFor and mayRead. One mutex guards the map, so set-up and lookups may run on
 * different threads.
 */
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QSet>
#include <QString>

#include <map>

#include "TransferAuthority.h"

// A fixed set of accounts with their token and secret, a quota per account
// and the contents each may read, standing in for the service's database.
class FixtureAuthority : public TransferAuthority
{
public:
    struct Account
    {
        QByteArray token;
        QByteArray secret;
        // 2^40 = 1099511627776, so an account never given setRoom passes hasRoomFor for any size
        // up to that.
        qint64 room = qint64(1) << 40;
        QSet<QString> readable;
    };

    // Tokens and secrets of exactly the issued lengths, distinct per account.
    static QByteArray tokenOf(qint64 account) { return QByteArray("t").append(QByteArray::number(account)).leftJustified(kTokenLength, 'x'); }
    // Account 7 gives "s7" padded with 'y' to kSecretLength, and the token is "t7" padded with
    // 'x'.
    static QByteArray secretOf(qint64 account) { return QByteArray("s").append(QByteArray::number(account)).leftJustified(kSecretLength, 'y'); }

    void addAccount(qint64 account)
    {
        QMutexLocker locker(&m_mutex);
        // Adding an existing number replaces it, resetting its room and readable set.
        m_accounts[account] = Account {tokenOf(account), secretOf(account), qint64(1) << 40, {}};
    }
    void setRoom(qint64 account, qint64 room)
    {
        QMutexLocker locker(&m_mutex);
        // operator[] creates the account if absent, with empty token and secret and the default
        // room; allowRead does the same.
        m_accounts[account].room = room;
    }
    void allowRead(qint64 account, const QString &sha1)
    {
        QMutexLocker locker(&m_mutex);
        m_accounts[account].readable.insert(sha1);
    }

    qint64 accountFor(const QByteArray &token, const QByteArray &secret) override
    {
        QMutexLocker locker(&m_mutex);
        // Linear scan over the map; both token and secret must match, otherwise -1.
        for (const auto &[id, account] : m_accounts) {
            if (account.token == token && account.secret == secret)
                return id;
        }
        return -1;
    }
    bool hasRoomFor(qint64 account, qint64 size) override
    {
        QMutexLocker locker(&m_mutex);
        const auto it = m_accounts.find(account);
        // A size equal to the room is accepted; an unknown account is refused.
        return it != m_accounts.end() && size <= it->second.room;
    }
    bool mayRead(qint64 account, const QString &sha1) override
    {
        QMutexLocker locker(&m_mutex);
        const auto it = m_accounts.find(account);
        return it != m_accounts.end() && it->second.readable.contains(sha1);
    }

private:
    QMutex m_mutex;
    std::map<qint64, Account> m_accounts;
};
