// The API server's cost against the size of the account and under load:
// file operation, tree of one folder and account information on an empty
// account and on one of 200,000 items; 200 clients connecting at once
// while the service is busy; the service's resident memory before, during
// and after two load runs. Prints a Markdown table.
// Usage: bench_api_server [ITEMS [REPETITIONS]]
#include "ApiTestClient.h"
#include "ServerDatabase.h"
#include "ServerProcess.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Number of clients in each crowd, both in the crowd that connects while the service is busy and
// in each of the two memory runs.
constexpr int kClients = 200;
// Files per generated folder: item i goes to folder i / 1000, so 200,000 items make 200 folders of
// 1000 files each.
constexpr int kFolderFiles = 1000;

// Median and 99th percentile of one series, in milliseconds.
struct Stats {
    double median = 0;
    double p99 = 0;
};

// The values are taken by copy, so sorting leaves the caller's series as it was; an empty series
// gives zeros. The median is the element at size / 2, the upper middle one for even sizes, and the
// 99th percentile the element at the floor of size × 0.99, held to the last index: for 150 values
// these are indexes 75 and 148.
Stats statsOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return {};
    return {values[values.size() / 2], values[std::min(values.size() - 1, size_t(double(values.size()) * 0.99))]};
}

// The process's current resident size in KiB from the VmRSS line of /proc/PID/status, or -1 when
// the file cannot be opened or has no such line.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// A distinct 40-digit hex SHA-1 per i, of the decimal text of i; no stored content stands behind
// it.
QByteArray fakeSha1(int i)
{
    return QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha1).toHex();
}

// The account and its items written straight into the service's database
// before it starts, in one transaction: listing needs no stored content.
Token prepareAccount(ServerDatabase &db, const QString &name, int items)
{
    // A quota of 2^50 bytes, so quota never stops the writes of the load runs.
    db.createAccount(name, name + QStringLiteral("@example.com"), "x", qint64(1) << 50);
    const qint64 account = db.findAccount(name)->id;
    // All rows of the account go in one transaction, closed by the commit after the last one.
    db.begin();
    const auto put = [&](const QString &path, bool folder, int i) {
        ServerDatabase::Item item;
        item.path = path;
        item.isFolder = folder;
        item.sha1 = folder ? QString() : QString::fromLatin1(fakeSha1(i));
        item.size = folder ? 0 : 1000 + i % 1000;
        // Each row takes the account's next revision, so revisions follow the order of insertion.
        item.revision = db.nextRevision(account);
        db.putItem(account, item);
    };
    for (int i = 0; i < items; ++i) {
        // A folder's row is written just before its first file: i = 1000 writes /d0001, then i =
        // 1234 writes /d0001/f234.txt, the folder number padded to four digits.
        if (i % kFolderFiles == 0)
            put(QStringLiteral("/d%1").arg(i / kFolderFiles, 4, 10, QLatin1Char('0')), true, i);
        put(QStringLiteral("/d%1/f%2.txt").arg(i / kFolderFiles, 4, 10, QLatin1Char('0')).arg(i % kFolderFiles), false, i);
    }
    // The folder whose tree is timed holds the same on both accounts.
    put(QStringLiteral("/same"), true, 0);
    // Twenty files under /same on either account, so the timed tree returns the same 20 items
    // whatever the account's size.
    for (int i = 0; i < 20; ++i)
        put(QStringLiteral("/same/s%1").arg(i), false, i);
    db.commit();
    QByteArray token;
    QByteArray secret;
    // The issued token and secret become the Token the clients log in with.
    db.issueToken(account, QStringLiteral("bench"), &token, &secret);
    Token result;
    result.set_token(token.toStdString());
    result.set_secret(secret.toStdString());
    return result;
}

// Latencies of each request kind per round, in milliseconds.
struct Timings {
    std::vector<double> operate, tree, info;
};

// One round: three requests sent one after another on the same connection, each timed alone from
// its call to its return.
void measure(ApiTestClient &client, int round, Timings *timings)
{
    QElapsedTimer timer;
    timer.start();
    // The round number makes the folder path new each round, so every operation creates a folder.
    client.operate(ApiTestClient::object("/bench/n" + QByteArray::number(round), true));
    timings->operate.push_back(double(timer.nsecsElapsed()) / 1e6);
    timer.restart();
    client.tree(0, "/same");
    timings->tree.push_back(double(timer.nsecsElapsed()) / 1e6);
    timer.restart();
    client.call<AccountInfoResponse>(Packet::ACCOUNT_INFO_REQUEST, AccountInfoRequest());
    timings->info.push_back(double(timer.nsecsElapsed()) / 1e6);
}

// Clients that connect at once, ping and read a tree; their connect times.
std::vector<double> crowd(const ServerProcess &server, const Token &token, int count)
{
    // Slots start at -1; a client that cannot connect leaves its -1, which main counts as not
    // connected.
    std::vector<double> connectMs(size_t(count), -1);
    std::vector<std::thread> threads;
    const QByteArray ca = server.caPem();
    for (int i = 0; i < count; ++i) {
        // Each thread writes only its own slot, so the vector needs no lock; the joins below end
        // every thread before the captured locals go out of scope.
        threads.emplace_back([&, i] {
            QElapsedTimer timer;
            // The timed connect includes making the client and its handshake against the service's
            // CA, but not the login or the tree read.
            timer.start();
            ApiTestClient client;
            if (!client.connectTo(server.apiPort(), ca))
                return;
            connectMs[size_t(i)] = double(timer.nsecsElapsed()) / 1e6;
            client.login(token);
            client.tree(0, "/same");
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return connectMs;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Defaults of 200,000 items and 300 rounds when the arguments are not given.
    const int items = argc > 1 ? atoi(argv[1]) : 200000;
    const int repetitions = argc > 2 ? atoi(argv[2]) : 300;

    ServerProcess server;
    // Every client of the run comes from 127.0.0.1.
    server.setConfig({QStringLiteral("max_connections_per_address=1000"), QStringLiteral("max_handshakes_per_address=1000"),
                      QStringLiteral("login_backoff_start_ms=0")});
    QDir().mkpath(server.dataFolder());
    Token empty;
    Token big;
    {
        QElapsedTimer filling;
        filling.start();
        ServerDatabase db;
        QString error;
        if (!db.open(QDir(server.dataFolder()).filePath(QStringLiteral("kelvo-server.db")), &error)) {
            fprintf(stderr, "cannot open the database: %s\n", qPrintable(error));
            return 1;
        }
        // The empty account still holds /same and its twenty files.
        empty = prepareAccount(db, QStringLiteral("emptyacc"), 0);
        big = prepareAccount(db, QStringLiteral("bigacct1"), items);
        fprintf(stderr, "filled %d items in %.1f s\n", items, double(filling.elapsed()) / 1000);
    }
    if (!server.start()) {
        fprintf(stderr, "the service did not start\n");
        return 1;
    }
    const qint64 pid = server.process().processId();
    const qint64 rssStart = residentKiB(pid);

    ApiTestClient onEmpty;
    ApiTestClient onBig;
    // Two long-lived connections, one per account; both logins must succeed before any timing.
    if (!onEmpty.connectTo(server.apiPort(), server.caPem()) || !onBig.connectTo(server.apiPort(), server.caPem())
        || onEmpty.login(empty) != AccountLoginResponse::SUCCESS || onBig.login(big) != AccountLoginResponse::SUCCESS) {
        fprintf(stderr, "no login\n");
        return 1;
    }
    Timings emptyTimes;
    Timings bigTimes;
    // Rounds alternate between the accounts so that both see the service in much the same state.
    for (int round = 0; round < repetitions; ++round) {
        measure(onEmpty, round, &emptyTimes);
        measure(onBig, round, &bigTimes);
    }

    // Pings of one account while a thousand-item operation of another runs.
    std::vector<double> pings;
    {
        // The SHA-1 of empty content, paired with size 0 for each new file.
        const QByteArray sha1 = QCryptographicHash::hash({}, QCryptographicHash::Sha1).toHex();
        FileOperationRequest request;
        for (int i = 0; i < 1000; ++i)
            *request.add_file_object() = ApiTestClient::object("/pinged/f" + QByteArray::number(i), false, sha1, 0);
        // Sent without waiting for its answer; the returned sequence number identifies that answer
        // later.
        const qint64 seq = onBig.send(Packet::FILE_OPERATE_REQUEST, request);
        PingRequest ping;
        ping.set_msg("");
        QElapsedTimer whole;
        whole.start();
        // Pinging stops after 2000 pings, after 60 s, or once the operation's answer has arrived,
        // checked with a short wait after each ping.
        while (pings.size() < 2000 && whole.elapsed() < 60000) {
            QElapsedTimer one;
            one.start();
            onEmpty.call<PingResponse>(Packet::PING_REQUEST, ping);
            pings.push_back(double(one.nsecsElapsed()) / 1e6);
            if (onBig.waitFor(Packet::FILE_OPERATE_RESPONSE, seq, 1))
                break;
        }
        fprintf(stderr, "1000-item operation took %lld ms\n", qlonglong(whole.elapsed()));
    }

    // Busy: a thousand-item operation after another on the big account
    // while the crowd connects.
    std::atomic<bool> stop {false};
    // A second connection to the big account sends up to 20 operations of 1000 new files each,
    // waiting up to 60 s for each answer.
    std::thread busy([&] {
        ApiTestClient worker;
        if (!worker.connectTo(server.apiPort(), server.caPem()) || worker.login(big) != AccountLoginResponse::SUCCESS)
            return;
        const QByteArray sha1 = QCryptographicHash::hash({}, QCryptographicHash::Sha1).toHex();
        // The stop flag is read only between batches, so the join below can wait for the batch in
        // flight.
        for (int batch = 0; batch < 20 && !stop; ++batch) {
            FileOperationRequest request;
            for (int i = 0; i < 1000; ++i)
                *request.add_file_object() = ApiTestClient::object(
                    "/busy/b" + QByteArray::number(batch) + "/f" + QByteArray::number(i), false, sha1, 0);
            const qint64 seq = worker.send(Packet::FILE_OPERATE_REQUEST, request);
            worker.waitFor(Packet::FILE_OPERATE_RESPONSE, seq, 60000);
        }
    });
    // A head start so that the first batch is under way when the crowd connects.
    QThread::msleep(200);
    std::vector<double> connects = crowd(server, big, kClients);
    stop = true;
    busy.join();
    // Failed connects are counted and then removed, so the connect statistics cover connected
    // clients only.
    const int refused = int(std::count(connects.begin(), connects.end(), -1.0));
    connects.erase(std::remove(connects.begin(), connects.end(), -1.0), connects.end());

    // Memory: two load runs of the crowd, sampled while they run.
    qint64 rssBefore = residentKiB(pid);
    std::vector<qint64> during;
    std::vector<qint64> after;
    for (int run = 0; run < 2; ++run) {
        std::atomic<bool> running {true};
        // Written only by the sampler thread and read after its join.
        qint64 peak = 0;
        std::thread sampler([&] {
            while (running) {
                // A -1 from a failed read never lowers the peak, since the larger value is kept.
                peak = std::max(peak, residentKiB(pid));
                QThread::msleep(20);
            }
        });
        crowd(server, big, kClients);
        running = false;
        sampler.join();
        during.push_back(peak);
        // After three quiet seconds the resident size is sampled again, to show how much of the
        // run's memory stays.
        QThread::msleep(3000);
        after.push_back(residentKiB(pid));
    }
    server.stop();
    // The log is read after the service stops and searched for the two phrases by plain substring
    // count.
    const QByteArray logged = server.log();
    fprintf(stderr, "service log: %lld refusals, %lld handshakes given up\n", qlonglong(logged.count("refusing")),
            qlonglong(logged.count("TLS connection from")));

    // One table row: median and p99 for each account, then the big account's median over the empty
    // one's, or 0 when the empty median is 0.
    const auto row = [](const char *what, const std::vector<double> &a, const std::vector<double> &b) {
        const Stats e = statsOf(a);
        const Stats g = statsOf(b);
        printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f |\n", what, e.median, e.p99, g.median, g.p99,
               e.median > 0 ? g.median / e.median : 0);
    };
    printf("| request | empty median ms | empty p99 ms | %d items median ms | %d items p99 ms | ratio of medians |\n",
           items, items);
    printf("|---|---|---|---|---|---|\n");
    row("file operation (new folder)", emptyTimes.operate, bigTimes.operate);
    row("tree of one folder (20 items)", emptyTimes.tree, bigTimes.tree);
    row("account information", emptyTimes.info, bigTimes.info);
    const Stats p = statsOf(pings);
    printf("\n%zu pings of another account during one 1000-item file operation: median %.2f ms, p99 %.2f ms, worst %.2f ms\n",
           pings.size(), p.median, p.p99, pings.empty() ? 0.0 : *std::max_element(pings.begin(), pings.end()));
    const Stats c = statsOf(connects);
    printf("\n%d clients connecting at once while 1000-item operations run: connect median %.0f ms, p99 %.0f ms, "
           "not connected %d\n", kClients, c.median, c.p99, refused);
    // Both runs have pushed their samples, so indexes 0 and 1 exist.
    printf("\nresident memory (MiB): at start %.1f, before the load runs %.1f, during run 1 %.1f, after run 1 %.1f, "
           "during run 2 %.1f, after run 2 %.1f\n", double(rssStart) / 1024, double(rssBefore) / 1024,
           double(during[0]) / 1024, double(after[0]) / 1024, double(during[1]) / 1024, double(after[1]) / 1024);
    return 0;
}
