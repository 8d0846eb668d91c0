/*
 * Writes a private kelvoserver.ini, makes it the client's current settings and checks the values
 * read back; also finds a port that is free for both TCP and UDP.
 */
#include "TransferSettings.h"

#include "ClientSettings.h"

#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

namespace TransferSettings {

bool pointAt(quint16 dataPort, quint16 lanPort)
{
    // Static, so the file outlives the call and every call rewrites the same file; clear drops a
    // lan_port left by an earlier call.
    static QTemporaryDir folder;
    if (!folder.isValid())
        return false;
    const QString path = folder.filePath(QStringLiteral("kelvoserver.ini"));
    {
        QSettings ini(path, QSettings::IniFormat);
        ini.clear();
        ini.setValue(QStringLiteral("config/ip"), QStringLiteral("127.0.0.1"));
        ini.setValue(QStringLiteral("config/data_port"), dataPort);
        if (lanPort != 0)
            ini.setValue(QStringLiteral("config/lan_port"), lanPort);
        ini.setValue(QStringLiteral("config/lan_broadcast"), QStringLiteral("127.255.255.255"));
        ini.sync();
    }
    ClientSettings::setCurrent(ClientSettings::fromFile(path));
    ClientSettings::fillServerHost();
    const ClientSettings settings = ClientSettings::current();
    return settings.dataPort() == dataPort && (lanPort == 0 || settings.lanPort() == lanPort)
        && settings.lanBroadcast().startsWith(QLatin1String("127."));
}

quint16 freeLanPort()
{
    // TCP gets a port from the system and UDP must bind the same number; both sockets close on
    // return, so the port is only free at that moment. After 50 failed tries the result is 0.
    for (int attempt = 0; attempt < 50; ++attempt) {
        QTcpServer tcp;
        if (!tcp.listen(QHostAddress::Any, 0))
            continue;
        QUdpSocket udp;
        if (udp.bind(QHostAddress::AnyIPv4, tcp.serverPort()))
            return tcp.serverPort();
    }
    return 0;
}

} // namespace TransferSettings
