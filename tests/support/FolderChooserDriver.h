#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QStringList>
#include <QTimer>

// Answers the folder choosers a test provokes, one answer each: a folder
// to choose, or an empty text to cancel. Keeps the start folder each
// chooser was opened at.
class FolderChooserDriver
{
public:
    FolderChooserDriver()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this]() { poll(); });
        m_timer.start();
    }

    void then(const QString &folder) { m_answers.append(folder); }
    int pending() const { return int(m_answers.size()); }
    const QStringList &startFolders() const { return m_startFolders; }

private:
    void poll()
    {
        auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!chooser || chooser == m_current || !chooser->isVisible())
            return;
        m_current = chooser;
        m_startFolders.append(chooser->directory().absolutePath());
        const QString answer = m_answers.isEmpty() ? QString() : m_answers.takeFirst();
        if (answer.isEmpty()) {
            chooser->reject();
            return;
        }
        chooser->setDirectory(answer);
        if (auto *name = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(answer);
        QMetaObject::invokeMethod(chooser, "accept");
    }

    QTimer m_timer;
    QStringList m_answers;
    QStringList m_startFolders;
    QPointer<QFileDialog> m_current;
};
