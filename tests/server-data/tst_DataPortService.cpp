#include <QDirIterator>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "ApiTestClient.h"
#include "DataPortClient.h"
#include "ServerProcess.h"

// The data port of the real kelvo-server process, with accounts and tokens
// from its API server over TLS: what a desktop client meets.
class tst_DataPortService : public QObject
{
    Q_OBJECT

private slots:
    void uploadListThenDownload();
    void emptyContentIsServedWithoutUpload();
    void uploadSurvivesKill();
    void hundredConcurrentClients();
    void quotaCountsWhatIsStored();
    void unnamedContentIsRemovedAfterGrace();
    void retryBehindTheStoringAttemptIsToldItIsStored();

private:
    static QByteArray contentOf(qint64 size, char seed);
    static QByteArray bytes(const std::string &text) { return QByteArray::fromStdString(text); }
    static qint64 largestPartial(const QString &folder);
    static QByteArray answerOf(QTcpSocket &socket);
};

namespace {
constexpr int kClients = 100;
// Contents of this size and more are files of their own in the store, with
// partial files while they arrive.
constexpr int kFileSized = 70000;
} // namespace

QByteArray tst_DataPortService::contentOf(qint64 size, char seed)
{
    QByteArray content(int(size), Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 131 + seed * 7) ^ (i >> 9));
    return content;
}

qint64 tst_DataPortService::largestPartial(const QString &folder)
{
    qint64 largest = -1;
    QDirIterator it(folder, {QStringLiteral("*.part")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        largest = qMax(largest, QFileInfo(it.next()).size());
    return largest;
}

QByteArray tst_DataPortService::answerOf(QTcpSocket &socket)
{
    constexpr qint64 kAnswerSize = 25;
    QByteArray answer;
    while (answer.size() < kAnswerSize && (socket.bytesAvailable() > 0 || socket.waitForReadyRead(DataPortClient::kWaitMs)))
        answer += socket.read(kAnswerSize - answer.size());
    return answer;
}

void tst_DataPortService::uploadListThenDownload()
{
    ServerProcess server;
    QVERIFY(server.start());
    QVERIFY(server.dataPort() != 0);
    ApiTestClient api;
    QVERIFY(api.connectTo(server.apiPort(), server.caPem()));
    const std::optional<Token> token = api.signUp("uploader");
    QVERIFY(token);
    const QByteArray content = contentOf(8 * 1024 * 1024, 'a');
    const QByteArray sha1 = DataPortClient::sha1Of(content);

    const DataPortClient::Upload sent = DataPortClient::upload(server.dataPort(), bytes(token->token()),
                                                               bytes(token->secret()), content, sha1, 0);
    QCOMPARE(sent.first, quint8(0));
    QCOMPARE(sent.final, quint8(1));

    // Stored content is readable only once an item carries it.
    DataPortClient::Download got =
        DataPortClient::download(server.dataPort(), bytes(token->token()), bytes(token->secret()), 0, sha1);
    QCOMPARE(got.status, quint8(2));
    const FileOperationResult added = api.operate(ApiTestClient::object("/docs.bin", false, sha1, content.size()));
    QCOMPARE(added.error(), FileOperationResult::SUCCESS);

    got = DataPortClient::download(server.dataPort(), bytes(token->token()), bytes(token->secret()), 1000, sha1);
    QCOMPARE(got.status, quint8(0));
    QVERIFY(got.content == content.mid(1000));

    // A client that leaves mid-stream (end of stream, then a reset) costs
    // the service nothing but that transfer.
    for (int round = 0; round < 3; ++round) {
        QTcpSocket socket;
        socket.setReadBufferSize(16 * 1024);
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.dataPort());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(DataPortClient::downloadRequest(bytes(token->token()), bytes(token->secret()), 0, sha1));
        QTRY_VERIFY(socket.bytesAvailable() >= 9);
        ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
        QTest::qWait(50);
        socket.abort();
    }
    got = DataPortClient::download(server.dataPort(), bytes(token->token()), bytes(token->secret()), 0, sha1);
    QVERIFY(got.content == content);
    QCOMPARE(server.process().state(), QProcess::Running);

    // A second account knows neither the content nor the first one's token.
    ApiTestClient other;
    QVERIFY(other.connectTo(server.apiPort(), server.caPem()));
    const std::optional<Token> otherToken = other.signUp("bystander");
    QVERIFY(otherToken);
    got = DataPortClient::download(server.dataPort(), bytes(otherToken->token()), bytes(otherToken->secret()), 0, sha1);
    QCOMPARE(got.status, quint8(2));
    got = DataPortClient::download(server.dataPort(), bytes(token->token()), bytes(otherToken->secret()), 0, sha1);
    QCOMPARE(got.status, quint8(2));
}

// A file operation takes the empty content without an upload, so the
// other computers must get it from the data port all the same.
void tst_DataPortService::emptyContentIsServedWithoutUpload()
{
    ServerProcess server;
    QVERIFY(server.start());
    ApiTestClient api;
    QVERIFY(api.connectTo(server.apiPort(), server.caPem()));
    const std::optional<Token> token = api.signUp("emptyman");
    QVERIFY(token);
    const QByteArray empty = DataPortClient::sha1Of(QByteArray());
    QCOMPARE(api.operate(ApiTestClient::object("/empty.txt", false, empty, 0)).error(), FileOperationResult::SUCCESS);
    for (const qint64 offset : {qint64(0), qint64(5)}) {
        const DataPortClient::Download got =
            DataPortClient::download(server.dataPort(), bytes(token->token()), bytes(token->secret()), offset, empty);
        QCOMPARE(got.status, quint8(0));
        QCOMPARE(got.length, qint64(1));
        QVERIFY(got.content.isEmpty());
    }
    // Without a valid token it stays refused like any other content.
    const DataPortClient::Download stranger =
        DataPortClient::download(server.dataPort(), bytes(token->token()), QByteArray(32, '0'), 0, empty);
    QCOMPARE(stranger.status, quint8(2));
}

void tst_DataPortService::uploadSurvivesKill()
{
    ServerProcess server;
    QVERIFY(server.start());
    std::optional<Token> token;
    {
        ApiTestClient api;
        QVERIFY(api.connectTo(server.apiPort(), server.caPem()));
        token = api.signUp("survivor");
        QVERIFY(token);
    }
    const QByteArray content = contentOf(6 * 1024 * 1024 + 5, 'k');
    const QByteArray sha1 = DataPortClient::sha1Of(content);
    const qint64 cut = 3 * 1024 * 1024 + 77;

    // The service dies while the transfer is open, after the first bytes
    // reached its disk.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.dataPort());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(DataPortClient::uploadRequest(bytes(token->token()), bytes(token->secret()), sha1, content.size(), 0));
    QTRY_VERIFY(socket.bytesAvailable() >= 25);
    const QByteArray first = socket.read(25);
    QCOMPARE(quint8(first.at(8)), quint8(0));
    QCOMPARE(qFromBigEndian<qint64>(first.constData() + 9), qint64(0));
    const qint64 taskId = qFromBigEndian<qint64>(first.constData() + 17);
    socket.write(content.left(int(cut)));
    QTRY_COMPARE_WITH_TIMEOUT(largestPartial(server.dataFolder()), cut, 10000);
    server.kill();
    QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);

    QVERIFY(server.start());
    const DataPortClient::Upload resumed = DataPortClient::upload(server.dataPort(), bytes(token->token()),
                                                                  bytes(token->secret()), content, sha1, taskId);
    QCOMPARE(resumed.first, quint8(0));
    QCOMPARE(resumed.taskId, taskId);
    QCOMPARE(resumed.offset, cut);
    QCOMPARE(cut + resumed.sent, qint64(content.size()));
    QCOMPARE(resumed.final, quint8(1));
    {
        ApiTestClient api;
        QVERIFY(api.connectTo(server.apiPort(), server.caPem()));
        QCOMPARE(api.login(*token), AccountLoginResponse::SUCCESS);
        QCOMPARE(api.operate(ApiTestClient::object("/big.bin", false, sha1, content.size())).error(),
                 FileOperationResult::SUCCESS);
    }

    // Killed once more after it was stored: the content is intact.
    server.kill();
    QVERIFY(server.start());
    const DataPortClient::Download got =
        DataPortClient::download(server.dataPort(), bytes(token->token()), bytes(token->secret()), 0, sha1);
    QCOMPARE(got.status, quint8(0));
    QVERIFY(got.content == content);
    QCOMPARE(largestPartial(server.dataFolder()), qint64(-1));
}

void tst_DataPortService::hundredConcurrentClients()
{
    ServerProcess server;
    // Every client comes from 127.0.0.1 here, which the per-address caps would otherwise see as one greedy peer.
    server.setConfig({QStringLiteral("max_connections_per_address=200"), QStringLiteral("max_handshakes_per_address=200"),
                      QStringLiteral("data_max_connections_per_address=256")});
    QVERIFY(server.start());
    const QByteArray ca = server.caPem();
    const quint16 apiPort = server.apiPort();
    const quint16 dataPort = server.dataPort();

    std::atomic<int> correct {0};
    std::vector<QByteArray> failures(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            const auto fail = [&](const char *why) { failures[size_t(i)] = why; };
            ApiTestClient api;
            if (!api.connectTo(apiPort, ca))
                return fail("no API connection");
            const std::optional<Token> token = api.signUp("crowd" + QByteArray::number(i));
            if (!token)
                return fail("no account");
            const QByteArray content = contentOf(1000 + i * 37, char(i));
            const QByteArray sha1 = DataPortClient::sha1Of(content);
            const DataPortClient::Upload sent = DataPortClient::upload(
                dataPort, bytes(token->token()), bytes(token->secret()), content, sha1, 0);
            if (sent.final != 1)
                return fail("upload not stored");
            const QByteArray path = "/file" + QByteArray::number(i) + ".txt";
            if (api.operate(ApiTestClient::object(path, false, sha1, content.size())).error()
                != FileOperationResult::SUCCESS)
                return fail("item not added");
            const FileTreeResponse tree = api.tree(0);
            bool listed = false;
            for (const FileObject &item : tree.tree_items())
                listed = listed || (bytes(item.sha1_checksum()) == sha1 && item.size() == content.size());
            if (!listed)
                return fail("item not in the tree");
            const DataPortClient::Download got =
                DataPortClient::download(dataPort, bytes(token->token()), bytes(token->secret()), 0, sha1);
            if (got.status != 0 || got.content != content)
                return fail("download differs");
            ++correct;
        });
    }
    for (std::thread &client : clients)
        client.join();
    for (int i = 0; i < kClients; ++i) {
        if (!failures[size_t(i)].isEmpty())
            qWarning("client %d: %s", i, failures[size_t(i)].constData());
    }
    QCOMPARE(correct.load(), kClients);
    // Transfers leave no database descriptors behind: what stays open is
    // the service's own connections, not one per transfer that came and went.
    const auto databaseDescriptors = [&] {
        int count = 0;
        const QString fds = QStringLiteral("/proc/%1/fd").arg(server.process().processId());
        for (const QString &fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            if (QFile::symLinkTarget(fds + QLatin1Char('/') + fd).contains(QLatin1String("kelvo-server.db")))
                ++count;
        }
        return count;
    };
    qInfo("database descriptors after %d clients: %d", kClients, databaseDescriptors());
    // Three files per connection: the owner's, the API workers' and the data port's four question threads.
    QTRY_VERIFY_WITH_TIMEOUT(databaseDescriptors() <= 3 * (1 + 16 + 4), 5000);
    QVERIFY(server.stop());
}

// The quota protects the disk: contents uploaded but not yet named by a
// file and partial uploads count, at the first answer, before any byte.
void tst_DataPortService::quotaCountsWhatIsStored()
{
    ServerProcess server;
    QVERIFY(server.start());
    ApiTestClient api;
    QVERIFY(api.connectTo(server.apiPort(), server.caPem()));
    const std::optional<Token> token = api.signUp("quotaman");
    QVERIFY(token);
    QCOMPARE(server.command({QStringLiteral("set-quota"), QStringLiteral("quotaman"), QString::number(10 * kFileSized)}), 0);
    const QByteArray t = bytes(token->token());
    const QByteArray s = bytes(token->secret());
    const auto first = [&](const QByteArray &content) {
        return DataPortClient::upload(server.dataPort(), t, s, content, DataPortClient::sha1Of(content), 0,
                                      DataPortClient::Ending::DisconnectAfter, 0).first;
    };

    const QByteArray unlisted = contentOf(600 * kFileSized / 100, 'u');
    QCOMPARE(DataPortClient::upload(server.dataPort(), t, s, unlisted, DataPortClient::sha1Of(unlisted), 0).final, quint8(1));
    QCOMPARE(first(contentOf(401 * kFileSized / 100, 'v')), quint8(2));
    const QByteArray partial = contentOf(300 * kFileSized / 100, 'p');
    const DataPortClient::Upload cut = DataPortClient::upload(server.dataPort(), t, s, partial, DataPortClient::sha1Of(partial),
                                                              0, DataPortClient::Ending::DisconnectAfter, kFileSized);
    QCOMPARE(cut.first, quint8(0));
    // 6 stored and 3 promised to the partial leave 1 (in tenths of the quota).
    QCOMPARE(first(contentOf(101 * kFileSized / 100, 'w')), quint8(2));
    QCOMPARE(first(contentOf(100 * kFileSized / 100, 'x')), quint8(0));
    // The partial's own resume is not counted twice.
    const DataPortClient::Upload resumed = DataPortClient::upload(server.dataPort(), t, s, partial,
                                                                  DataPortClient::sha1Of(partial), cut.taskId);
    QCOMPARE(resumed.first, quint8(0));
    QCOMPARE(resumed.offset, qint64(kFileSized));
    QCOMPARE(resumed.final, quint8(1));
    // Naming a stored content as a file moves it from unnamed to used, nothing more.
    QCOMPARE(api.operate(ApiTestClient::object("/u.bin", false, DataPortClient::sha1Of(unlisted), unlisted.size())).error(),
             FileOperationResult::SUCCESS);
    QCOMPARE(first(contentOf(101 * kFileSized / 100, 'y')), quint8(2));
    const std::optional<AccountInfoResponse> info = api.call<AccountInfoResponse>(Packet::ACCOUNT_INFO_REQUEST, AccountInfoRequest());
    QVERIFY(info);
    QCOMPARE(info->bytes_used(), unlisted.size());
    QVERIFY(server.stop());
}

void tst_DataPortService::unnamedContentIsRemovedAfterGrace()
{
    ServerProcess server;
    // Long enough for each upload to be named before the sweep may take it, even on a loaded machine.
    server.setConfig({QStringLiteral("data_unlisted_grace_seconds=3"), QStringLiteral("data_cleanup_interval_ms=200")});
    QVERIFY(server.start());
    ApiTestClient api;
    QVERIFY(api.connectTo(server.apiPort(), server.caPem()));
    const std::optional<Token> token = api.signUp("sweeper");
    QVERIFY(token);
    const QByteArray t = bytes(token->token());
    const QByteArray s = bytes(token->secret());
    const auto upload = [&](const QByteArray &content) {
        return DataPortClient::upload(server.dataPort(), t, s, content, DataPortClient::sha1Of(content), 0).final == 1;
    };
    const auto stored = [&](const QByteArray &content) {
        QDirIterator it(QDir(server.dataFolder()).filePath(QStringLiteral("store/contents")),
                        {QString::fromLatin1(DataPortClient::sha1Of(content))}, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext();
    };
    const QByteArray kept = contentOf(kFileSized + 700, 'k');
    const QByteArray twice = contentOf(kFileSized + 800, 't');
    const QByteArray removed = contentOf(kFileSized + 900, 'r');
    const QByteArray never = contentOf(kFileSized + 500, 'n');
    // Small contents are not files of their own; the first answer to a new
    // upload of one tells whether the store still holds it.
    const QByteArray smallKept = contentOf(600, 'K');
    const QByteArray smallNever = contentOf(400, 'N');
    const auto firstAnswer = [&](const QByteArray &content) {
        return DataPortClient::upload(server.dataPort(), t, s, content, DataPortClient::sha1Of(content), 0,
                                      DataPortClient::Ending::DisconnectAfter, 0).first;
    };
    QVERIFY(upload(smallKept));
    QCOMPARE(api.operate(ApiTestClient::object("/small", false, DataPortClient::sha1Of(smallKept), 600)).error(),
             FileOperationResult::SUCCESS);
    QVERIFY(upload(smallNever));
    QVERIFY(upload(kept));
    QCOMPARE(api.operate(ApiTestClient::object("/kept", false, DataPortClient::sha1Of(kept), kFileSized + 700)).error(), FileOperationResult::SUCCESS);
    QVERIFY(upload(twice));
    QCOMPARE(api.operate(ApiTestClient::object("/a", false, DataPortClient::sha1Of(twice), kFileSized + 800)).error(), FileOperationResult::SUCCESS);
    QCOMPARE(api.operate(ApiTestClient::object("/b", false, DataPortClient::sha1Of(twice), kFileSized + 800)).error(), FileOperationResult::SUCCESS);
    QVERIFY(upload(removed));
    QCOMPARE(api.operate(ApiTestClient::object("/gone", false, DataPortClient::sha1Of(removed), kFileSized + 900)).error(), FileOperationResult::SUCCESS);
    QVERIFY(upload(never));
    // The last file of a content goes; another file of a second one stays.
    QCOMPARE(api.operate(ApiTestClient::object("/gone", false, {}, 0, true)).error(), FileOperationResult::SUCCESS);
    QCOMPARE(api.operate(ApiTestClient::object("/a", false, {}, 0, true)).error(), FileOperationResult::SUCCESS);
    QTRY_VERIFY_WITH_TIMEOUT(!stored(removed) && !stored(never), 20000);
    QVERIFY(stored(kept));
    QVERIFY(stored(twice));
    QTRY_COMPARE_WITH_TIMEOUT(firstAnswer(smallNever), quint8(0), 20000);
    QCOMPARE(firstAnswer(smallKept), quint8(1));
    const DataPortClient::Download got = DataPortClient::download(server.dataPort(), t, s, 0, DataPortClient::sha1Of(twice));
    QVERIFY(got.content == twice);
    // A removed content is simply uploaded again when a file wants it.
    QCOMPARE(api.operate(ApiTestClient::object("/gone", false, DataPortClient::sha1Of(removed), kFileSized + 900)).error(),
             FileOperationResult::NEED_UPLOAD);
    QVERIFY(upload(removed));
    QCOMPARE(api.operate(ApiTestClient::object("/gone", false, DataPortClient::sha1Of(removed), kFileSized + 900)).error(),
             FileOperationResult::SUCCESS);
    QTest::qWait(3500);
    QVERIFY(stored(removed));
    QVERIFY(server.stop());
}

// A client that lost its connection right after the content retries at
// once, naming the same task, while the service may still be storing it.
void tst_DataPortService::retryBehindTheStoringAttemptIsToldItIsStored()
{
    ServerProcess server;
    QVERIFY(server.start());
    ApiTestClient api;
    QVERIFY(api.connectTo(server.apiPort(), server.caPem()));
    const std::optional<Token> token = api.signUp("retrier");
    QVERIFY(token);
    const QByteArray content = contentOf(200000, 'r');
    const QByteArray sha1 = DataPortClient::sha1Of(content);
    const QByteArray tokenText = bytes(token->token());
    const QByteArray secret = bytes(token->secret());
    const auto flush = [](QTcpSocket &socket) {
        while (socket.bytesToWrite() > 0)
            if (!socket.waitForBytesWritten(DataPortClient::kWaitMs))
                return false;
        return true;
    };

    QTcpSocket first;
    first.connectToHost(QStringLiteral("127.0.0.1"), server.dataPort());
    QVERIFY(first.waitForConnected(DataPortClient::kWaitMs));
    first.write(DataPortClient::uploadRequest(tokenText, secret, sha1, content.size(), 0));
    const QByteArray go = answerOf(first);
    QCOMPARE(go.size(), 25);
    QCOMPARE(int(quint8(go.at(8))), 0);
    const qint64 taskId = qFromBigEndian<qint64>(go.constData() + 17);
    // All but the last byte, so the first attempt still holds its task.
    first.write(content.left(content.size() - 1));
    QVERIFY(flush(first));

    QTcpSocket retry;
    retry.connectToHost(QStringLiteral("127.0.0.1"), server.dataPort());
    QVERIFY(retry.waitForConnected(DataPortClient::kWaitMs));
    retry.write(DataPortClient::uploadRequest(tokenText, secret, sha1, content.size(), taskId));
    QVERIFY(flush(retry));
    // Time for the retry to reach the service and wait for the task.
    QTest::qWait(500);
    first.write(content.right(1));
    QVERIFY(flush(first));
    const QByteArray stored = answerOf(first);
    QCOMPARE(stored.size(), 25);
    QCOMPARE(int(quint8(stored.at(8))), 1);

    const QByteArray retried = answerOf(retry);
    QCOMPARE(retried.size(), 25);
    QCOMPARE(int(quint8(retried.at(8))), 1); // already stored: send nothing
    QCOMPARE(largestPartial(server.dataFolder()), qint64(-1));
}

QTEST_GUILESS_MAIN(tst_DataPortService)
#include "tst_DataPortService.moc"
