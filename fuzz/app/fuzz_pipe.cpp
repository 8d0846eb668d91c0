// Feeds arbitrary bytes to the pipe server as one connection's request:
// the length prefix, the envelope, the menu command and its paths.
#include "IPCServer.h"

#include <QByteArray>
#include <QCoreApplication>

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_app_pipe";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static IPCServer server;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QByteArray body;
    if (IPCServer::readRequest(bytes, &body) != IPCServer::RequestState::Complete)
        return 0;
    if (body.size() > bytes.size() - IPCServer::kLengthBytes)
        __builtin_trap();
    const QByteArray answer = server.answerRequest(body);
    // Every answer is the one fixed frame of a menu command.
    if (!answer.isEmpty() && answer != QByteArray("\x06\x00\x00\x00\x08\x04\x12\x02\x08\x01", 10))
        __builtin_trap();
    return 0;
}
