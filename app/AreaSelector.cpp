/*
 * Shows a frameless dialog over the owner's screenshot in which the user drags out a rectangle,
 * kept in m_selection. A left press starts a new selection unless it lands inside the current one,
 * and moving with the button held stretches it. Release or Enter accepts only a non-empty area,
 * while Escape or a right or middle press rejects. Painting darkens everything outside the
 * selection, outlines it and labels it with its size. showEvent sizes the window to the screenshot
 * and turns the overlay on.
 */
#include "AreaSelector.h"

#include "Screenshot.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QToolTip>

namespace {
constexpr int kShownOverlayAlpha = 85;
constexpr int kLabelGap = 3;
constexpr int kCentreMinimum = 100;
}

AreaSelector::AreaSelector(Screenshot *owner)
    : QDialog(nullptr, Qt::WindowFlags())
    , m_owner(owner)
{
    setAttribute(Qt::WA_QuitOnClose, false);
    setMouseTracking(true);
    setWindowFlags(Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    setCursor(Qt::CrossCursor);
}

// Zero-width or zero-height selections are ignored, so the dialog stays open.
void AreaSelector::grabRect()
{
    const QRect r = m_selection.normalized();
    if (r.width() > 0 && r.height() > 0)
        accept();
}

void AreaSelector::cancel()
{
    reject();
}

void AreaSelector::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_mouseDown = true;
        m_dragStart = event->position().toPoint();
        // A press inside the current selection keeps it rather than clearing it.
        if (!m_selection.contains(m_dragStart)) {
            m_newSelection = true;
            m_selection = QRect();
        }
        update();
    } else if (event->button() == Qt::RightButton || event->button() == Qt::MiddleButton) {
        cancel();
    }
}

void AreaSelector::mouseReleaseEvent(QMouseEvent *)
{
    grabRect();
}

void AreaSelector::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_mouseDown)
        return;
    m_mousePosition = event->position().toPoint();
    if (m_newSelection) {
        // The moving corner is clamped to the window; for example, x = 2000 in a 1920-wide window
        // becomes 1919.
        const QPoint p(qBound(0, m_mousePosition.x(), width() - 1), qBound(0, m_mousePosition.y(), height() - 1));
        // Built from the corners' extremes: QRect::normalized() of a
        // reversed pair leaves both corners out.
        m_selection = QRect(QPoint(qMin(m_dragStart.x(), p.x()), qMin(m_dragStart.y(), p.y())),
                            QPoint(qMax(m_dragStart.x(), p.x()), qMax(m_dragStart.y(), p.y())));
    }
    update();
}

void AreaSelector::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        cancel();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        grabRect();
        break;
    default:
        event->ignore();
        break;
    }
}

// Tries the placements in order: centred in a selection larger than the text and over 100 in each
// side; above it; to its left; below it, right-aligned; then to its right. If none fits, both
// rects stay where boundingRect put them.
void AreaSelector::placeLabel(const QRect &r, const QSize &window, QRect *labelRect, QRect *textRect)
{
    const int textWidth = textRect->width();
    const int textHeight = textRect->height();
    const int rightEdge = window.width() - 1;
    const int bottomEdge = window.height() - 1;

    if (textWidth < r.width() && textHeight < r.height() && r.width() > kCentreMinimum && r.height() > kCentreMinimum) {
        labelRect->moveCenter(r.center());
        textRect->moveCenter(r.center());
    } else if (textHeight < r.top() - kLabelGap && r.left() + textWidth < rightEdge) {
        labelRect->moveBottomLeft(QPoint(r.left(), r.top() - kLabelGap));
        textRect->moveBottomLeft(QPoint(r.left() + 2, r.top() - kLabelGap));
    } else if (textWidth < r.left() - kLabelGap) {
        labelRect->moveTopRight(QPoint(r.left() - kLabelGap, r.top()));
        textRect->moveTopRight(QPoint(r.left() - 5, r.top()));
    } else if (r.bottom() + textHeight + kLabelGap < bottomEdge && textWidth < r.right()) {
        labelRect->moveTopRight(QPoint(r.right(), r.bottom() + kLabelGap));
        textRect->moveTopRight(QPoint(r.right() - 2, r.bottom() + kLabelGap));
    } else if (r.right() + textWidth + kLabelGap < window.width()) {
        labelRect->moveBottomLeft(QPoint(r.right() + kLabelGap, r.bottom()));
        textRect->moveBottomLeft(QPoint(r.right() + 5, r.bottom()));
    }
}

void AreaSelector::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QPixmap photo = m_owner->pixmap();
    painter.drawPixmap(0, 0, photo);
    painter.setFont(QToolTip::font());

    // Shrunk by one so that the outline drawn around it, which reaches one pixel right and down,
    // lands on the selection's edges.
    const QRect r = m_selection.normalized().adjusted(0, 0, -1, -1);

    // The clip leaves out the selection, so the fill darkens only the area around it.
    painter.setClipRegion(QRegion(rect()).subtracted(QRegion(r)));
    painter.fillRect(rect(), QBrush(QColor(0, 0, 0, m_overlayAlpha)));
    painter.setClipRect(rect());
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(r);

    if (m_selection.isNull())
        return;

    // A zero side is shown as 2; for example, a 0×50 selection reads "2x50".
    const int w = m_selection.width() == 0 ? 2 : m_selection.width();
    const int h = m_selection.height() == 0 ? 2 : m_selection.height();
    const QString text = QStringLiteral("%1x%2").arg(w).arg(h);
    QRect textRect = painter.boundingRect(rect(), Qt::AlignLeft, text);
    QRect labelRect = textRect.adjusted(-4, 0, 0, 0);
    placeLabel(r, size(), &labelRect, &textRect);

    painter.setPen(palette().color(QPalette::Active, QPalette::Text));
    painter.setBrush(QBrush(palette().color(QPalette::Base)));
    painter.drawRect(labelRect);
    painter.drawText(textRect, text);
}

void AreaSelector::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The dialog is sized to the screenshot and placed at the origin, so window and pixmap
    // coordinates match.
    resize(m_owner->pixmap().size());
    move(0, 0);
    m_overlayAlpha = kShownOverlayAlpha;
    update();
}
