#pragma once

#include <QDateTime>
#include <QString>

// The LAN peer that answered for a content, and when the entry was last
// set: by a question sent (address still empty) or by an answer recorded.
struct HashPeer
{
    QString address;
    QDateTime time;
};
