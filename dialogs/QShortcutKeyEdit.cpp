#include "QShortcutKeyEdit.h"

#include <QKeyEvent>
#include <QKeySequence>

QShortcutKeyEdit::QShortcutKeyEdit(QWidget *parent)
    : QLineEdit(parent)
{
}

void QShortcutKeyEdit::setKeySequence(const QString &sequence)
{
    setText(sequence);
    combination = sequence;
}

QString QShortcutKeyEdit::keySequence() const
{
    return combination;
}

void QShortcutKeyEdit::keyPressEvent(QKeyEvent *event)
{
    int key = event->key();
    // The toolkit reports a modifier key's own press without its modifier,
    // so it is added back for the field to show what is held.
    Qt::KeyboardModifiers modifiers = event->modifiers();
    Qt::KeyboardModifier own = Qt::NoModifier;
    switch (key) {
    case Qt::Key_Shift:
        own = Qt::ShiftModifier;
        break;
    case Qt::Key_Control:
        own = Qt::ControlModifier;
        break;
    case Qt::Key_Meta:
        own = Qt::MetaModifier;
        break;
    case Qt::Key_Alt:
        own = Qt::AltModifier;
        break;
    case Qt::Key_AltGr:
        own = Qt::GroupSwitchModifier;
        break;
    default:
        break;
    }
    complete = own == Qt::NoModifier;
    if (!complete) {
        key = 0;
        modifiers |= own;
    }
    // A bare key is taken as a global hot key, which needs modifiers.
    if (modifiers == Qt::NoModifier)
        modifiers = Qt::ControlModifier | Qt::AltModifier;

    setText(QKeySequence(QKeyCombination(modifiers, Qt::Key(key))).toString(QKeySequence::NativeText));
    if (complete)
        combination = text();
}

void QShortcutKeyEdit::focusInEvent(QFocusEvent *event)
{
    complete = false;
    clear();
    QLineEdit::focusInEvent(event);
}

void QShortcutKeyEdit::focusOutEvent(QFocusEvent *event)
{
    if (!complete)
        setText(combination);
    QLineEdit::focusOutEvent(event);
}
