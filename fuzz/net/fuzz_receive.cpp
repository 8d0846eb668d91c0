// Feeds arbitrary bytes through the client's frame assembly and dispatch,
// exactly as they would come from the socket. The first byte picks the
// size of the reads, so frames split across reads are explored as well.
#include "KelvoClient.h"

#include <QByteArray>
#include <QCoreApplication>

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_net_receive";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    google::protobuf::SetLogHandler(nullptr);
    KelvoClient::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    KelvoClient *client = KelvoClient::instance();
    client->discardIncoming();
    const size_t slice = data[0] == 0 ? size : size_t(data[0]);
    for (size_t at = 1; at < size; at += slice) {
        const size_t n = at + slice > size ? size - at : slice;
        client->processIncoming(QByteArray(reinterpret_cast<const char *>(data + at), qsizetype(n)));
    }
    return 0;
}
