#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QMutexLocker>
#include <QSettings>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

#include "ClientSettings.h"
#include "FilesAccess.h"
#include "LanSyncer.h"
#include "SyncPaths.h"

// Hands arbitrary datagrams to the LAN hash receiver as its socket would,
// from a foreign loopback sender, with a `files` table that holds one
// content, so questions can be answered and answers recorded.
class LanDatagramFuzzing
{
public:
    static void feed(const QByteArray &datagram) { LanSyncer::instance()->handleDatagram(datagram, QStringLiteral("127.0.0.2")); }
};

namespace {
const QString kHeld = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    static QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("kelvoserver.ini"));
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("config/ip"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("config/lan_port"), 47123);
        settings.setValue(QStringLiteral("config/lan_broadcast"), QStringLiteral("127.255.255.255"));
    }
    ClientSettings::setCurrent(ClientSettings::fromFile(ini));
    SyncPaths::instance()->setRootPath(dir.filePath(QStringLiteral("root")));
    TreeItem item;
    item.setPath(QStringLiteral("/held.bin"));
    item.setSha1(kHeld);
    FilesAccess().insertTreeItem(item);
    LanSyncer::instance()->setEnabled(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        QMutexLocker locker(&LanSyncer::hashPeersLock);
        LanSyncer::hashPeers.clear();
        LanSyncer::hashPeers.insert(kHeld, HashPeer{QString(), QDateTime::currentDateTime()});
    }
    LanDatagramFuzzing::feed(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    QMutexLocker locker(&LanSyncer::hashPeersLock);
    // Only a content this client asked about is ever recorded.
    if (LanSyncer::hashPeers.size() != 1)
        __builtin_trap();
    const HashPeer peer = LanSyncer::hashPeers.value(kHeld);
    if (!peer.address.isEmpty() && peer.address != QStringLiteral("127.0.0.2"))
        __builtin_trap();
    return 0;
}
