#pragma once

#include <QAbstractNativeEventFilter>
#include <QKeySequence>
#include <QObject>

// A key combination that reaches the program wherever the keyboard focus
// is. On X11 the combination is grabbed on the root window through the
// application's own display connection; elsewhere the object is inert and
// never fires.
class QxtGlobalShortcut : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    explicit QxtGlobalShortcut(QObject *parent = nullptr);
    ~QxtGlobalShortcut() override;

    QKeySequence shortcut() const { return m_shortcut; }
    // Releases the old combination and grabs the first combination of the
    // new one; false when it could not be grabbed (no X11, no such key on
    // the keyboard, or another program holding it).
    bool setShortcut(const QKeySequence &shortcut);
    // True while the combination is grabbed for this object.
    bool isRegistered() const { return m_registered; }

    // A disabled shortcut keeps its grab but does not fire.
    bool isEnabled() const { return m_enabled; }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

public slots:
    void setEnabled(bool enabled = true);
    void setDisabled(bool disabled = true);

signals:
    void activated();

private:
    void unregister();

    QKeySequence m_shortcut;
    bool m_enabled = true;
    bool m_registered = false;
    quint32 m_keycode = 0;
    quint32 m_modifiers = 0;
};
