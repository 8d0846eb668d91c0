#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "ChildScenario.h"
#include "ClientSettings.h"
#include "FileCacher.h"
#include "FilesAccess.h"
#include "LanSyncer.h"
#include "Sync.h"
#include "SyncDownloader.h"
#include "SyncPaths.h"
#include "TestFiles.h"

// Two hosts on one network, each a network namespace of this test's own
// joined by a virtual cable: the fetching client broadcasts its question for
// real, the holding client answers, and the content comes over the LAN
// transfer, with no data server to fall back on. Needs root for the
// namespaces and is skipped without it.
class tst_LanEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void contentComesFromThePeer();

private:
    bool run(const QStringList &arguments);
    QProcess *startChild(const QString &ns, const QString &scenario, const QString &folder);

    QString m_a;
    QString m_b;
    QTemporaryDir m_dir;
    QList<QProcess *> m_children;
};

namespace {
// Broadcast address of the /24 subnet that initTestCase gives both hosts.
const QString kSubnetBroadcast = QStringLiteral("10.213.0.255");
// 7 MiB plus 123 bytes (7340155), which leaves a tail that is not a whole MiB.
constexpr qint64 kContentSize = 7 * 1048576 + 123;
// How long the holder stays up, and how long the test waits for the fetcher.
constexpr int kChildMs = 30000;

// Both children build the same bytes on their own, so the fetcher knows the digest without ever
// talking to the holder.
QByteArray sharedContent()
{
    QByteArray content(int(kContentSize), Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 37) ^ (i >> 13));
    return content;
}

// Each host's own settings file: the default LAN port, a data port where nothing listens.
void useHostSettings(const QString &folder)
{
    const QString ini = folder + QStringLiteral("/kelvoserver.ini");
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("config/ip"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("config/data_port"), 1);
    }
    ClientSettings::setCurrent(ClientSettings::fromFile(ini));
    ClientSettings::fillServerHost();
    // Each host keeps its root and cache under its own folder.
    SyncPaths::instance()->setRootPath(folder + QStringLiteral("/root"));
    QDir().mkpath(SyncPaths::instance()->cachePath());
}

// Writes the shared file and its row, switches LAN on, prints "ready", then serves from the event
// loop until kChildMs passes.
int runHolder(const QString &folder)
{
    useHostSettings(folder);
    const QByteArray content = sharedContent();
    TestFiles::write(SyncPaths::instance()->toAbsolutePath(QStringLiteral("/shared.bin")), content);
    TreeItem item;
    item.setPath(QStringLiteral("/shared.bin"));
    item.setSha1(TestFiles::sha1Hex(content));
    item.setSize(content.size());
    FilesAccess().insertTreeItem(item);
    FileCacher::instance()->setLanSyncEnabled(true);
    ChildScenario::report(QStringLiteral("ready"), true);
    QTimer::singleShot(kChildMs, qApp, &QCoreApplication::quit);
    return QCoreApplication::exec();
}

// Asks for the digest again every 2 s, for at most 10 s, pumping events in 50 ms slices and
// reading hashPeers under the lock until an answer names a peer. It then downloads the content and
// prints the peer, the result code, both digests and the bytes received. With no data server
// listening, the bytes can only come over the LAN.
int runFetcher(const QString &folder)
{
    useHostSettings(folder);
    const QString sha1 = TestFiles::sha1Hex(sharedContent());
    FileCacher::instance()->setLanSyncEnabled(true);
    ChildScenario::report(QStringLiteral("broadcast"), ClientSettings::current().lanBroadcast());
    QString peer;
    QElapsedTimer clock;
    clock.start();
    while (peer.isEmpty() && clock.elapsed() < 10000) {
        FileCacher::instance()->enqueueHash({sha1});
        QElapsedTimer wait;
        wait.start();
        while (peer.isEmpty() && wait.elapsed() < 2000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QMutexLocker locker(&LanSyncer::hashPeersLock);
            peer = LanSyncer::hashPeers.value(sha1).address;
        }
    }
    ChildScenario::report(QStringLiteral("peer"), peer);

    DownloadTask task;
    task.tempPath = SyncPaths::instance()->cacheFilePath(sha1);
    task.item.setPath(QStringLiteral("/shared.bin"));
    task.item.setSha1(sha1);
    task.item.setSize(kContentSize);
    SyncDownloader downloader;
    ChildScenario::report(QStringLiteral("result"), QString::number(downloader.download(task)));
    ChildScenario::report(QStringLiteral("sha1"), Sync::fileSha1(task.tempPath));
    ChildScenario::report(QStringLiteral("expected"), sha1);
    ChildScenario::report(QStringLiteral("received"), QString::number(downloader.bytesReceived()));
    return 0;
}

QMap<QString, QString> valuesOf(const QByteArray &output)
{
    QMap<QString, QString> values;
    for (const QByteArray &line : output.split('\n')) {
        // at > 0 skips lines that have no '=' or that start with one; a repeated key keeps its
        // last value.
        const qsizetype at = line.indexOf('=');
        if (at > 0)
            values.insert(QString::fromUtf8(line.left(at)), QString::fromUtf8(line.mid(at + 1)));
    }
    return values;
}
} // namespace

// True only if ip exits normally with code 0 within 10 s.
bool tst_LanEndToEnd::run(const QStringList &arguments)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

void tst_LanEndToEnd::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The process id goes into the names so that parallel runs do not collide.
    const QString id = QString::number(QCoreApplication::applicationPid());
    m_a = QStringLiteral("kelvo-a-") + id;
    m_b = QStringLiteral("kelvo-b-") + id;
    if (!run({QStringLiteral("netns"), QStringLiteral("add"), m_a})) {
        // Cleared names make cleanupTestCase skip the deletion.
        m_a.clear();
        m_b.clear();
        QSKIP("network namespaces cannot be made here (needs root and the ip tool); the LAN broadcast test is skipped");
    }
    QVERIFY(run({QStringLiteral("netns"), QStringLiteral("add"), m_b}));
    // The last eight digits after a three-letter prefix keep the interface names within Linux's
    // 15-character limit.
    const QString va = QStringLiteral("kva") + id.right(8);
    const QString vb = QStringLiteral("kvb") + id.right(8);
    QVERIFY(run({QStringLiteral("link"), QStringLiteral("add"), va, QStringLiteral("netns"), m_a, QStringLiteral("type"),
                 QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), vb, QStringLiteral("netns"), m_b}));
    const QList<std::pair<QString, QString>> hosts{{m_a, va}, {m_b, vb}};
    int host = 1;
    for (const auto &[ns, dev] : hosts) {
        QVERIFY(run({QStringLiteral("-n"), ns, QStringLiteral("addr"), QStringLiteral("add"),
                     QStringLiteral("10.213.0.%1/24").arg(host++), QStringLiteral("broadcast"), kSubnetBroadcast,
                     QStringLiteral("dev"), dev}));
        QVERIFY(run({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), dev, QStringLiteral("up")}));
        QVERIFY(run({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                     QStringLiteral("up")}));
    }
}

void tst_LanEndToEnd::cleanupTestCase()
{
    // Children are owned by m_children. Any still running is killed and waited on before it is
    // deleted.
    for (QProcess *child : std::as_const(m_children)) {
        if (child->state() != QProcess::NotRunning) {
            child->kill();
            child->waitForFinished(5000);
        }
        delete child;
    }
    for (const QString &ns : {m_a, m_b}) {
        if (!ns.isEmpty())
            run({QStringLiteral("netns"), QStringLiteral("del"), ns});
    }
}

// Runs this same binary inside the namespace through "ip netns exec". The folder goes last because
// main reads it with arguments.last().
QProcess *tst_LanEndToEnd::startChild(const QString &ns, const QString &scenario, const QString &folder)
{
    QDir().mkpath(folder + QStringLiteral("/config"));
    auto *child = new QProcess;
    m_children.append(child);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Each host has its own database; inside its namespace it broadcasts on its own cable only.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder + QStringLiteral("/config"));
    environment.insert(QStringLiteral("KELVO_LAN_BROADCAST"), kSubnetBroadcast);
    child->setProcessEnvironment(environment);
    child->start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns,
                                        QCoreApplication::applicationFilePath(), QStringLiteral("--child"), scenario,
                                        folder});
    return child;
}

void tst_LanEndToEnd::contentComesFromThePeer()
{
    QProcess *holder = startChild(m_a, QStringLiteral("holder"), m_dir.filePath(QStringLiteral("a")));
    // peek leaves the holder's output unread, and the check allows up to 15 s for "ready".
    QTRY_VERIFY_WITH_TIMEOUT(valuesOf(holder->peek(4096)).contains(QStringLiteral("ready")), 15000);
    QProcess *fetcher = startChild(m_b, QStringLiteral("fetcher"), m_dir.filePath(QStringLiteral("b")));
    QVERIFY(fetcher->waitForFinished(kChildMs));
    const QMap<QString, QString> values = valuesOf(fetcher->readAllStandardOutput());
    // Empty output means the fetcher failed early, so its stderr is shown.
    QVERIFY2(!values.isEmpty(), fetcher->readAllStandardError().constData());
    QCOMPARE(values.value(QStringLiteral("broadcast")), kSubnetBroadcast);
    QCOMPARE(values.value(QStringLiteral("peer")), QStringLiteral("10.213.0.1"));
    // The fetcher prints the download result as a number, so the constant is compared as text.
    QCOMPARE(values.value(QStringLiteral("result")), QString::number(SyncDownloader::kDownloadDone));
    QCOMPARE(values.value(QStringLiteral("sha1")), values.value(QStringLiteral("expected")));
    QCOMPARE(values.value(QStringLiteral("received")), QString::number(kContentSize));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString scenario = ChildScenario::requested(arguments);
    if (!scenario.isEmpty()) {
        const QString folder = arguments.last();
        // Any scenario other than "holder" runs the fetcher.
        return scenario == QLatin1String("holder") ? runHolder(folder) : runFetcher(folder);
    }
    tst_LanEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_LanEndToEnd.moc"
