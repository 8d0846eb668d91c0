// Whose folder a program would keep its state in: its own, one it would be
// made in, a folder everyone may make entries in, or another user's.
#include "FolderOwnership.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

class tst_FolderOwnership : public QObject
{
    Q_OBJECT

private slots:
    void whoseFolder_data();
    void whoseFolder();
};

void tst_FolderOwnership::whoseFolder_data()
{
    // The folder asked about, relative to a fresh folder of the test's; the
    // folder made for the row ("" for none), its owner and mode; whether it is refused.
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("made");
    QTest::addColumn<bool>("othersOwn");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("refused");
    QTest::newRow("own folder") << "own" << "own" << false << 0700 << false;
    QTest::newRow("to be made in an own folder") << "own/kelvo/KELVO" << "own" << false << 0700 << false;
    QTest::newRow("another user's folder") << "theirs" << "theirs" << true << 0700 << true;
    QTest::newRow("to be made in another user's folder") << "theirs/.local/share/kelvo" << "theirs" << true << 0755 << true;
    QTest::newRow("to be made where everyone makes their own") << "shared/data/kelvo" << "shared" << true << 01777 << false;
    QTest::newRow("to be made where everyone may write, not sticky") << "open/data/kelvo" << "open" << true << 0777 << true;
    QTest::newRow("reached through a link to another user's folder") << "link/kelvo" << "theirs" << true << 0755 << true;
}

void tst_FolderOwnership::whoseFolder()
{
    QFETCH(QString, asked);
    QFETCH(QString, made);
    QFETCH(bool, othersOwn);
    QFETCH(int, mode);
    QFETCH(bool, refused);
    const passwd *other = ::getpwnam("nobody");
    if (othersOwn && (::geteuid() != 0 || !other))
        QSKIP("only root can give a folder to another user");
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString folder = base.filePath(made);
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(mode)), 0);
    if (othersOwn)
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), other->pw_uid, other->pw_gid), 0);
    QVERIFY(QFile::link(folder, base.filePath(QStringLiteral("link"))));

    const QString problem = FolderOwnership::problem({base.filePath(asked)});
    QCOMPARE(!problem.isEmpty(), refused);
    if (refused)
        QVERIFY2(problem.startsWith(base.path()) && problem.contains(QStringLiteral("belongs to nobody")), qPrintable(problem));
}

QTEST_GUILESS_MAIN(tst_FolderOwnership)
#include "tst_FolderOwnership.moc"
