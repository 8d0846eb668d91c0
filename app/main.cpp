#include "DataAccess.h"
#include "FolderOwnership.h"
#include "Kelvo.h"
#include "KelvoApplication.h"
#include "SignalWatcher.h"
#include "UserRuntimeFolder.h"

#include <QDir>
#include <QIcon>
#include <QTimer>

#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The client writes no log: every diagnostic line is dropped.
void dropMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
}

void dropProtobufMessage(google::protobuf::LogLevel, const char *, int, const std::string &)
{
}

} // namespace

int main(int argc, char *argv[])
{
    // Before anything is made: the application object alone makes folders.
    const QString foreign = FolderOwnership::problem(
        {DataAccess::dataFolderPath(), UserRuntimeFolder::location(), QDir::homePath()});
    if (!foreign.isEmpty()) {
        std::fprintf(stderr, "kelvo: %s\n", foreign.toLocal8Bit().constData());
        return EXIT_FAILURE;
    }
    qInstallMessageHandler(dropMessage);
    // The wire library complains about the GBK fields on its own channel.
    google::protobuf::SetLogHandler(dropProtobufMessage);
    KelvoApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/resources/icons/icon_48x48.png")));

    if (app.isRunning()) {
        Kelvo kelvo(nullptr, true);
        kelvo.handleArguments(argc, argv);
        return 0;
    }
    Kelvo kelvo;
    // SIGTERM and Ctrl+C end the client as its exit entry does.
    SignalWatcher terminations;
    QObject::connect(&terminations, &SignalWatcher::terminationRequested, &kelvo, &Kelvo::onExitRequested);
    QTimer::singleShot(0, &kelvo, &Kelvo::start);
    return app.exec();
}
