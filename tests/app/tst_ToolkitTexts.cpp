// The toolkit's own texts in the windows the client shows: the folder
// chooser and a message box that carries the toolkit's own button, each
// shown in the client's application object.
#include "DialogScreenshot.h"
#include "KelvoApplication.h"
#include "commonDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>

namespace {

// Every text of the window that the user reads: its title, its labels, its
// buttons' captions and its tool buttons' tips.
QStringList shownTexts(QWidget *window)
{
    QStringList texts{window->windowTitle()};
    const QList<QLabel *> labels = window->findChildren<QLabel *>();
    for (const QLabel *label : labels) {
        if (label->isVisible())
            texts << label->text();
    }
    const QList<QAbstractButton *> buttons = window->findChildren<QAbstractButton *>();
    for (const QAbstractButton *button : buttons) {
        if (!button->isVisible())
            continue;
        texts << button->text();
        if (qobject_cast<const QToolButton *>(button))
            texts << button->toolTip();
    }
    texts.removeAll(QString());
    return texts;
}

} // namespace

Q_DECLARE_METATYPE(std::function<void()>)

class tst_ToolkitTexts : public QObject
{
    Q_OBJECT

private slots:
    void chineseThroughout_data();
    void chineseThroughout();
};

void tst_ToolkitTexts::chineseThroughout_data()
{
    using Show = std::function<void()>;
    QTest::addColumn<Show>("show");
    QTest::addColumn<QString>("expected");
    QTest::newRow("folder chooser") << Show([] { commonDialog().chooseFolder(QString()); })
                                    << QStringLiteral("查找目录");
    QTest::newRow("message box with the toolkit's button")
        << Show([] {
               commonDialog::showMessageBox(nullptr, QStringLiteral("KELVO 错误"), QStringLiteral("获取链接失败。"),
                                            QMessageBox::Information, QMessageBox::NoButton);
           })
        << QStringLiteral("确定");
}

void tst_ToolkitTexts::chineseThroughout()
{
    using Show = std::function<void()>;
    QFETCH(Show, show);
    QFETCH(QString, expected);
    QStringList texts;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, this, [&] {
        QWidget *window = QApplication::activeModalWidget();
        if (!window || !window->isVisible())
            return;
        poll.stop();
        // Once the window has settled into its first view.
        QTimer::singleShot(300, window, [&texts, window] {
            texts = shownTexts(window);
            DialogScreenshot::save(window, QStringLiteral("toolkit-texts-") + QLatin1String(QTest::currentDataTag()));
            window->close();
        });
    });
    poll.start();
    QTimer::singleShot(10000, &poll, &QTimer::stop);
    show();
    QVERIFY(!texts.isEmpty());
    QVERIFY2(texts.contains(expected), qPrintable(texts.join(QLatin1Char('|'))));
    // No word of the toolkit's own English is left.
    static const QRegularExpression english(QStringLiteral("[A-Za-z]{2,}"));
    for (const QString &text : std::as_const(texts)) {
        if (text.startsWith(QLatin1String("KELVO")))
            continue;
        QVERIFY2(!english.match(text).hasMatch(), qPrintable(text));
    }
}

int main(int argc, char **argv)
{
    KelvoApplication app(argc, argv);
    tst_ToolkitTexts test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ToolkitTexts.moc"
