/*
 * Checks that DllMain, declared here with C linkage, returns TRUE for each of the four reason
 * codes 0 to 3 when called with null instance and reserved pointers.
 */
#include "ShellExecute.h"

#include <QTest>

extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

class tst_Entry : public QObject
{
    Q_OBJECT

private slots:
    void answersTrueForEveryReason_data()
    {
        QTest::addColumn<DWORD>("reason");
        QTest::newRow("process detach") << DWORD(0);
        QTest::newRow("process attach") << DWORD(1);
        QTest::newRow("thread attach") << DWORD(2);
        QTest::newRow("thread detach") << DWORD(3);
    }
    void answersTrueForEveryReason()
    {
        QFETCH(DWORD, reason);
        QCOMPARE(DllMain(nullptr, reason, nullptr), TRUE);
    }
};

QTEST_GUILESS_MAIN(tst_Entry)
#include "tst_Entry.moc"
