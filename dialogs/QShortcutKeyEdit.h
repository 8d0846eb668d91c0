#pragma once

#include <QLineEdit>
#include <QString>

// A one-line field that records the key combination typed into it and shows
// it in the native text form of key sequences ("Ctrl+Alt+Q").
class QShortcutKeyEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit QShortcutKeyEdit(QWidget *parent = nullptr);

    void setKeySequence(const QString &sequence);
    QString keySequence() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    bool complete = false;
    QString combination;
};
