/*
 * Lists the wildcard-bound sockets of a process by joining two procfs views. The first is the
 * socket inodes among its open descriptors. The second is the kernel's TCP and UDP tables, IPv4
 * and IPv6, as seen from that process. A row counts when its inode is one of the process's, its
 * local address is all zeros, and, for TCP, its state is listening. Each such row becomes a
 * "protocol port" entry.
 */
#include "ProcessSockets.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace {

// The state code that /proc/net/tcp uses for a listening socket.
constexpr const char *kListening = "0A";

QSet<QString> socketInodes(qint64 pid)
{
    static const QRegularExpression socketLink(QStringLiteral("^socket:\\[(\\d+)\\]$"));
    QSet<QString> inodes;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    const QStringList descriptors = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &descriptor : descriptors) {
        // A socket descriptor's link reads "socket:[INODE]"; only the last path section is
        // matched, so links to files fail the pattern.
        const QRegularExpressionMatch match = socketLink.match(QFile::symLinkTarget(folder + QLatin1Char('/') + descriptor).section(QLatin1Char('/'), -1));
        if (match.hasMatch())
            inodes.insert(match.captured(1));
    }
    return inodes;
}

// Rows of /proc/PID/net/{tcp,tcp6,udp,udp6}: "sl local remote state ... inode".
void collect(qint64 pid, const char *protocol, bool ipv6, const QSet<QString> &inodes, QSet<QString> &open)
{
    QFile table(QStringLiteral("/proc/%1/net/%2%3").arg(pid).arg(QLatin1String(protocol), ipv6 ? QStringLiteral("6") : QString()));
    if (!table.open(QIODevice::ReadOnly))
        return;
    const bool tcp = qstrcmp(protocol, "tcp") == 0;
    table.readLine(); // the header
    while (!table.atEnd()) {
        // simplified collapses runs of spaces so that split yields fields: 1 is the local address,
        // 3 the state and 9 the inode.
        const QStringList fields = QString::fromLatin1(table.readLine()).simplified().split(QLatin1Char(' '));
        if (fields.size() < 10 || !inodes.contains(fields.at(9)))
            continue;
        const QString local = fields.at(1);
        const QString address = local.section(QLatin1Char(':'), 0, 0);
        // The address is hex, so the wildcard is all zeros: 8 zeros for IPv4, 32 for IPv6.
        if (address.count(QLatin1Char('0')) != address.size())
            continue; // bound to one address only
        if (tcp && fields.at(3) != QLatin1String(kListening))
            continue;
        bool ok = false;
        // The port follows the colon in hex: "1F90" parses to 8080.
        const quint16 port = quint16(local.section(QLatin1Char(':'), 1, 1).toUInt(&ok, 16));
        if (ok)
            open.insert(ProcessSockets::entry(protocol, port));
    }
}

} // namespace

QString ProcessSockets::entry(const char *protocol, quint16 port)
{
    return QStringLiteral("%1 %2").arg(QLatin1String(protocol)).arg(port);
}

QSet<QString> ProcessSockets::openOnAllAddresses(qint64 pid)
{
    const QSet<QString> inodes = socketInodes(pid);
    QSet<QString> open;
    // IPv4 and IPv6 rows share the protocol name, so a port open on both gives one entry in the
    // set.
    for (const char *protocol : {"tcp", "udp"}) {
        collect(pid, protocol, false, inodes, open);
        collect(pid, protocol, true, inodes, open);
    }
    return open;
}
