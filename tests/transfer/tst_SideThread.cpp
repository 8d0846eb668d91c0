#include <QtTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "SideThread.h"

// The thread the downloader writes and hashes its chunks on: one job at a
// time, in the order handed over, each on the same kept thread.
class tst_SideThread : public QObject
{
    Q_OBJECT

private slots:
    void jobsRunOneAtATimeOnOneKeptThread();
};

void tst_SideThread::jobsRunOneAtATimeOnOneKeptThread()
{
    std::mutex lock;
    std::vector<int> done;
    std::vector<std::thread::id> threads;
    std::atomic<bool> released[3] = {false, false, true};
    auto job = [&](int number) {
        return [&, number] {
            while (!released[number - 1].load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::lock_guard<std::mutex> locker(lock);
            done.push_back(number);
            threads.push_back(std::this_thread::get_id());
        };
    };
    auto doneSoFar = [&] {
        const std::lock_guard<std::mutex> locker(lock);
        return done;
    };
    {
        SideThread side;
        side.start(job(1));
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            released[0].store(true);
        });
        // The second job is handed over only once the first is done, and does not replace it.
        side.start(job(2));
        releaser.join();
        QCOMPARE(doneSoFar(), std::vector<int>{1});
        released[1].store(true);
        side.wait();
        QCOMPARE(doneSoFar(), (std::vector<int>{1, 2}));
        side.start(job(3));
        // Going out of scope waits for the job in hand.
    }
    QCOMPARE(done, (std::vector<int>{1, 2, 3}));
    QVERIFY(threads[0] != std::this_thread::get_id());
    QVERIFY(threads[1] == threads[0] && threads[2] == threads[0]);
}

QTEST_GUILESS_MAIN(tst_SideThread)
#include "tst_SideThread.moc"
