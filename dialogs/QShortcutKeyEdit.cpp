/*
 * Each key press shows its combination, but only a press of a non-modifier key commits the text to
 * combination, which keySequence() returns. Focus-in clears the field, and focus-out restores the
 * last committed text if the last press was a lone modifier.
 */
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
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
        complete = false;
        // With key 0 the shown text holds only the modifiers, and combination is left unchanged.
        key = 0;
        break;
    default:
        complete = true;
        break;
    }
    Qt::KeyboardModifiers modifiers = event->modifiers();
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
