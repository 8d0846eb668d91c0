/*
 * Grabs one key combination on the X11 root window and emits activated() when it is pressed.
 * setShortcut() turns the first combination of the sequence into a keycode and modifier mask, and
 * grab() takes all four lock-key variants on the first holder only. A process-wide count per
 * combination lets several objects share a grab; unregister() releases it when the count reaches
 * zero. nativeEventFilter() matches key presses against the stored keycode and modifiers, and it
 * lets every press pass on to the other filters.
 */
#include "QxtGlobalShortcut.h"

#include <QDebug>
#include <QGuiApplication>
#include <QHash>

#include <cstdlib>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace {

// X11's core modifier bits.
constexpr quint32 kShiftMask = 1 << 0;
// Caps Lock, which is left out of kRelevantMask.
constexpr quint32 kLockMask = 1 << 1;
constexpr quint32 kControlMask = 1 << 2;
constexpr quint32 kMod1Mask = 1 << 3; // Alt
// Num Lock's usual bit; it is also left out of the comparison.
constexpr quint32 kMod2Mask = 1 << 4; // Num Lock
constexpr quint32 kMod4Mask = 1 << 6; // Super
// Only these bits are compared with a press: Ctrl with Num Lock on gives a state of 0x14, and
// masking leaves 0x4.
constexpr quint32 kRelevantMask = kShiftMask | kControlMask | kMod1Mask | kMod4Mask;
// Caps Lock and Num Lock must not make the combination miss, so each is
// grabbed in every lock state.
constexpr quint32 kLockVariants[] = {0, kLockMask, kMod2Mask, kLockMask | kMod2Mask};

// The core protocol's KeyPress event code.
constexpr quint8 kXcbKeyPress = 2;

struct X11Connection
{
    Display *display = nullptr;
    xcb_connection_t *connection = nullptr;
};

X11Connection x11()
{
    // Empty when there is no application or it is not on the X11 platform, so callers check both
    // fields.
    auto *app = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!app)
        return {};
    return {app->display(), app->connection()};
}

// How many objects of this process hold each grabbed combination: the
// grab is one per client, so only the last holder may release it.
QHash<quint64, int> &grabCounts()
{
    static QHash<quint64, int> counts;
    return counts;
}

quint64 grabKey(quint32 keycode, quint32 modifiers)
{
    // Keycode in the upper half and modifier mask in the lower half: keycode 38 with Control gives
    // (38 << 32) | 4.
    return (quint64(keycode) << 32) | modifiers;
}

// The X keysym of a key the toolkit names, 0 for one this table lacks.
quint32 keysymFor(int key)
{
    // Qt names letters in upper case; X grabs keys by their lower-case keysym, so Key_C gives 'c'.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return quint32(key - Qt::Key_A) + 'a';
    // Function keys are consecutive in both systems: Key_F3 gives 0xffbe + 2.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return 0xffbe + quint32(key - Qt::Key_F1);
    // Printable Latin-1 keys have the same code in both systems.
    if (key >= Qt::Key_Space && key <= Qt::Key_ydiaeresis)
        return quint32(key);
    switch (key) {
    case Qt::Key_Escape: return 0xff1b;
    case Qt::Key_Tab: return 0xff09;
    case Qt::Key_Backspace: return 0xff08;
    case Qt::Key_Return: return 0xff0d;
    case Qt::Key_Enter: return 0xff8d;
    case Qt::Key_Insert: return 0xff63;
    case Qt::Key_Delete: return 0xffff;
    case Qt::Key_Pause: return 0xff13;
    case Qt::Key_Print: return 0xff61;
    case Qt::Key_Home: return 0xff50;
    case Qt::Key_End: return 0xff57;
    case Qt::Key_Left: return 0xff51;
    case Qt::Key_Up: return 0xff52;
    case Qt::Key_Right: return 0xff53;
    case Qt::Key_Down: return 0xff54;
    case Qt::Key_PageUp: return 0xff55;
    case Qt::Key_PageDown: return 0xff56;
    default: return 0;
    }
}

quint32 x11Modifiers(Qt::KeyboardModifiers modifiers)
{
    quint32 mask = 0;
    if (modifiers & Qt::ShiftModifier)
        mask |= kShiftMask;
    if (modifiers & Qt::ControlModifier)
        mask |= kControlMask;
    if (modifiers & Qt::AltModifier)
        mask |= kMod1Mask;
    if (modifiers & Qt::MetaModifier)
        mask |= kMod4Mask;
    return mask;
}

bool grab(const X11Connection &x, quint32 keycode, quint32 modifiers)
{
    const xcb_window_t root = DefaultRootWindow(x.display);
    bool ok = true;
    for (quint32 variant : kLockVariants) {
        // Checked requests, so a combination already grabbed by another client is reported here
        // rather than later as an async error.
        const xcb_void_cookie_t cookie = xcb_grab_key_checked(x.connection, 1, root, quint16(modifiers | variant),
                                                              xcb_keycode_t(keycode), XCB_GRAB_MODE_ASYNC,
                                                              XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t *error = xcb_request_check(x.connection, cookie)) {
            // xcb hands over the error record, which is freed with free().
            free(error);
            ok = false;
        }
    }
    if (!ok) {
        // Any variant failing undoes all four, so a partial grab is never left behind.
        for (quint32 variant : kLockVariants)
            xcb_ungrab_key(x.connection, xcb_keycode_t(keycode), root, quint16(modifiers | variant));
        xcb_flush(x.connection);
    }
    return ok;
}

void ungrab(const X11Connection &x, quint32 keycode, quint32 modifiers)
{
    const xcb_window_t root = DefaultRootWindow(x.display);
    for (quint32 variant : kLockVariants)
        xcb_ungrab_key(x.connection, xcb_keycode_t(keycode), root, quint16(modifiers | variant));
    // Flushed at once, since ungrab requests have no reply to push them out.
    xcb_flush(x.connection);
}

} // namespace

QxtGlobalShortcut::QxtGlobalShortcut(QObject *parent)
    : QObject(parent)
{
    // The filter is installed even before a shortcut is set; nativeEventFilter ignores events
    // until one is registered.
    if (qGuiApp)
        qGuiApp->installNativeEventFilter(this);
}

QxtGlobalShortcut::~QxtGlobalShortcut()
{
    unregister();
    if (qGuiApp)
        qGuiApp->removeNativeEventFilter(this);
}

bool QxtGlobalShortcut::setShortcut(const QKeySequence &shortcut)
{
    // Releases any previous combination first, so a failed call leaves this object holding
    // nothing.
    unregister();
    m_shortcut = shortcut;
    if (shortcut.isEmpty())
        return false;
    const X11Connection x = x11();
    if (!x.display || !x.connection)
        return false;
    // Only the first combination of a multi-key sequence is grabbed.
    const QKeyCombination combination = shortcut[0];
    const quint32 keysym = keysymFor(combination.key());
    const quint32 keycode = keysym ? XKeysymToKeycode(x.display, keysym) : 0;
    if (!keycode) {
        qDebug() << "QxtGlobalShortcut::setShortcut" << "no key for" << shortcut.toString();
        return false;
    }
    const quint32 modifiers = x11Modifiers(combination.keyboardModifiers());
    // operator[] inserts a count of 0 for a new combination, which is why a failed grab removes
    // the entry again.
    int &holders = grabCounts()[grabKey(keycode, modifiers)];
    if (holders == 0 && !grab(x, keycode, modifiers)) {
        grabCounts().remove(grabKey(keycode, modifiers));
        qDebug() << "QxtGlobalShortcut::setShortcut" << "taken by another program" << shortcut.toString();
        return false;
    }
    ++holders;
    m_keycode = keycode;
    m_modifiers = modifiers;
    m_registered = true;
    return true;
}

void QxtGlobalShortcut::unregister()
{
    if (!m_registered)
        return;
    m_registered = false;
    const quint64 key = grabKey(m_keycode, m_modifiers);
    // Other objects still holding this combination keep the X grab.
    if (--grabCounts()[key] > 0)
        return;
    grabCounts().remove(key);
    const X11Connection x = x11();
    // Without a connection the count entry is still dropped, but nothing is sent to the server.
    if (x.display && x.connection)
        ungrab(x, m_keycode, m_modifiers);
}

void QxtGlobalShortcut::setEnabled(bool enabled)
{
    // Only the emit is affected; the grab stays in place while disabled.
    m_enabled = enabled;
}

void QxtGlobalShortcut::setDisabled(bool disabled)
{
    m_enabled = !disabled;
}

bool QxtGlobalShortcut::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (!m_registered || eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The high bit marks events sent by another client and is cleared so those match as well.
    if ((event->response_type & 0x7f) != kXcbKeyPress)
        return false;
    const auto *key = static_cast<const xcb_key_press_event_t *>(message);
    // key->detail is the pressed keycode, compared after lock bits are masked off.
    if (key->detail != m_keycode || (key->state & kRelevantMask) != m_modifiers)
        return false;
    if (m_enabled)
        emit activated();
    // Another holder of the same combination must see the press too.
    return false;
}
