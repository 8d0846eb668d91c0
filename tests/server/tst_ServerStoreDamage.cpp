#include <QCryptographicHash>
#include <QDirIterator>
#include <QtTest>

#include <set>

#include "ApiTestClient.h"
#include "DataPortClient.h"
#include "ServerProcess.h"

// A content store that lost contents behind the service's back: the
// service says so at start, lists exactly the files concerned, refuses
// their downloads, never makes a new store over the damaged one, and
// leaves the tree as it was, so no computer deletes or replaces its copy.
class tst_ServerStoreDamage : public QObject
{
    Q_OBJECT

private slots:
    void damageIsToldAndListed_data();
    void damageIsToldAndListed();
    void damagedDatabaseIsNotServed();
};

namespace {

constexpr int kSmallFiles = 40;
const QByteArray kUser = "mender";

struct StoredFile {
    QByteArray path;
    QByteArray content;
    QByteArray sha1;
};

QByteArray bytes(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

QByteArray treeText(const FileTreeResponse &tree)
{
    QByteArray text = "last " + QByteArray::number(tree.last_revision()) + '\n';
    for (const FileObject &object : tree.tree_items()) {
        text += bytes(object.pathname()) + '/' + bytes(object.filename()) + ' ' + bytes(object.sha1_checksum()) + ' '
                + QByteArray::number(object.size()) + " r" + QByteArray::number(object.revision())
                + (object.is_deleted() ? " deleted" : "") + '\n';
    }
    return text;
}

QString storeFile(const ServerProcess &server, const QString &name)
{
    return QDir(server.dataFolder()).filePath(QStringLiteral("store/") + name);
}

// The small contents' database with its journal files, as a copy or a removal would take them.
void removeJournal(const ServerProcess &server)
{
    QFile::remove(storeFile(server, QStringLiteral("small.db-wal")));
    QFile::remove(storeFile(server, QStringLiteral("small.db-shm")));
}

QString largeContentFile(const ServerProcess &server, const QByteArray &sha1)
{
    QDirIterator it(storeFile(server, QStringLiteral("contents")), {QString::fromLatin1(sha1)}, QDir::Files,
                    QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

} // namespace

void tst_ServerStoreDamage::damageIsToldAndListed_data()
{
    QTest::addColumn<QByteArray>("damage");
    QTest::addColumn<QByteArray>("told");

    QTest::newRow("sound") << QByteArray("none") << QByteArray();
    QTest::newRow("small.db removed") << QByteArray("remove") << QByteArray("small.db is missing");
    QTest::newRow("small.db emptied") << QByteArray("empty") << QByteArray("small.db holds no contents table");
    QTest::newRow("small.db torn") << QByteArray("tear") << QByteArray("small.db fails SQLite's integrity check");
    QTest::newRow("large content removed") << QByteArray("large") << QByteArray();
}

void tst_ServerStoreDamage::damageIsToldAndListed()
{
    QFETCH(QByteArray, damage);
    QFETCH(QByteArray, told);

    ServerProcess server;
    QVERIFY(server.start());
    ApiTestClient client;
    QVERIFY(client.connectTo(server.apiPort(), server.caPem()));
    const std::optional<Token> token = client.signUp(kUser);
    QVERIFY(token);
    // Small contents of a few hundred bytes, several to a page of the
    // database, and one content too large for it.
    QList<StoredFile> files;
    for (int i = 0; i < kSmallFiles; ++i) {
        const QByteArray content = ("content " + QByteArray::number(i) + ' ').leftJustified(600, char('a' + i % 26));
        files.append({"/small/f" + QByteArray::number(i) + ".txt", content, {}});
    }
    files.append({"/large.bin", QByteArray(200 * 1024, 'L'), {}});
    for (StoredFile &file : files) {
        file.sha1 = server.storeContent(kUser, file.content);
        QVERIFY(!file.sha1.isEmpty());
        QCOMPARE(client.operate(ApiTestClient::object(file.path, false, file.sha1, file.content.size())).error(),
                 FileOperationResult::SUCCESS);
    }
    const QByteArray treeBefore = treeText(client.tree(0));
    QVERIFY(server.stop());

    const QString small = storeFile(server, QStringLiteral("small.db"));
    QVERIFY(QFileInfo(small).size() > 8 * 4096);
    if (damage == "remove") {
        QVERIFY(QFile::remove(small));
        removeJournal(server);
    } else if (damage == "empty") {
        QVERIFY(QFile::resize(small, 0));
        removeJournal(server);
    } else if (damage == "tear") {
        // One page, as a write cut short by a power loss leaves it.
        QFile file(small);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(file.size() / 2 / 4096 * 4096));
        QCOMPARE(file.write(QByteArray(4096, '\x5a')), qint64(4096));
    } else if (damage == "large") {
        QVERIFY(QFile::remove(largeContentFile(server, files.last().sha1)));
    }
    const QByteArray smallAsLeft = QFileInfo::exists(small) ? fileBytes(small) : QByteArray();

    QVERIFY(server.start());
    ApiTestClient again;
    QVERIFY(again.connectTo(server.apiPort(), server.caPem()));
    QCOMPARE(again.login(*token), AccountLoginResponse::SUCCESS);

    // What the data port refuses is what was lost; the rest is served whole.
    std::set<QByteArray> refused;
    for (const StoredFile &file : std::as_const(files)) {
        const DataPortClient::Download got =
            DataPortClient::download(server.dataPort(), bytes(token->token()), bytes(token->secret()), 0, file.sha1);
        QVERIFY(got.answered);
        if (got.status == 0)
            QVERIFY2(got.content == file.content, file.path.constData());
        else
            refused.insert(file.path + '\t' + kUser + '\t' + QByteArray::number(file.content.size()) + '\t' + file.sha1);
    }
    if (damage == "remove" || damage == "empty")
        QCOMPARE(int(refused.size()), kSmallFiles);
    else if (damage == "tear")
        QVERIFY(!refused.empty() && int(refused.size()) < kSmallFiles);
    else if (damage == "large")
        QCOMPARE(int(refused.size()), 1);
    else
        QVERIFY(refused.empty());

    // The operator's list is exactly those files.
    QByteArray output;
    QCOMPARE(server.command({QStringLiteral("lost-contents")}, &output), 0);
    std::set<QByteArray> listed;
    for (const QByteArray &line : output.split('\n')) {
        if (line.contains('\t'))
            listed.insert(line);
    }
    QVERIFY2(listed == refused, output.constData());

    // Said once at start, in one line: the problem, the count, the command.
    const QByteArray log = server.log();
    const QList<QByteArray> lines = log.split('\n');
    const auto toldLines = std::count_if(lines.cbegin(), lines.cend(),
                                         [](const QByteArray &line) { return line.contains("the content store"); });
    if (damage == "none") {
        QCOMPARE(toldLines, 0);
    } else {
        QCOMPARE(toldLines, 1);
        const QByteArray line = *std::find_if(lines.cbegin(), lines.cend(),
                                              [](const QByteArray &l) { return l.contains("the content store"); });
        QVERIFY2(line.contains(told), line.constData());
        QVERIFY2(line.contains(QByteArray::number(int(refused.size())) + (refused.size() == 1 ? " file of 1 account lost its content"
                                                                                              : " files of 1 account lost their content")),
                 line.constData());
        QVERIFY2(line.contains("kelvo-server --data " + server.dataFolder().toUtf8() + " lost-contents"), line.constData());
    }

    // The tree is as it was: nothing tells a computer to delete or replace its copy.
    QCOMPARE(treeText(again.tree(0)), treeBefore);
    // The damaged database is left as found, never made anew over it.
    QCOMPARE(QFileInfo::exists(small), damage != "remove");
    if (damage == "empty" || damage == "tear")
        QVERIFY(fileBytes(small) == smallAsLeft);

    // And the service goes on storing new small contents.
    const QByteArray fresh = "written after the damage was found";
    const QByteArray freshSha1 = DataPortClient::sha1Of(fresh);
    const DataPortClient::Upload up =
        DataPortClient::upload(server.dataPort(), bytes(token->token()), bytes(token->secret()), fresh, freshSha1, 0);
    QVERIFY(up.finished);
    QCOMPARE(up.final, quint8(1)); // stored
    QCOMPARE(again.operate(ApiTestClient::object("/fresh.txt", false, freshSha1, fresh.size())).error(),
             FileOperationResult::SUCCESS);
    QVERIFY(server.stop());
    QVERIFY(server.start());
    const DataPortClient::Download back =
        DataPortClient::download(server.dataPort(), bytes(token->token()), bytes(token->secret()), 0, freshSha1);
    QCOMPARE(back.status, quint8(0));
    QVERIFY(back.content == fresh);
    if (damage == "empty" || damage == "tear")
        QVERIFY(fileBytes(small) == smallAsLeft);
    QVERIFY(server.stop());
}

// A torn service database is not served: a wrong tree could lead a
// computer to delete its own good copies.
void tst_ServerStoreDamage::damagedDatabaseIsNotServed()
{
    ServerProcess server;
    QVERIFY(server.start());
    {
        ApiTestClient client;
        QVERIFY(client.connectTo(server.apiPort(), server.caPem()));
        QVERIFY(client.signUp(kUser));
        for (int i = 0; i < 200; ++i) {
            const QByteArray path = "/folder-with-a-long-name-" + QByteArray::number(i);
            QCOMPARE(client.operate(ApiTestClient::object(path, true)).error(), FileOperationResult::SUCCESS);
        }
    }
    QVERIFY(server.stop());
    QFile file(QDir(server.dataFolder()).filePath(QStringLiteral("kelvo-server.db")));
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.size() > 8 * 4096);
    QVERIFY(file.seek(file.size() / 2 / 4096 * 4096));
    QCOMPARE(file.write(QByteArray(4096, '\x5a')), qint64(4096));
    file.close();

    QVERIFY(!server.start());
    QTRY_VERIFY(server.process().state() == QProcess::NotRunning);
    QCOMPARE(server.process().exitCode(), 1);
    QVERIFY2(server.log().contains("kelvo-server.db is damaged"), server.log().constData());
}

QTEST_GUILESS_MAIN(tst_ServerStoreDamage)
#include "tst_ServerStoreDamage.moc"
