#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>

class Screenshot;

// A frameless window over the whole desktop showing its photograph, in
// which the user drags out the rectangle to keep.
class AreaSelector : public QDialog
{
    Q_OBJECT

public:
    explicit AreaSelector(Screenshot *owner);

    QRect selectedRect() const { return m_selection; }

    // Where the size label and its text go for a selection r (already
    // shrunk by one at the right and bottom) in a window of the given
    // size; the rectangles come in unplaced and go out placed.
    static void placeLabel(const QRect &r, const QSize &window, QRect *labelRect, QRect *textRect);

public slots:
    void grabRect();
    void cancel();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    Screenshot *m_owner;
    QRect m_selection;
    QPoint m_dragStart;
    QPoint m_mousePosition;
    bool m_mouseDown = false;
    bool m_newSelection = false;
    int m_overlayAlpha = 1;
};
