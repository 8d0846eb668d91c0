// Root started with another user's home and environment, as `sudo -E`
// starts it: kelvo and kelvo-engine refuse, say why on standard error, end
// with a non-zero status and leave that home as it was.
#include "TestFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every entry below the folder with its owner, mode, size and modification time.
QStringList snapshot(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        entries << QStringLiteral("%1 uid=%2 mode=%3 size=%4 mtime=%5.%6")
                       .arg(path.mid(folder.size()))
                       .arg(info.st_uid)
                       .arg(info.st_mode, 0, 8)
                       .arg(info.st_size)
                       .arg(info.st_mtim.tv_sec)
                       .arg(info.st_mtim.tv_nsec);
    }
    entries.sort();
    return entries;
}

bool chownTree(const QString &folder, uid_t uid, gid_t gid)
{
    QStringList paths{folder};
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    for (const QString &path : std::as_const(paths)) {
        if (::lchown(QFile::encodeName(path).constData(), uid, gid) != 0)
            return false;
    }
    return true;
}

} // namespace

class tst_OtherUsersHome : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refused_data();
    void refused();

private:
    QTemporaryDir m_dir;
    QString m_settings;
    const passwd *m_user = nullptr;
};

void tst_OtherUsersHome::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("only root can start a program with another user's home");
    m_user = ::getpwnam("nobody");
    if (!m_user)
        QSKIP("no second user on this system");
    QVERIFY(m_dir.isValid());
    // A service address where nobody listens, should a program get that far.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    m_settings = QStringLiteral("[config]\nip=127.0.0.1\napi_port=%1\ndata_port=%1\nlan_port=0\n"
                                "lan_broadcast=127.255.255.255\n")
                     .arg(port);
    QVERIFY(TestFiles::write(m_dir.filePath(QStringLiteral("bin/kelvoserver.ini")), m_settings.toUtf8()));
    const QString program = m_dir.filePath(QStringLiteral("bin/kelvo"));
    QVERIFY(QFile::copy(QStringLiteral(KELVO_PROGRAM), program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void tst_OtherUsersHome::refused_data()
{
    // The program, what the home already holds, and whether the session's
    // runtime folder (the user's, as sudo -E passes it on) is set.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<bool>("runtimeFolder");
    const QStringList nothing;
    const QStringList dataFolder{QStringLiteral(".local/share")};
    const QStringList database{QStringLiteral(".local/share/kelvo/KELVO")};
    for (const QString &program : {QStringLiteral("kelvo"), QStringLiteral("kelvo-engine")}) {
        QTest::addRow("%s, empty home", qPrintable(program)) << program << nothing << true;
        QTest::addRow("%s, empty home, no runtime folder", qPrintable(program)) << program << nothing << false;
        QTest::addRow("%s, the user's data folder", qPrintable(program)) << program << dataFolder << true;
        QTest::addRow("%s, the user's database folder", qPrintable(program)) << program << database << false;
    }
}

void tst_OtherUsersHome::refused()
{
    QFETCH(QString, program);
    QFETCH(QStringList, existing);
    QFETCH(bool, runtimeFolder);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    ::chmod(QFile::encodeName(base.path()).constData(), 0755);
    const QString home = base.filePath(QStringLiteral("home"));
    const QString runtime = base.filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(home));
    QVERIFY(QDir().mkpath(runtime));
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    for (const QString &folder : std::as_const(existing))
        QVERIFY(QDir().mkpath(home + QLatin1Char('/') + folder));
    QVERIFY(chownTree(home, m_user->pw_uid, m_user->pw_gid));
    QVERIFY(chownTree(runtime, m_user->pw_uid, m_user->pw_gid));
    const QStringList before = snapshot(base.path());

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        environment.remove(QString::fromLatin1(name));
    if (runtimeFolder)
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("KELVO_LAN_BROADCAST"), QStringLiteral("127.255.255.255"));
    QProcess process;
    process.setProcessEnvironment(environment);
    if (program == QLatin1String("kelvo")) {
        process.start(m_dir.filePath(QStringLiteral("bin/kelvo")), {});
    } else {
        process.start(QStringLiteral(KELVO_ENGINE_PROGRAM),
                      {QStringLiteral("--config"), m_dir.filePath(QStringLiteral("bin/kelvoserver.ini")),
                       QStringLiteral("--folder"), base.filePath(QStringLiteral("synced")), QStringLiteral("--user"),
                       QStringLiteral("someone")});
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
        QFAIL("the program ran on");
    }
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY(process.exitCode() != 0);
    const QString said = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(said.contains(QStringLiteral("belongs to nobody")) && said.contains(home), qPrintable(said));
    QCOMPARE(snapshot(base.path()), before);
}

QTEST_GUILESS_MAIN(tst_OtherUsersHome)
#include "tst_OtherUsersHome.moc"
