/*
 * Receives and answers LAN hash datagrams on the configured UDP port. Binding follows an atomic
 * switch, but it is carried out in the object's own thread by followSwitch. readPendingDatagrams
 * drains the socket and passes each datagram to handleDatagram. handleDatagram answers other
 * hosts' questions about contents the files table has, and records answers into the shared
 * hashPeers table, whose questions FileCacher::broadcastHash enters.
 */
#include "LanSyncer.h"

#include "ClientSettings.h"
#include "FilesAccess.h"
#include "LanSync.pb.h"

#include <QDebug>
#include <QHostInfo>
#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>

// Shared by every thread; every access takes hashPeersLock.
QHash<QString, HashPeer> LanSyncer::hashPeers;
QMutex LanSyncer::hashPeersLock;

LanSyncer *LanSyncer::instance()
{
    static LanSyncer *const syncer = new LanSyncer();
    return syncer;
}

LanSyncer::LanSyncer()
    : m_socket(new QUdpSocket(this))
    , m_files(new FilesAccess(this))
{
    connect(m_socket, &QUdpSocket::readyRead, this, &LanSyncer::readPendingDatagrams);
}

void LanSyncer::setEnabled(bool on)
{
    m_enabled.store(on);
    // Queued when called from another thread, so binding and closing always run in the thread that
    // owns the socket.
    QMetaObject::invokeMethod(this, &LanSyncer::followSwitch, Qt::AutoConnection);
}

void LanSyncer::followSwitch()
{
    const bool on = m_enabled.load();
    // A failed bind leaves m_bound false, so the next switch-on tries again.
    if (on && !m_bound.load()) {
        // IPv4 only, so every sender reads as a dotted quad, the form answers are recorded in.
        const bool bound = m_socket->bind(QHostAddress::AnyIPv4, ClientSettings::current().lanPort(),
                                          QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
        qDebug().noquote() << (bound ? "Bind port success." : "Bind port error.");
        m_bound.store(bound);
    } else if (!on && m_bound.load()) {
        m_socket->close();
        m_bound.store(false);
    }
}

LanSyncer::~LanSyncer() = default;

QByteArray LanSyncer::packet(bool response, const QString &sha1)
{
    LanSyncPacket message;
    message.set_type(response ? LanSyncPacket::FILE_HASH_RESPONSE : LanSyncPacket::FILE_HASH_REQUEST);
    message.set_hashvalue(sha1.toStdString());
    const std::string bytes = message.SerializeAsString();
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

void LanSyncer::readPendingDatagrams()
{
    while (m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram(m_socket->pendingDatagramSize());
        // Datagrams are read even while the switch is off, so the socket's queue is still emptied;
        // only their handling is skipped.
        if (!m_enabled.load())
            continue;
        handleDatagram(datagram.data(), datagram.senderAddress().toString());
    }
}

void LanSyncer::handleDatagram(const QByteArray &datagram, const QString &sender)
{
    LanSyncPacket message;
    // A datagram that is not a whole packet names no content this client can act on.
    if (!message.ParseFromArray(datagram.constData(), int(datagram.size())))
        return;
    const QString sha1 = QString::fromStdString(message.hashvalue());
    if (message.type() == LanSyncPacket::FILE_HASH_REQUEST) {
        // This client's own broadcasts arrive on this socket too; a question from one of this
        // host's addresses gets no answer.
        if (!isLocalAddress(sender))
            replyHashRequest(sender, sha1);
    } else if (message.type() == LanSyncPacket::FILE_HASH_RESPONSE) {
        ++m_answerCount;
        recordHashPeer(sha1, sender);
        qDebug().noquote() << "Current file hash:" << QStringLiteral("\"%1\"").arg(sha1)
                           << " Current recv count:" << m_answerCount;
    }
}

bool LanSyncer::isLocalAddress(const QString &address)
{
    // The host name resolves to a loopback alias here, so the interfaces' own addresses are asked as well.
    QList<QHostAddress> own = QHostInfo::fromName(QHostInfo::localHostName()).addresses();
    own += QNetworkInterface::allAddresses();
    // Compared by text form, the same form in which the sender address is passed in.
    for (const QHostAddress &candidate : own) {
        if (candidate.toString() == address)
            return true;
    }
    return false;
}

void LanSyncer::replyHashRequest(const QString &sender, const QString &sha1)
{
    // Answers only for a content that the files table reports an item for.
    if (!m_files->IsTreeItemExists(sha1))
        return;
    const QByteArray answer = packet(true, sha1);
    QUdpSocket socket;
    // A short-lived socket sends the answer to the sender's address at the configured LAN port,
    // where the sender's receiver is bound, not to the port the question came from.
    socket.writeDatagram(answer, QHostAddress(sender), ClientSettings::current().lanPort());
    qDebug().noquote() << "Send to :" << QStringLiteral("\"%1\"").arg(sender) << QStringLiteral("\"%1\"").arg(sha1);
}

void LanSyncer::recordHashPeer(const QString &sha1, const QString &address)
{
    QMutexLocker locker(&hashPeersLock);
    const QDateTime now = QDateTime::currentDateTime();
    auto entry = hashPeers.find(sha1);
    // An answer about a content this client never asked about is dropped.
    if (entry == hashPeers.end())
        return;
    // The first answer fills the question's entry, and later answers are ignored until the kept
    // one is older than kAnswerKeepSeconds. For example, after an answer at 0 s, one at 300 s is
    // ignored and one at 601 s replaces it.
    if (entry->address.isEmpty() || entry->time.secsTo(now) > kAnswerKeepSeconds)
        *entry = HashPeer{address, now};
}
