/*
 * Qt Test suite for publicUrlDialog, the window that shows a shared file's name, size,
 * modification time and link. Each test builds its own dialog, fills it through setFileInfo and
 * reads back child widgets found by object name, so those names are part of what is checked.
 * Clicks on the link field are judged by the clipboard, the copySharedLinkSuccess signal and the
 * confirmation label. Opening the link is judged by UrlCatcher objects that record URLs in their
 * opened lists. initTestCase must run first so the expected local times hold.
 */
#include "DialogScreenshot.h"
#include "QLineEdit2.h"
#include "UrlCatcher.h"
#include "publicUrlDialog.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <ctime>

class tst_PublicUrlDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void windowAndHiddenShareRow();
    void fileInfo_data();
    void fileInfo();
    void fileNameShownAsItIs_data();
    void fileNameShownAsItIs();
    void clickCopiesTheWholeLink_data();
    void clickCopiesTheWholeLink();
    void clickOnEmptyFieldCopiesNothing();
    void openLink_data();
    void openLink();
    void screenshot();

private:
    // Lives for the whole run; openLink clears its opened list before each row and reads it
    // together with a per-row catcher's list.
    UrlCatcher m_catcher;
};

void tst_PublicUrlDialog::initTestCase()
{
    // A fixed zone eight hours east of UTC, so local times are known.
    qputenv("TZ", "CST-8");
    // tzset makes the C runtime reread TZ, so the zone set just above takes effect before any
    // dialog converts a time.
    tzset();
}

void tst_PublicUrlDialog::windowAndHiddenShareRow()
{
    // A QPointer turns null once the dialog is deleted, which lets the end of this test check that
    // closing deletes the window.
    QPointer<publicUrlDialog> dialog = new publicUrlDialog;
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("KELVO 文件分享"));
    // Equal size, minimum and maximum mean the window cannot be resized.
    QCOMPARE(dialog->size(), QSize(504, 260));
    QCOMPARE(dialog->minimumSize(), QSize(504, 260));
    QCOMPARE(dialog->maximumSize(), QSize(504, 260));
    QVERIFY(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(dialog->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    // Closing this window must not quit the application.
    QVERIFY(!dialog->testAttribute(Qt::WA_QuitOnClose));
    // The share-row labels stay hidden even after show(); the name is passed to QVERIFY2 so a
    // failure says which label was visible.
    for (const char *name : {"label_7", "lblSinaIcon", "lblqqIcon"})
        QVERIFY2(!dialog->findChild<QLabel *>(QLatin1String(name))->isVisible(), name);
    QVERIFY(dialog->findChild<QLineEdit2 *>(QStringLiteral("sharedUrlEdit"))->isReadOnly());
    dialog->close();
    // Deletion after close is deferred, so QTRY_VERIFY keeps processing events until the pointer
    // clears.
    QTRY_VERIFY(dialog.isNull());
}

void tst_PublicUrlDialog::fileInfo_data()
{
    QTest::addColumn<double>("size");
    QTest::addColumn<QDateTime>("modified");
    QTest::addColumn<QString>("sizeText");
    QTest::addColumn<QString>("dateText");
    // 09:53:40 UTC plus eight hours gives 17:53 local; the seconds are not shown.
    QTest::newRow("empty file, time in UTC shown local")
        << 0.0 << QDateTime(QDate(2011, 3, 20), QTime(9, 53, 40), Qt::UTC) << QStringLiteral("0B")
        << QStringLiteral("2011/03/20 17:53");
    // 171008 / 1024 = 167 exactly, so two decimals give 167.00KB; 20:05 UTC plus eight hours rolls
    // over into the next day and year.
    QTest::newRow("kilobytes, local time across midnight")
        << 171008.0 << QDateTime(QDate(2012, 12, 31), QTime(20, 5), Qt::UTC) << QStringLiteral("167.00KB")
        << QStringLiteral("2013/01/01 04:05");
    // 1048576 = 1024 × 1024, giving 1.00MB; a time already in local time is shown unchanged.
    QTest::newRow("megabytes, local time kept")
        << 1048576.0 << QDateTime(QDate(2011, 1, 2), QTime(3, 4), Qt::LocalTime) << QStringLiteral("1.00MB")
        << QStringLiteral("2011/01/02 03:04");
}

void tst_PublicUrlDialog::fileInfo()
{
    QFETCH(double, size);
    QFETCH(QDateTime, modified);
    QFETCH(QString, sizeText);
    QFETCH(QString, dateText);
    publicUrlDialog dialog;
    dialog.setFileInfo(QStringLiteral("截图 1.png"), size, modified, QStringLiteral("http://127.0.0.1:8080/s/abc"));
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("lblFileName"))->text(), QStringLiteral("截图 1.png"));
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("lblFileSize"))->text(), sizeText);
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("lblUpdateDate"))->text(), dateText);
    QCOMPARE(dialog.findChild<QLineEdit2 *>(QStringLiteral("sharedUrlEdit"))->text(),
             QStringLiteral("http://127.0.0.1:8080/s/abc"));
}

void tst_PublicUrlDialog::fileNameShownAsItIs_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << QStringLiteral("截图 1.png");
    // Names that look like markup or entities must be shown literally, not rendered as rich text.
    QTest::newRow("markup") << QStringLiteral("<b>报告.txt");
    QTest::newRow("a colour") << QStringLiteral("<font color=red>x.doc");
    QTest::newRow("entity and ampersand") << QStringLiteral("a &amp; b&c.txt");
}

void tst_PublicUrlDialog::fileNameShownAsItIs()
{
    QFETCH(QString, name);
    publicUrlDialog dialog;
    dialog.setFileInfo(name, 1.0, QDateTime::currentDateTime(), QStringLiteral("http://127.0.0.1:8080/s/abc"));
    // What the label presents, as a screen reader reads it, not merely what it holds.
    QAccessibleInterface *shown = QAccessible::queryAccessibleInterface(dialog.findChild<QLabel *>(QStringLiteral("lblFileName")));
    QVERIFY(shown);
    // If the label rendered the name as rich text, the accessible name would differ from the raw
    // string, for example by losing the tag in the markup row.
    QCOMPARE(shown->text(QAccessible::Name), name);
}

void tst_PublicUrlDialog::clickCopiesTheWholeLink_data()
{
    QTest::addColumn<int>("button");
    QTest::newRow("left button, part selected before") << int(Qt::LeftButton);
    QTest::newRow("right button copies too") << int(Qt::RightButton);
}

void tst_PublicUrlDialog::clickCopiesTheWholeLink()
{
    QFETCH(int, button);
    const QString link = QStringLiteral("http://127.0.0.1:8080/s/0123456789abcdef");
    publicUrlDialog dialog;
    dialog.setFileInfo(QStringLiteral("a.txt"), 3, QDateTime::currentDateTime(), link);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *field = dialog.findChild<QLineEdit2 *>(QStringLiteral("sharedUrlEdit"));
    auto *confirmation = dialog.findChild<QLabel *>(QStringLiteral("lblCopySharedSuccess"));
    QSignalSpy copied(field, &QLineEdit2::copySharedLinkSuccess);
    QCOMPARE(confirmation->text(), QString());

    // Select part of the link (five characters from position 7), so the click must replace a
    // partial selection with the whole link.
    field->setSelection(7, 5);
    // Preset the clipboard so the comparison below proves the click wrote it.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::mouseClick(field, Qt::MouseButton(button), Qt::NoModifier, QPoint(20, 10));
    QCOMPARE(QApplication::clipboard()->text(), link);
    // The click leaves the whole link selected, not just the part chosen earlier.
    QCOMPARE(field->selectedText(), link);
    QCOMPARE(copied.count(), 1);
    QCOMPARE(confirmation->text(), QStringLiteral("复制成功"));

    // A second click at another point must copy again; the signal count of two shows that every
    // click emits.
    QApplication::clipboard()->setText(QStringLiteral("between"));
    QTest::mouseClick(field, Qt::MouseButton(button), Qt::NoModifier, QPoint(60, 10));
    QCOMPARE(QApplication::clipboard()->text(), link);
    QCOMPARE(copied.count(), 2);
    // The read-only field keeps its text after both clicks.
    QCOMPARE(field->text(), link);
}

void tst_PublicUrlDialog::clickOnEmptyFieldCopiesNothing()
{
    publicUrlDialog dialog;
    // An empty link, so a click has nothing to copy.
    dialog.setFileInfo(QStringLiteral("a.txt"), 3, QDateTime::currentDateTime(), QString());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *field = dialog.findChild<QLineEdit2 *>(QStringLiteral("sharedUrlEdit"));
    QSignalSpy copied(field, &QLineEdit2::copySharedLinkSuccess);
    // A known clipboard value that must survive the click.
    QApplication::clipboard()->setText(QStringLiteral("untouched"));
    QTest::mouseClick(field, Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("untouched"));
    QCOMPARE(copied.count(), 0);
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("lblCopySharedSuccess"))->text(), QString());
}

void tst_PublicUrlDialog::openLink_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("opened");
    QTest::newRow("empty field") << QString() << false;
    // Only http and https links that have a host are expected to open, and the scheme matches in
    // any letter case.
    QTest::newRow("http") << QStringLiteral("http://127.0.0.1:8080/s/x1") << true;
    QTest::newRow("https, any letter case") << QStringLiteral("HTTPS://127.0.0.1/s/x2") << true;
    QTest::newRow("a local file") << QStringLiteral("file:///etc/passwd") << false;
    QTest::newRow("a file share") << QStringLiteral("smb://127.0.0.1/share/setup.exe") << false;
    QTest::newRow("another scheme") << QStringLiteral("ftp://127.0.0.1/s/x1") << false;
    QTest::newRow("script") << QStringLiteral("javascript:alert(1)") << false;
    QTest::newRow("http without a host") << QStringLiteral("http:/etc/passwd") << false;
}

void tst_PublicUrlDialog::openLink()
{
    QFETCH(QString, link);
    QFETCH(bool, opened);
    // Every scheme of the table is caught, so nothing reaches the desktop.
    UrlCatcher others({QStringLiteral("https"), QStringLiteral("file"), QStringLiteral("smb"), QStringLiteral("ftp"),
                       QStringLiteral("javascript")});
    publicUrlDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Cleared after show and before setFileInfo, so only what the button click opens is counted.
    m_catcher.opened.clear();
    dialog.setFileInfo(QStringLiteral("a.txt"), 3, QDateTime::currentDateTime(), link);
    QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("btnOpenUrl")), Qt::LeftButton);
    const QList<QUrl> seen = m_catcher.opened + others.opened;
    // An opening row must yield exactly one URL equal to the link; any other row must yield none.
    QCOMPARE(seen, opened ? QList<QUrl>{QUrl(link)} : QList<QUrl>());
}

void tst_PublicUrlDialog::screenshot()
{
    publicUrlDialog dialog;
    dialog.setFileInfo(QStringLiteral("截图 2011-03-20.png"), 171008, QDateTime::currentDateTime(),
                       QStringLiteral("http://127.0.0.1:8080/s/0123456789abcdef"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Click the field first so the image shows the link copied and the confirmation text.
    QTest::mouseClick(dialog.findChild<QLineEdit2 *>(QStringLiteral("sharedUrlEdit")), Qt::LeftButton);
    DialogScreenshot::save(&dialog, QStringLiteral("publicUrlDialog"));
}

QTEST_MAIN(tst_PublicUrlDialog)
#include "tst_PublicUrlDialog.moc"
