#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

// Answers the modal message boxes a test provokes, one action per box, and
// keeps what each box showed. A box that appears after the last action is
// recorded and ended, so a test that provokes one box too many fails on
// its records instead of hanging.
class MessageBoxDriver : public QObject
{
public:
    struct Seen
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QStringList buttons;       // captions in the order the box holds them
        QString defaultButton;     // caption, empty when the box has none
        bool quitOnClose = true;
        QWidget *parent = nullptr;
    };
    using Action = std::function<void(QMessageBox *)>;

    explicit MessageBoxDriver(QObject *parent = nullptr);
    ~MessageBoxDriver() override;

    void then(Action action);
    const QList<Seen> &seen() const { return m_seen; }
    int pending() const { return int(m_actions.size()); }

    // Ready-made actions, each driven with real key and mouse events.
    static Action click(const QString &caption);
    static Action press(Qt::Key key);
    static Action closeWindow();
    // Pressing the key (or closing) must leave the box open; then the
    // button with the caption is clicked.
    static Action pressIgnoredThenClick(Qt::Key key, const QString &caption);
    static Action closeIgnoredThenClick(const QString &caption);

private:
    void poll();

    QTimer m_timer;
    QList<Action> m_actions;
    QList<Seen> m_seen;
    QPointer<QMessageBox> m_current;
};
