/*
 * Tests TaskQueue, a queue of paths with a separate priority list, where paths are matched without
 * regard to letter case. order() replays each script from order_data against a fresh queue and
 * compares what each pop returned; an empty queue pops "". The other tests cover contains, isEmpty
 * and clear, and a large queue drained while new paths arrive.
 */
#include "TaskQueue.h"

#include <QTest>

// Each step is "push P", "prioritize P", "clear" or "pop"; a pop records the
// path it returned, with "*" appended when it came from the priority list.
class tst_TaskQueue : public QObject
{
    Q_OBJECT

private slots:
    void order_data();
    void order();
    void containsAndEmpty();
    void largeQueueKeepsItsOrderWhileItDrains();
};

// Pushing a path that is already queued moves it to the back, keeping the spelling first pushed.
// Prioritizing a queued path serves it first, and its old normal entry is skipped later.
// Prioritizing twice serves it once, and prioritizing an unqueued path does nothing. In the last
// row, a priority mark for "/b" outlives clear and serves "/b" first once it is queued again.
void tst_TaskQueue::order_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("popped");
    QTest::newRow("push again moves to the back")
        << QStringList{"push /a", "push /b", "push /a", "pop", "pop", "pop"} << QStringList{"/b", "/a", ""};
    QTest::newRow("letter case: first path kept")
        << QStringList{"push /A.txt", "push /a.txt", "pop", "pop"} << QStringList{"/A.txt", ""};
    QTest::newRow("priority first, stale normal key skipped")
        << QStringList{"push /a", "push /b", "push /c", "prioritize /c", "pop", "pop", "pop", "pop"}
        << QStringList{"/c*", "/a", "/b", ""};
    QTest::newRow("path served by priority and queued again goes to the back")
        << QStringList{"push /a", "push /c", "prioritize /c", "pop", "push /b", "push /c", "pop", "pop", "pop", "pop"}
        << QStringList{"/c*", "/a", "/b", "/c", ""};
    QTest::newRow("path prioritized twice and queued again after serving goes to the back")
        << QStringList{"push /a", "push /c", "prioritize /c", "prioritize /c", "pop", "push /b", "push /c", "pop", "pop", "pop"}
        << QStringList{"/c*", "/a", "/b", "/c"};
    QTest::newRow("priority twice served once")
        << QStringList{"push /c", "prioritize /c", "prioritize /c", "pop", "pop"} << QStringList{"/c*", ""};
    QTest::newRow("priority of an unqueued path does nothing")
        << QStringList{"prioritize /x", "push /a", "pop", "pop"} << QStringList{"/a", ""};
    QTest::newRow("priority in other case")
        << QStringList{"push /Doc", "push /b", "prioritize /DOC", "pop", "pop"} << QStringList{"/Doc*", "/b"};
    QTest::newRow("clear empties")
        << QStringList{"push /a", "push /b", "clear", "pop"} << QStringList{""};
    QTest::newRow("stale priority key revives after clear")
        << QStringList{"push /a", "push /b", "prioritize /b", "clear", "push /a", "push /b", "pop", "pop", "pop"}
        << QStringList{"/b*", "/a", ""};
}

void tst_TaskQueue::order()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, popped);
    TaskQueue queue;
    QStringList got;
    for (const QString &step : std::as_const(steps)) {
        const QString verb = step.section(QLatin1Char(' '), 0, 0);
        const QString path = step.section(QLatin1Char(' '), 1);
        if (verb == QLatin1String("push")) {
            queue.push(path);
        } else if (verb == QLatin1String("prioritize")) {
            queue.prioritize(path);
        } else if (verb == QLatin1String("clear")) {
            queue.clear();
        } else {
            bool fromPriority = false;
            const QString next = queue.pop(fromPriority);
            // Only a non-empty pop gets "*", so an empty queue always records "".
            got << (fromPriority && !next.isEmpty() ? next + QLatin1Char('*') : next);
        }
    }
    QCOMPARE(got, popped);
}

void tst_TaskQueue::containsAndEmpty()
{
    TaskQueue queue;
    QVERIFY(queue.isEmpty());
    queue.push(QStringLiteral("/Dir/File"));
    QVERIFY(queue.contains(QStringLiteral("/dir/FILE")));
    QVERIFY(!queue.isEmpty());
    bool fromPriority = true;
    QCOMPARE(queue.pop(fromPriority), QStringLiteral("/Dir/File"));
    QVERIFY(!fromPriority);
    QVERIFY(!queue.contains(QStringLiteral("/Dir/File")));
    QVERIFY(queue.isEmpty());
    queue.push(QStringLiteral("/a"));
    queue.clear();
    QVERIFY(queue.isEmpty());
    QVERIFY(!queue.contains(QStringLiteral("/a")));
}

// Pushes 20000 paths and prioritizes "/p10000", which pops first with "*"; the other 19999 follow
// in push order. At pop 17500 "/P3" and "/late" are pushed. "/P3" differs only in case from "/p3",
// which was served long before, so both go after everything still waiting. Two pops after the loop
// fetch them, making 20002 in all, and a final pop on the empty queue gives a null QString.
void tst_TaskQueue::largeQueueKeepsItsOrderWhileItDrains()
{
    // Large enough that the queue gives room back several times on the way down.
    constexpr int kPaths = 20000;
    TaskQueue queue;
    QStringList expected;
    for (int i = 0; i < kPaths; ++i)
        queue.push(QStringLiteral("/p%1").arg(i));
    queue.prioritize(QStringLiteral("/p%1").arg(kPaths / 2));
    expected << QStringLiteral("/p%1*").arg(kPaths / 2);
    QStringList got;
    bool fromPriority = false;
    for (int i = 0; i < kPaths; ++i) {
        const QString path = queue.pop(fromPriority);
        got << (fromPriority ? path + QLatin1Char('*') : path);
        if (i == kPaths - kPaths / 8) {
            // Queued late in the drain (one of them served long ago): at the back, after everything still waiting.
            queue.push(QStringLiteral("/P3"));
            queue.push(QStringLiteral("/late"));
        }
    }
    for (int i = 0; i < kPaths; ++i) {
        if (i != kPaths / 2)
            expected << QStringLiteral("/p%1").arg(i);
    }
    expected << QStringLiteral("/P3") << QStringLiteral("/late");
    got << queue.pop(fromPriority) << queue.pop(fromPriority);
    QCOMPARE(got.size(), expected.size());
    QCOMPARE(got, expected);
    QVERIFY(queue.isEmpty());
    QCOMPARE(queue.pop(fromPriority), QString());
}

QTEST_GUILESS_MAIN(tst_TaskQueue)
#include "tst_TaskQueue.moc"
