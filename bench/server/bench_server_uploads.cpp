// What one uploaded file costs the service: for each of FILES small files
// (1-4 KiB) an upload on the data port, then the file operation that names
// it, one after the other as a desktop client sends them, against the real
// kelvo-server on loopback. Prints uploads per second and the time of each
// step; with --strace it also counts the service's syncs per file
// (strace -c -f attached to the service for the run).
// Usage: bench_server_uploads [FILES] [--strace]
#include "ApiTestClient.h"
#include "DataPortClient.h"
#include "ServerProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {

constexpr int kMaxFiles = 100000;
constexpr int kMaxRunMs = 600000;

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const bool traced = arguments.contains(QStringLiteral("--strace"));
    int files = 2000;
    for (const QString &argument : arguments.mid(1)) {
        if (!argument.startsWith(QLatin1String("--")))
            files = qBound(1, argument.toInt(), kMaxFiles);
    }

    ServerProcess server;
    if (!server.start()) {
        fprintf(stderr, "the service did not start\n");
        return 1;
    }
    ApiTestClient api;
    if (!api.connectTo(server.apiPort(), server.caPem())) {
        fprintf(stderr, "no API connection\n");
        return 1;
    }
    const std::optional<Token> token = api.signUp("uploads1");
    if (!token) {
        fprintf(stderr, "no account\n");
        return 1;
    }
    const QByteArray tokenText = QByteArray::fromStdString(token->token());
    const QByteArray secret = QByteArray::fromStdString(token->secret());

    QTemporaryDir traceFolder;
    QProcess strace;
    if (traced) {
        strace.start(QStringLiteral("strace"),
                     {QStringLiteral("-f"), QStringLiteral("-c"), QStringLiteral("-e"),
                      QStringLiteral("trace=fsync,fdatasync,sync_file_range,syncfs,clone,clone3"),
                      QStringLiteral("-o"), traceFolder.filePath(QStringLiteral("counts")), QStringLiteral("-p"),
                      QString::number(server.process().processId())});
        if (!strace.waitForStarted(5000)) {
            fprintf(stderr, "strace did not start\n");
            return 1;
        }
        // Attaching to every thread of the service takes a moment.
        QThread::msleep(1000);
    }

    std::vector<QByteArray> contents;
    contents.reserve(size_t(files));
    for (int i = 0; i < files; ++i) {
        QByteArray content(1024 + int(QRandomGenerator::global()->bounded(3 * 1024 + 1)), Qt::Uninitialized);
        for (char &byte : content)
            byte = char(QRandomGenerator::global()->generate());
        contents.push_back(content);
    }

    std::vector<double> uploadMs;
    std::vector<double> operateMs;
    QElapsedTimer run;
    run.start();
    int done = 0;
    for (int i = 0; i < files && run.elapsed() < kMaxRunMs; ++i) {
        const QByteArray sha1 = DataPortClient::sha1Of(contents[size_t(i)]);
        QElapsedTimer step;
        step.start();
        const DataPortClient::Upload sent = DataPortClient::upload(server.dataPort(), tokenText, secret,
                                                                   contents[size_t(i)], sha1, 0);
        uploadMs.push_back(double(step.nsecsElapsed()) / 1e6);
        if (sent.final != 1) {
            fprintf(stderr, "upload %d not stored: first answer %d, final answer %d\n", i, sent.first, sent.final);
            return 1;
        }
        step.restart();
        const FileOperationResult result = api.operate(ApiTestClient::object(
            "/d" + QByteArray::number(i / 1000) + "/f" + QByteArray::number(i) + ".bin", false, sha1,
            contents[size_t(i)].size()));
        operateMs.push_back(double(step.nsecsElapsed()) / 1e6);
        if (result.error() != FileOperationResult::SUCCESS) {
            fprintf(stderr, "file operation %d failed\n", i);
            return 1;
        }
        ++done;
    }
    const double seconds = double(run.nsecsElapsed()) / 1e9;

    // The first and the last tenth apart, so a cost that grows with the
    // account's contents shows as a difference between them.
    const size_t tenth = std::max<size_t>(1, uploadMs.size() / 10);
    const std::vector<double> firstUploads(uploadMs.begin(), uploadMs.begin() + long(tenth));
    const std::vector<double> lastUploads(uploadMs.end() - long(tenth), uploadMs.end());
    printf("| files | uploads/s | ms per file | upload (median ms) | file operation (median ms) |"
           " upload median, first / last tenth (ms) |\n");
    printf("|---|---|---|---|---|---|\n");
    printf("| %d | %.0f | %.2f | %.2f | %.2f | %.2f / %.2f |\n", done, done / seconds, seconds * 1000 / done,
           median(uploadMs), median(operateMs), median(firstUploads), median(lastUploads));

    if (traced) {
        ::kill(pid_t(strace.processId()), SIGINT);
        strace.waitForFinished(10000);
        QFile counts(traceFolder.filePath(QStringLiteral("counts")));
        if (counts.open(QIODevice::ReadOnly)) {
            printf("\nsystem calls of the service over the run, per file:\n\n| call | per file |\n|---|---|\n");
            for (const QByteArray &line : counts.readAll().split('\n')) {
                const QList<QByteArray> fields = line.simplified().split(' ');
                // "% time, seconds, usecs/call, calls, [errors], syscall"
                if (fields.size() < 5 || !fields.first().at(0) || !QChar(QLatin1Char(fields.first().at(0))).isDigit())
                    continue;
                const QByteArray name = fields.last();
                const double calls = fields.at(3).toDouble();
                printf("| %s | %.2f |\n", name.constData(), calls / done);
            }
        }
    }
    return server.stop() ? 0 : 1;
}
