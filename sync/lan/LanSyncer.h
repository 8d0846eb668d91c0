#pragma once

#include "HashPeer.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>

class FilesAccess;
class QUdpSocket;

// Receives every LAN hash datagram: answers the questions of other clients
// for contents this client holds, and records which peer answered its own.
// A thread object that is never started; it works in the datagram thread
// that the content cache moves it into.
class LanSyncer : public QThread
{
    Q_OBJECT

public:
    // An answer stays the one used for a content this long.
    static constexpr int kAnswerKeepSeconds = 600;

    static LanSyncer *instance();
    ~LanSyncer() override;

    // Bound to the LAN port only while on: with LAN exchange off this client
    // neither hears nor answers; the switch takes effect in the object's thread.
    void setEnabled(bool on);
    bool isEnabled() const { return m_enabled.load(); }
    bool isBound() const { return m_bound.load(); }

    // Every content asked about or answered for, and by whom; shared with the
    // downloader and the content cache, always under hashPeersLock.
    static QHash<QString, HashPeer> hashPeers;
    static QMutex hashPeersLock;

    // A datagram body for the question or the answer about a content.
    static QByteArray packet(bool response, const QString &sha1);

private slots:
    void readPendingDatagrams();

private:
    LanSyncer();
    void followSwitch();
    void handleDatagram(const QByteArray &datagram, const QString &sender);
    bool isLocalAddress(const QString &address);
    void replyHashRequest(const QString &sender, const QString &sha1);
    void recordHashPeer(const QString &sha1, const QString &address);

    QUdpSocket *m_socket;
    FilesAccess *m_files;
    std::atomic<bool> m_enabled{false};
    std::atomic<bool> m_bound{false};
    int m_answerCount = 0;

    friend class LanDatagramFuzzing;
};
