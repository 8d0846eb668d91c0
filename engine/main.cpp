/*
 * Starts the engine without a window. It parses the arguments, refuses a data or home folder owned
 * by another user, and turns SIGTERM and SIGINT into event-loop wakeups through a socket pair. It
 * then prepares and runs the driver. The first signal also arms a detached thread that ends the
 * process with code 0 after kStopDeadlineMs.
 */
#include "DataAccess.h"
#include "EngineDriver.h"
#include "EngineOptions.h"
#include "FolderOwnership.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The signal handler writes to end 1 and the notifier watches end 0; both stay -1 until main
// creates the pair.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // The handler only calls write(), which may be used inside a signal handler; the byte's value
    // is never read.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kelvo"));
    QCoreApplication::setApplicationName(QStringLiteral("Kelvo"));

    EngineOptions options;
    const QString problem = EngineOptions::parse(app.arguments().mid(1), options);
    if (!problem.isEmpty()) {
        EngineDriver::printLine(QStringLiteral("error bad arguments: ") + problem);
        return EngineDriver::kExitBadArguments;
    }
    // A non-empty result is detailed text; it goes to standard error, while standard output gets
    // only the fixed line.
    const QString foreign = FolderOwnership::problem({DataAccess::dataFolderPath(), QDir::homePath()});
    if (!foreign.isEmpty()) {
        std::fprintf(stderr, "kelvo-engine: %s\n", foreign.toLocal8Bit().constData());
        EngineDriver::printLine(QStringLiteral("error data folder of another user (see standard error)"));
        return EngineDriver::kExitForeignFolders;
    }

    // The handlers only wake the event loop, which stops the engine cleanly.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return EngineDriver::kExitBadArguments;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    EngineDriver driver(options);
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &driver, [&driver] {
        char byte;
        // Reading one byte drains the socket, so the notifier does not fire again for the same
        // signal.
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], &byte, 1);
        // Repeated signals arm the deadline thread only once, so the deadline counts from the
        // first signal.
        static std::once_flag deadlineArmed;
        std::call_once(deadlineArmed, [] {
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(EngineDriver::kStopDeadlineMs));
                // std::_Exit does not flush stdio buffers, so standard output is flushed here to
                // keep lines already printed.
                std::fflush(stdout);
                std::_Exit(EngineDriver::kExitClean);
            }).detach();
        });
        driver.shutdown();
    });

    // prepare() runs before exec(), so an early exit code returns without entering the event loop.
    const int early = driver.prepare();
    if (early >= 0)
        return early;
    driver.start();
    return app.exec();
}
