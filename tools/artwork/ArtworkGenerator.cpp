// Draws the client's icon set, dialog backgrounds and tour pictures, and
// synthesises the shutter sound, into the resource folder given on the
// command line. Everything is drawn from shapes (no fonts, no randomness
// beyond a fixed-seed generator), so a run gives the same files each time.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QList>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTransform>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// The palette: one blue for the brand, and the colours of the states.
const QColor kBlue(0x1f, 0x8f, 0xe5);
const QColor kBlueLight(0x5c, 0xb8, 0xff);
const QColor kBlueDark(0x0d, 0x5d, 0xa8);
const QColor kGreen(0x2f, 0xb3, 0x4a);
const QColor kOrange(0xf5, 0x9e, 0x1b);
const QColor kRed(0xe0, 0x46, 0x3a);
const QColor kGrey(0x8d, 0x97, 0xa1);
const QColor kGreyLight(0xc3, 0xcb, 0xd3);
const QColor kGreyDark(0x55, 0x5f, 0x69);
const QColor kInk(0x33, 0x3d, 0x47);
const QColor kPaper(0xff, 0xff, 0xff);
const QColor kFolder(0xf6, 0xc1, 0x4b);
const QColor kFolderDark(0xd9, 0x9a, 0x1e);

// Resource folder taken from the command line. main sets it before the first save, and save and
// saveBytes put it in front of every relative path they are given.
QString g_root;

QImage canvas(int width, int height)
{
    // Every picture starts as a fully transparent premultiplied ARGB image, so any pixel that no
    // shape covers stays see-through in the written PNG.
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void save(const QString &relative, const QImage &image)
{
    const QString path = g_root + "/" + relative;
    // mkpath creates every missing parent folder, so a path such as "dialogs/configuration/1.png"
    // can be written into a new resource folder.
    QDir().mkpath(QFileInfo(path).path());
    QImageWriter writer(path, "png");
    // The image is converted from premultiplied to straight ARGB32 before writing, since PNG
    // stores alpha in that form. A failed write ends the whole run with status 1, and files
    // written before it remain.
    if (!writer.write(image.convertToFormat(QImage::Format_ARGB32))) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

void saveBytes(const QString &relative, const QByteArray &bytes)
{
    const QString path = g_root + "/" + relative;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A short write counts as a failure just like a failed open, so a half-written file also ends
    // the run with status 1.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

// Turns on antialiasing and smooth scaling for every painter in the file. Smooth scaling matters
// where a finished image is drawn scaled, as the tray icon in tour picture 2 and the screenshot
// icon in tour picture 4 are.
struct Painter : QPainter
{
    explicit Painter(QImage *image) : QPainter(image)
    {
        setRenderHint(QPainter::Antialiasing);
        setRenderHint(QPainter::SmoothPixmapTransform);
    }
};

QLinearGradient vertical(const QRectF &r, const QColor &top, const QColor &bottom)
{
    // The gradient runs down the left edge of r. A linear gradient depends only on the position
    // along its axis, so every column of r gets the same top-to-bottom ramp, and points above or
    // below r take the end colours.
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    return g;
}

QColor alpha(QColor c, qreal a)
{
    // Works on its own copy of c, so the palette constants stay unchanged; alpha(kBlue, 0.55)
    // gives the brand blue at 55 percent opacity.
    c.setAlphaF(float(a));
    return c;
}

// ---- shapes ---------------------------------------------------------------

// A cloud filling the rectangle: a flat-bottomed base with three puffs,
// one path of overlapping shapes filled as a whole.
QPainterPath cloudPath(const QRectF &r)
{
    // Every radius and puff position in height is scaled by h only, so the puffs stay round
    // whatever the width. For the tray box (1.75, 4.5, 28.5 x 21) the largest puff is centred at
    // (17.71, 12.48) with radius 7.56, so its top is at 4.92, just inside the box.
    const qreal w = r.width(), h = r.height();
    QPainterPath path;
    // Winding fill makes the overlapping shapes one filled union; with the odd-even rule their
    // overlaps would come out as holes.
    path.setFillRule(Qt::WindingFill);
    path.addRoundedRect(QRectF(r.left(), r.top() + h * 0.46, w, h * 0.54), h * 0.27, h * 0.27);
    // This rectangle fills the dip between the puffs and the base, where the round shapes alone
    // would leave a notch.
    path.addRect(QRectF(r.left() + w * 0.28, r.top() + h * 0.40, w * 0.50, h * 0.40));
    path.addEllipse(QPointF(r.left() + w * 0.30, r.top() + h * 0.55), h * 0.27, h * 0.27);
    path.addEllipse(QPointF(r.left() + w * 0.56, r.top() + h * 0.38), h * 0.36, h * 0.36);
    path.addEllipse(QPointF(r.left() + w * 0.77, r.top() + h * 0.60), h * 0.22, h * 0.22);
    return path;
}

// The outline is the outer half of a stroke round the filled shape, so the
// edges where the shapes overlap inside never show.
void cloud(QPainter &p, const QRectF &r, const QColor &top, const QColor &bottom, const QColor &outline,
           qreal outlineWidth)
{
    const QPainterPath path = cloudPath(r);
    if (outlineWidth > 0) {
        // The pen is centred on the edge, so it is made twice the wanted width, and the fill drawn
        // next covers its inner half. An outline width of 1.5 gives a 3-pixel stroke, of which 1.5
        // pixels stay visible. The brush also fills the inside, so no gap can open between the
        // stroke and the fill.
        p.setPen(QPen(outline, outlineWidth * 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(outline);
        p.drawPath(path);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(vertical(r, top, bottom));
    p.drawPath(path);
    // A soft highlight along the top of the largest puff.
    p.save();
    // The clip keeps the highlight, which is drawn as a whole rectangle, inside the cloud. save
    // and restore take the clip and brush off again, so later drawing is not clipped.
    p.setClipPath(path);
    // The highlight is centred halfway across and 15 percent down the box. It fades from white at
    // alpha 90 to nothing over 0.6 of the height.
    QRadialGradient shine(QPointF(r.left() + r.width() * 0.5, r.top() + r.height() * 0.15), r.height() * 0.6);
    shine.setColorAt(0, QColor(255, 255, 255, 90));
    shine.setColorAt(1, QColor(255, 255, 255, 0));
    p.setBrush(shine);
    p.drawRect(r);
    p.restore();
}

void blueCloud(QPainter &p, const QRectF &r, qreal outline)
{
    cloud(p, r, kBlueLight, kBlue, kBlueDark, outline);
}

// A round badge with a white rim, the glyph drawn in white on it.
void badge(QPainter &p, const QPointF &centre, qreal radius, const QColor &fill,
           const std::function<void(QPainter &, const QPointF &, qreal)> &glyph)
{
    p.setPen(Qt::NoPen);
    p.setBrush(kPaper);
    // The white rim is 22 percent wider than the coloured disc, so a badge of radius 7.5 stands on
    // a white circle of radius 9.15.
    p.drawEllipse(centre, radius + radius * 0.22, radius + radius * 0.22);
    // The disc fades from a slightly lighter to a slightly darker shade of the fill over its own
    // bounding square. The glyph gets the disc's centre and radius, so its sizes scale with the
    // disc.
    p.setBrush(vertical(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), fill.lighter(115),
                        fill.darker(110)));
    p.drawEllipse(centre, radius, radius);
    glyph(p, centre, radius);
}

QPen glyphPen(const QColor &c, qreal width)
{
    QPen pen(c, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

void checkGlyph(QPainter &p, const QPointF &c, qreal r, const QColor &colour = kPaper)
{
    // All glyph sizes are fractions of r, so each glyph fits any badge. At the tray badge radius
    // of 7.5 the tick's stroke is 2.55 pixels.
    p.setPen(glyphPen(colour, r * 0.34));
    p.setBrush(Qt::NoBrush);
    QPainterPath path(QPointF(c.x() - r * 0.48, c.y() + r * 0.02));
    path.lineTo(c.x() - r * 0.12, c.y() + r * 0.38);
    path.lineTo(c.x() + r * 0.50, c.y() - r * 0.36);
    p.drawPath(path);
}

void pauseGlyph(QPainter &p, const QPointF &c, qreal r, const QColor &colour = kPaper)
{
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // The bars are 0.3r wide and r tall and start at -0.42r and 0.12r from the centre. The pair is
    // therefore symmetric, with a gap of 0.24r between the bars.
    const qreal bw = r * 0.30, bh = r * 1.0;
    p.drawRoundedRect(QRectF(c.x() - r * 0.42, c.y() - bh / 2, bw, bh), bw * 0.3, bw * 0.3);
    p.drawRoundedRect(QRectF(c.x() + r * 0.12, c.y() - bh / 2, bw, bh), bw * 0.3, bw * 0.3);
}

void playGlyph(QPainter &p, const QPointF &c, qreal r, const QColor &colour = kPaper)
{
    // The thin round pen rounds off the triangle's corners. The triangle reaches from -0.32r to
    // 0.55r, so it is not centred across its box.
    p.setPen(glyphPen(colour, r * 0.12));
    p.setBrush(colour);
    QPainterPath path(QPointF(c.x() - r * 0.32, c.y() - r * 0.50));
    path.lineTo(c.x() + r * 0.55, c.y());
    path.lineTo(c.x() - r * 0.32, c.y() + r * 0.50);
    path.closeSubpath();
    p.drawPath(path);
}

void crossGlyph(QPainter &p, const QPointF &c, qreal r, const QColor &colour = kPaper)
{
    p.setPen(glyphPen(colour, r * 0.32));
    // The two strokes reach 0.38r from the centre along both diagonals.
    const qreal d = r * 0.38;
    p.drawLine(QPointF(c.x() - d, c.y() - d), QPointF(c.x() + d, c.y() + d));
    p.drawLine(QPointF(c.x() + d, c.y() - d), QPointF(c.x() - d, c.y() + d));
}

void minusGlyph(QPainter &p, const QPointF &c, qreal r, const QColor &colour = kPaper)
{
    p.setPen(glyphPen(colour, r * 0.34));
    p.drawLine(QPointF(c.x() - r * 0.45, c.y()), QPointF(c.x() + r * 0.45, c.y()));
}

// A circular arrow: an arc of 270 degrees with its head; the angle turns
// the whole, so every quarter turn gives a different picture.
void refreshGlyph(QPainter &p, const QPointF &c, qreal r, qreal angle, const QColor &colour, qreal width)
{
    // Drawing happens in a frame moved to c and turned by angle degrees, clockwise on screen.
    // restore gives the caller back its transform and pen.
    p.save();
    p.translate(c);
    p.rotate(angle);
    p.setPen(glyphPen(colour, width));
    p.setBrush(Qt::NoBrush);
    const QRectF box(-r, -r, 2 * r, 2 * r);
    // Qt gives arc angles in sixteenths of a degree, hence the factor of 16.
    p.drawArc(box, 90 * 16, 270 * 16); // from the top, anticlockwise round to the right
    // The head sits at the arc's end (the right), pointing up.
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // The triangle's base lies just below the arc's end at (r, 0) and is 2.5 pen widths wide, and
    // its tip is 1.6 pen widths above. The head therefore keeps its size relative to the stroke.
    QPainterPath head(QPointF(r - width * 1.25, width * 0.2));
    head.lineTo(r + width * 1.25, width * 0.2);
    head.lineTo(r, -width * 1.6);
    head.closeSubpath();
    p.drawPath(head);
    p.restore();
}

void upArrowGlyph(QPainter &p, const QPointF &c, qreal r, const QColor &colour)
{
    // The arrow is filled, not stroked. The head runs from the tip at -r to shoulders at ±0.8r at
    // -0.1r, and the shaft is 0.64r wide down to 0.85r. The update picture draws it white and then
    // smaller in green, which leaves a white border.
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    QPainterPath arrow(QPointF(c.x(), c.y() - r));
    arrow.lineTo(c.x() + r * 0.8, c.y() - r * 0.1);
    arrow.lineTo(c.x() + r * 0.32, c.y() - r * 0.1);
    arrow.lineTo(c.x() + r * 0.32, c.y() + r * 0.85);
    arrow.lineTo(c.x() - r * 0.32, c.y() + r * 0.85);
    arrow.lineTo(c.x() - r * 0.32, c.y() - r * 0.1);
    arrow.lineTo(c.x() - r * 0.8, c.y() - r * 0.1);
    arrow.closeSubpath();
    p.drawPath(arrow);
}

// The letter K of the brand, from three strokes.
void letterK(QPainter &p, const QRectF &r, const QColor &colour)
{
    // The stroke is 22 percent of the box width. The strokes are inset by about half of it, so the
    // round caps stay inside r.
    const qreal stroke = r.width() * 0.22;
    p.setPen(glyphPen(colour, stroke));
    const qreal left = r.left() + stroke * 0.6, top = r.top() + stroke * 0.5, bottom = r.bottom() - stroke * 0.5;
    const qreal mid = r.top() + r.height() * 0.55;
    p.drawLine(QPointF(left, top), QPointF(left, bottom));
    // The arm runs from just right of the stem, at 55 percent of the height, up to the top right.
    // The leg starts further right and a little higher and runs to the bottom right.
    p.drawLine(QPointF(left + stroke * 0.3, mid), QPointF(r.right() - stroke * 0.5, top));
    p.drawLine(QPointF(left + stroke * 1.1, mid - stroke * 0.55), QPointF(r.right() - stroke * 0.4, bottom));
}

void questionGlyph(QPainter &p, const QPointF &c, qreal r, const QColor &colour)
{
    p.setPen(glyphPen(colour, r * 0.26));
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    // arcMoveTo places the start at 160 degrees on the ellipse without drawing. The sweep of -215
    // degrees then runs clockwise over the top to -55 degrees on the lower right, and the line
    // drops from there to just below c.
    path.arcMoveTo(QRectF(c.x() - r * 0.38, c.y() - r * 0.62, r * 0.76, r * 0.70), 160);
    path.arcTo(QRectF(c.x() - r * 0.38, c.y() - r * 0.62, r * 0.76, r * 0.70), 160, -215);
    path.lineTo(c.x(), c.y() + r * 0.18);
    p.drawPath(path);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // The dot sits 0.55r below the centre, apart from the stroke, which ends at 0.18r.
    p.drawEllipse(QPointF(c.x(), c.y() + r * 0.55), r * 0.16, r * 0.16);
}

void infoGlyph(QPainter &p, const QPointF &c, qreal r, const QColor &colour)
{
    p.setPen(glyphPen(colour, r * 0.28));
    p.drawLine(QPointF(c.x(), c.y() - r * 0.08), QPointF(c.x(), c.y() + r * 0.55));
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QPointF(c.x(), c.y() - r * 0.50), r * 0.17, r * 0.17);
}

void powerGlyph(QPainter &p, const QPointF &c, qreal r, const QColor &colour)
{
    p.setPen(glyphPen(colour, r * 0.2));
    p.setBrush(Qt::NoBrush);
    // The box is offset so that the ring's centre lies 0.07r below c. The arc starts at 120
    // degrees and runs 300 degrees anticlockwise to 60 degrees. That leaves a 60-degree gap
    // centred on the top, and the vertical bar passes through it.
    const QRectF box(c.x() - r * 0.55, c.y() - r * 0.48, r * 1.1, r * 1.1);
    p.drawArc(box, 120 * 16, 300 * 16);
    p.drawLine(QPointF(c.x(), c.y() - r * 0.62), QPointF(c.x(), c.y() + r * 0.02));
}

void folderShape(QPainter &p, const QRectF &r, const QColor &light, const QColor &dark)
{
    const qreal w = r.width(), h = r.height();
    QPainterPath back;
    // The back panel has a tab on its top left: the top edge steps down from 12 to 24 percent of
    // the height between 38 and 46 percent of the width.
    back.moveTo(r.left(), r.top() + h * 0.12);
    back.lineTo(r.left() + w * 0.38, r.top() + h * 0.12);
    back.lineTo(r.left() + w * 0.46, r.top() + h * 0.24);
    back.lineTo(r.right(), r.top() + h * 0.24);
    back.lineTo(r.right(), r.bottom());
    back.lineTo(r.left(), r.bottom());
    back.closeSubpath();
    // The pen is a 32nd of the width but at least one pixel: 1 for the 28-wide menu folder and
    // 3.125 for the 100-wide tour folder. The pen stays set for the front panel, so both panels
    // get an outline.
    p.setPen(QPen(dark.darker(110), qMax(1.0, w / 32)));
    p.setBrush(dark);
    p.drawPath(back);
    QPainterPath front;
    // The front panel covers the lower 66 percent, so only the tab and a strip of the darker back
    // show above it.
    front.addRoundedRect(QRectF(r.left(), r.top() + h * 0.34, w, h * 0.66), w * 0.05, w * 0.05);
    p.setBrush(vertical(r, light.lighter(108), light));
    p.drawPath(front);
}

void documentShape(QPainter &p, const QRectF &r)
{
    // The folded corner measures 30 percent of the width in both directions and is cut off the
    // page's top right.
    const qreal fold = r.width() * 0.3;
    QPainterPath page(r.topLeft());
    page.lineTo(r.right() - fold, r.top());
    page.lineTo(r.right(), r.top() + fold);
    page.lineTo(r.bottomRight());
    page.lineTo(r.bottomLeft());
    page.closeSubpath();
    p.setPen(QPen(kGrey, qMax(1.0, r.width() / 20)));
    p.setBrush(kPaper);
    p.drawPath(page);
    // The flap is an open path of two edges. Its fill closes it along the diagonal, while the pen
    // draws only the two edges given.
    QPainterPath corner(QPointF(r.right() - fold, r.top()));
    corner.lineTo(r.right() - fold, r.top() + fold);
    corner.lineTo(r.right(), r.top() + fold);
    p.setBrush(kGreyLight);
    p.drawPath(corner);
}

void gearShape(QPainter &p, const QPointF &c, qreal r, const QColor &colour)
{
    QPainterPath gear;
    const int teeth = 8;
    for (int i = 0; i < teeth * 2; ++i) {
        // The circle is split into 16 slices of pi/8, starting with one centred on angle 0. Even
        // slices lie at the full radius and odd ones at 78 percent, which gives eight teeth.
        // Within a slice the edge is a straight chord, and the step between slices forms a tooth's
        // radial side.
        const qreal a0 = (i - 0.5) * M_PI / teeth, a1 = (i + 0.5) * M_PI / teeth;
        const qreal radius = (i % 2 == 0) ? r : r * 0.78;
        const QPointF p0(c.x() + radius * std::cos(a0), c.y() + radius * std::sin(a0));
        const QPointF p1(c.x() + radius * std::cos(a1), c.y() + radius * std::sin(a1));
        // Only the first point starts the path; each later slice is joined to the previous one.
        if (i == 0)
            gear.moveTo(p0);
        else
            gear.lineTo(p0);
        gear.lineTo(p1);
    }
    gear.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(c, r * 0.34, r * 0.34);
    // The outline is a 14th of the radius but at least one pixel.
    p.setPen(QPen(colour.darker(125), qMax(1.0, r / 14)));
    p.setBrush(vertical(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), colour.lighter(120), colour));
    // Subtracting the hole leaves it truly empty, so whatever lies behind the gear shows through
    // it.
    p.drawPath(gear.subtracted(hole));
}

void personShape(QPainter &p, const QPointF &c, qreal r, const QColor &colour)
{
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // The head is a circle of radius 0.38r centred 0.42r above c, so it ends 0.04r above c. The
    // body's curve peaks at about 0.29r below c, which leaves a gap between head and shoulders.
    // The body's flat bottom lies at c.y + r.
    p.drawEllipse(QPointF(c.x(), c.y() - r * 0.42), r * 0.38, r * 0.38);
    QPainterPath body;
    body.moveTo(c.x() - r * 0.8, c.y() + r);
    body.cubicTo(c.x() - r * 0.8, c.y() + r * 0.05, c.x() + r * 0.8, c.y() + r * 0.05, c.x() + r * 0.8, c.y() + r);
    body.closeSubpath();
    p.drawPath(body);
}

void padlockShape(QPainter &p, const QRectF &r, const QColor &colour)
{
    // The shackle is the upper half of an ellipse over the middle 56 percent of the width. Two
    // short legs run from 35 to 50 percent of the height and reach into the body, which starts at
    // 45 percent.
    p.setPen(glyphPen(colour.darker(115), r.width() * 0.14));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(r.left() + r.width() * 0.22, r.top(), r.width() * 0.56, r.height() * 0.7), 0, 180 * 16);
    p.drawLine(QPointF(r.left() + r.width() * 0.22, r.top() + r.height() * 0.35),
               QPointF(r.left() + r.width() * 0.22, r.top() + r.height() * 0.5));
    p.drawLine(QPointF(r.right() - r.width() * 0.22, r.top() + r.height() * 0.35),
               QPointF(r.right() - r.width() * 0.22, r.top() + r.height() * 0.5));
    p.setPen(Qt::NoPen);
    p.setBrush(vertical(r, colour.lighter(115), colour));
    p.drawRoundedRect(QRectF(r.left() + r.width() * 0.1, r.top() + r.height() * 0.45, r.width() * 0.8,
                             r.height() * 0.55),
                      r.width() * 0.1, r.width() * 0.1);
    p.setBrush(kPaper);
    // The keyhole is a white dot at 70 percent of the height.
    p.drawEllipse(QPointF(r.center().x(), r.top() + r.height() * 0.7), r.width() * 0.08, r.width() * 0.08);
}

// ---- icons ----------------------------------------------------------------

// The brand mark: a white cloud holding a blue K on a blue rounded square.
QImage appMark(int size, bool offline = false)
{
    QImage image = canvas(size, size);
    Painter p(&image);
    // The square is inset by 4 percent on each side and has corners of 20 percent of the size.
    // offline swaps the blues for greys, both here and in the letter.
    const QRectF r(size * 0.04, size * 0.04, size * 0.92, size * 0.92);
    const QColor top = offline ? kGreyLight : kBlueLight, bottom = offline ? kGrey : kBlueDark;
    p.setPen(Qt::NoPen);
    p.setBrush(vertical(r, top, bottom));
    p.drawRoundedRect(r, size * 0.2, size * 0.2);
    const QRectF cloudBox(size * 0.14, size * 0.24, size * 0.72, size * 0.52);
    // The cloud fades from white to a very light blue and has no outline, which a transparent
    // colour and a width of 0 select.
    cloud(p, cloudBox, kPaper, QColor(0xe6, 0xf2, 0xfc), Qt::transparent, 0);
    // Below 24 pixels the letter is left out. At 16 pixels its box would be 3.84 wide with a
    // stroke of 0.84 of a pixel, so the 16-pixel icon shows only the cloud.
    if (size >= 24)
        letterK(p, QRectF(size * 0.40, size * 0.40, size * 0.24, size * 0.30), offline ? kGreyDark : kBlue);
    return image;
}

// Normal is the cloud alone. Done, Paused and Offline add a badge in the lower right corner, and
// Syncing draws a turning arrow on the cloud instead.
enum class TrayState { Normal, Done, Paused, Offline, Syncing };

QImage trayIcon(TrayState state, int frame = 0)
{
    // frame is read only for Syncing, where each step turns the arrow by 90 degrees, so frames 0
    // to 3 make one full turn.
    const int s = 32;
    QImage image = canvas(s, s);
    Painter p(&image);
    // The cloud box leaves 1.75 pixels on each side for the outline. Paused uses muted blues,
    // Offline uses greys, and every other state uses the brand blue.
    const QRectF box(1.75, 4.5, 28.5, 21);
    switch (state) {
    case TrayState::Paused:
        cloud(p, box, QColor(0x9c, 0xc4, 0xe4), QColor(0x6f, 0x9c, 0xc2), QColor(0x4d, 0x74, 0x96), 1.5);
        break;
    case TrayState::Offline:
        cloud(p, box, kGreyLight, kGrey, kGreyDark, 1.5);
        break;
    default:
        blueCloud(p, box, 1.5);
        break;
    }
    // Badges large enough to read at the 16-pixel size of a tray.
    const QPointF corner(23.5, 23.5);
    const qreal badgeRadius = 7.5;
    switch (state) {
    case TrayState::Done:
        badge(p, corner, badgeRadius, kGreen, [](QPainter &q, const QPointF &c, qreal r) { checkGlyph(q, c, r); });
        break;
    case TrayState::Paused:
        badge(p, corner, badgeRadius, kOrange, [](QPainter &q, const QPointF &c, qreal r) { pauseGlyph(q, c, r); });
        break;
    case TrayState::Offline:
        badge(p, corner, badgeRadius, kRed, [](QPainter &q, const QPointF &c, qreal r) { crossGlyph(q, c, r); });
        break;
    case TrayState::Syncing:
        // The arrow sits on the cloud's body, centred at (16, 17), and is drawn white so it reads
        // on the blue.
        refreshGlyph(p, QPointF(16, 17), 5.5, frame * 90.0, kPaper, 2.6);
        break;
    case TrayState::Normal:
        break;
    }
    return image;
}

// The monochrome variants of a menu-bar that tints its icons itself.
QImage menuBarIcon(bool pushed, int mode, int frame = 0)
{
    // mode selects 0 for the plain cloud, 1 for offline, 2 for paused and 3 for syncing; any other
    // number draws like 0. pushed gives white ink, otherwise the ink is black.
    const int s = 22;
    QImage image = canvas(s, s);
    Painter p(&image);
    const QColor ink = pushed ? kPaper : QColor(0, 0, 0);
    const QRectF box(2, 4.5, 18, 13);
    if (mode == 1) { // offline: outline only
        // The 3-pixel pen plus the fill draw the cloud grown by 1.5 pixels. The second fill, with
        // DestinationOut, erases the cloud itself and leaves a 1.5-pixel ring.
        p.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(ink);
        p.drawPath(cloudPath(box));
        p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        p.setPen(Qt::NoPen);
        // DestinationOut uses only the source's alpha, so the brush colour left over from before
        // does not matter.
        p.drawPath(cloudPath(box));
        return image;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawPath(cloudPath(box));
    // From here on every glyph erases what it covers, cutting the pause bars or the arrow out of
    // the solid cloud. The colour passed to the glyph only supplies opacity.
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    if (mode == 2) // paused
        pauseGlyph(p, QPointF(11, 12), 5, QColor(0, 0, 0));
    else if (mode == 3) // syncing, sixteen steps of a turn
        refreshGlyph(p, QPointF(11, 12), 3.6, frame * 22.5, QColor(0, 0, 0), 1.6);
    return image;
}

QImage roundButtonIcon(const QColor &fill, const std::function<void(QPainter &, const QPointF &, qreal)> &glyph)
{
    // The disc has radius 13.5 in a 32-pixel icon. The glyph is given radius 13 about the centre,
    // so its fractions of r match those on the badges.
    QImage image = canvas(32, 32);
    Painter p(&image);
    p.setPen(QPen(fill.darker(125), 1));
    p.setBrush(vertical(QRectF(2, 2, 28, 28), fill.lighter(125), fill.darker(105)));
    p.drawEllipse(QRectF(2.5, 2.5, 27, 27));
    glyph(p, QPointF(16, 16), 13);
    return image;
}

QImage menuIcon(const QString &name)
{
    QImage image = canvas(32, 32);
    Painter p(&image);
    // A name that matches no branch gives a fully transparent 32-pixel image.
    if (name == "open_kelvo") {
        folderShape(p, QRectF(2, 5, 28, 23), kFolder, kFolderDark);
        // A small outlined cloud stands on the folder's front panel.
        blueCloud(p, QRectF(9, 15, 15, 10), 1);
    } else if (name == "launch_website") {
        const QPointF c(16, 16);
        p.setPen(QPen(kBlueDark, 1.2));
        p.setBrush(vertical(QRectF(2, 2, 28, 28), kBlueLight, kBlue));
        p.drawEllipse(c, 13.5, 13.5);
        p.setPen(QPen(QColor(255, 255, 255, 220), 1.6));
        p.setBrush(Qt::NoBrush);
        // The narrow ellipse is the meridian, and the two lines are the equator and the axis.
        p.drawEllipse(c, 6, 13.5);
        p.drawLine(QPointF(16, 2.5), QPointF(16, 29.5));
        p.drawLine(QPointF(2.5, 16), QPointF(29.5, 16));
        // These boxes reach past the top and bottom of the icon. The first arc takes the lower
        // part of an ellipse centred at y 3 and the second the upper part of one centred at y 29,
        // which gives the curved latitude lines above and below the equator.
        p.drawArc(QRectF(4, -4, 24, 14), 200 * 16, 140 * 16);
        p.drawArc(QRectF(4, 22, 24, 14), 20 * 16, 140 * 16);
    } else if (name == "drive_cd_empty") {
        // Used and free space as a disc with a filled share.
        const QPointF c(16, 16);
        p.setPen(QPen(kGrey, 1.2));
        p.setBrush(vertical(QRectF(2, 2, 28, 28), QColor(0xf4, 0xf6, 0xf8), kGreyLight));
        p.drawEllipse(c, 13.5, 13.5);
        p.setPen(Qt::NoPen);
        p.setBrush(kBlue);
        // A negative span runs clockwise, so the blue share covers 125 degrees from the top round
        // to the lower right.
        p.drawPie(QRectF(2.5, 2.5, 27, 27), 90 * 16, -125 * 16);
        p.setBrush(kPaper);
        p.setPen(QPen(kGrey, 1));
        // The white hub with its grey rim is drawn last, over the share.
        p.drawEllipse(c, 4.5, 4.5);
    } else if (name == "screenshot") {
        p.setPen(QPen(kGreyDark.darker(120), 1.2));
        p.setBrush(vertical(QRectF(2, 8, 28, 20), QColor(0x6b, 0x75, 0x80), kGreyDark));
        p.drawRoundedRect(QRectF(2.5, 9, 27, 19), 3.5, 3.5);
        // The second rounded rectangle is the camera's top hump. It is drawn after the body, so
        // its lower half lies over the body.
        p.drawRoundedRect(QRectF(10, 5, 12, 6), 2, 2);
        p.setBrush(kPaper);
        // A white ring with a blue lens inside it, a small white glint, and an orange dot at the
        // upper right.
        p.drawEllipse(QPointF(16, 18.5), 7, 7);
        p.setPen(Qt::NoPen);
        p.setBrush(vertical(QRectF(10, 12, 12, 12), kBlueLight, kBlueDark));
        p.drawEllipse(QPointF(16, 18.5), 5, 5);
        p.setBrush(QColor(255, 255, 255, 200));
        p.drawEllipse(QPointF(14.3, 16.8), 1.6, 1.6);
        p.setBrush(kOrange);
        p.drawEllipse(QPointF(25.5, 13), 1.6, 1.6);
    } else if (name == "preferences") {
        gearShape(p, QPointF(16, 16), 14, QColor(0x7f, 0x8c, 0x99));
    } else if (name == "recentfilelist") {
        documentShape(p, QRectF(5, 2, 20, 26));
        p.setPen(QPen(kBlueLight, 2));
        for (int i = 0; i < 4; ++i)
            p.drawLine(QPointF(9, 11 + i * 4), QPointF(i == 3 ? 15 : 20, 11 + i * 4));
        // The badge shows clock hands: one pointing straight up, one to the right.
        badge(p, QPointF(23.5, 23.5), 6.5, kBlue, [](QPainter &q, const QPointF &c, qreal r) {
            q.setPen(glyphPen(kPaper, r * 0.22));
            q.drawLine(c, QPointF(c.x(), c.y() - r * 0.6));
            q.drawLine(c, QPointF(c.x() + r * 0.45, c.y() + r * 0.1));
        });
    } else if (name == "lock") {
        padlockShape(p, QRectF(5, 2, 22, 28), kOrange);
    } else if (name == "login") {
        personShape(p, QPointF(13, 15), 12, kBlue);
        // The badge holds a right-pointing arrow: a shaft and two diagonal strokes that meet at
        // its tip.
        badge(p, QPointF(24, 23), 6, kGreen, [](QPainter &q, const QPointF &c, qreal r) {
            q.setPen(glyphPen(kPaper, r * 0.3));
            q.drawLine(QPointF(c.x() - r * 0.5, c.y()), QPointF(c.x() + r * 0.45, c.y()));
            q.drawLine(QPointF(c.x() + r * 0.45, c.y()), QPointF(c.x() + r * 0.05, c.y() - r * 0.4));
            q.drawLine(QPointF(c.x() + r * 0.45, c.y()), QPointF(c.x() + r * 0.05, c.y() + r * 0.4));
        });
    }
    return image;
}

// The overlay states of a synchronised item, as small badges.
QImage stateIcon(const QColor &fill, const std::function<void(QPainter &, const QPointF &, qreal)> &glyph)
{
    QImage image = canvas(16, 16);
    Painter p(&image);
    // A badge of radius 6.2 on a rim of about 7.56, which keeps it inside the 16-pixel square with
    // a small margin.
    badge(p, QPointF(8, 8), 6.2, fill, glyph);
    return image;
}

// A share button: a rounded tile with the sharing glyph of three joined dots.
QImage shareButton(const QColor &fill, bool hover)
{
    QImage image = canvas(27, 24);
    Painter p(&image);
    // Hover only lightens the colour and keeps the shape, so the plain and hover images make a
    // pair.
    const QColor base = hover ? fill.lighter(118) : fill;
    p.setPen(QPen(base.darker(120), 1));
    p.setBrush(vertical(QRectF(0, 0, 27, 24), base.lighter(112), base));
    p.drawRoundedRect(QRectF(0.5, 0.5, 26, 23), 4, 4);
    // One dot on the left is joined to two on the right. The lines are drawn first, so the dots
    // cover their ends.
    const QPointF a(9, 12), b(18, 6.5), c(18, 17.5);
    p.setPen(glyphPen(kPaper, 1.6));
    p.drawLine(a, b);
    p.drawLine(a, c);
    p.setPen(Qt::NoPen);
    p.setBrush(kPaper);
    for (const QPointF &dot : {a, b, c})
        p.drawEllipse(dot, 2.8, 2.8);
    return image;
}

// A tab icon of the preferences: the symbol in the top 32 pixels of a
// 45-pixel cell, so the tab's title below it stays clear.
QImage tabIcon(const QString &name)
{
    QImage image = canvas(45, 45);
    Painter p(&image);
    // c is the centre of the upper 32 pixels, used by the account symbol; the other symbols place
    // themselves.
    const QPointF c(22.5, 16);
    if (name == "general") {
        p.setPen(Qt::NoPen);
        p.setBrush(vertical(QRectF(8, 2, 29, 29), kBlueLight, kBlue));
        p.drawRoundedRect(QRectF(8, 2, 29, 29), 6, 6);
        p.setPen(glyphPen(kPaper, 2.4));
        for (int i = 0; i < 3; ++i) {
            const qreal y = 9 + i * 7.5;
            p.drawLine(QPointF(13, y), QPointF(32, y));
        }
        p.setPen(QPen(kBlueDark, 1.4));
        p.setBrush(kPaper);
        p.drawEllipse(QPointF(18, 9), 3, 3);
        p.drawEllipse(QPointF(27, 16.5), 3, 3);
        p.drawEllipse(QPointF(21, 24), 3, 3);
    } else if (name == "bandwidth") {
        p.setPen(QPen(kBlueDark, 1.2));
        p.setBrush(vertical(QRectF(7, 1, 31, 31), kBlueLight, kBlue));
        // The upper half of a disc, from 0 to 180 degrees anticlockwise, centred at (22.5, 18.5)
        // with radius 15.5.
        p.drawPie(QRectF(7, 3, 31, 31), 0, 180 * 16);
        p.setPen(glyphPen(kPaper, 1.6));
        for (int i = 0; i <= 4; ++i) {
            // Five ticks at angles from pi down to 0, so from the left through the top to the
            // right, each running from radius 11 to 14.
            const qreal a = M_PI * (1 - i / 4.0);
            p.drawLine(QPointF(22.5 + 11 * std::cos(a), 18.5 - 11 * std::sin(a)),
                       QPointF(22.5 + 14 * std::cos(a), 18.5 - 14 * std::sin(a)));
        }
        p.setPen(glyphPen(kOrange, 2.6));
        // The needle points pi/3.3 radians, about 54.5 degrees, above the right-hand side.
        p.drawLine(QPointF(22.5, 18.5), QPointF(22.5 + 10 * std::cos(M_PI / 3.3), 18.5 - 10 * std::sin(M_PI / 3.3)));
        p.setPen(Qt::NoPen);
        p.setBrush(kPaper);
        p.drawEllipse(QPointF(22.5, 18.5), 2.5, 2.5);
        p.setPen(glyphPen(kBlue, 2.2));
        p.drawLine(QPointF(9, 26), QPointF(36, 26));
    } else if (name == "proxy") {
        // The lines are drawn first so that the hub and node discs cover their ends.
        const QPointF hub(22.5, 17), n1(10, 6), n2(35, 6), n3(22.5, 30);
        p.setPen(glyphPen(kGreyDark, 2));
        for (const QPointF &n : {n1, n2, n3})
            p.drawLine(hub, n);
        p.setPen(QPen(kBlueDark, 1));
        p.setBrush(vertical(QRectF(16, 11, 13, 13), kBlueLight, kBlue));
        p.drawEllipse(hub, 6.5, 6.5);
        // All three nodes share one gradient across the whole upper part of the cell.
        p.setBrush(vertical(QRectF(0, 0, 45, 32), kGreyLight, kGrey));
        for (const QPointF &n : {n1, n2, n3})
            p.drawEllipse(n, 4.5, 4.5);
    } else if (name == "advanced") {
        // Two gears of different size and colour, the smaller one overlapping the lower right of
        // the larger.
        gearShape(p, QPointF(19, 14), 11, QColor(0x7f, 0x8c, 0x99));
        gearShape(p, QPointF(31, 24), 7, kBlue);
    } else if (name == "account") {
        p.setPen(Qt::NoPen);
        p.setBrush(vertical(QRectF(7, 1, 31, 31), kBlueLight, kBlue));
        p.drawEllipse(c, 15, 15);
        p.save();
        QPainterPath clip;
        // The clip circle has radius 14, one less than the disc. The person's flat bottom lies at
        // y 30, and the clip trims the shoulders to a round edge.
        clip.addEllipse(c, 14, 14);
        p.setClipPath(clip);
        personShape(p, QPointF(22.5, 19), 11, kPaper);
        p.restore();
    }
    return image;
}

// ---- pictures -------------------------------------------------------------

// A light background with a thin brand stripe on top and a faint emblem in
// the lower right, so dark texts anywhere else read well on it.
QImage background(int w, int h, const std::function<void(QPainter &, const QRectF &)> &emblem, bool stripe = true,
                  int buttonBand = 0)
{
    QImage image = canvas(w, h);
    Painter p(&image);
    // The fill fades from white at the top to a very pale blue at the bottom.
    p.fillRect(QRect(0, 0, w, h), vertical(QRectF(0, 0, w, h), QColor(0xff, 0xff, 0xff), QColor(0xed, 0xf4, 0xfa)));
    // Soft shapes at the right edge, very pale.
    p.setPen(Qt::NoPen);
    // Two large circles at alpha 12 and 9, centred near or past the right and bottom edges, so
    // only parts of them show.
    p.setBrush(QColor(0x1f, 0x8f, 0xe5, 12));
    p.drawEllipse(QPointF(w * 1.02, h * 0.95), w * 0.42, w * 0.42);
    p.setBrush(QColor(0x1f, 0x8f, 0xe5, 9));
    p.drawEllipse(QPointF(w * 0.80, h * 1.10), w * 0.34, w * 0.34);
    if (emblem) {
        // Drawn on a layer of its own first, so its parts do not show
        // through one another once it is faded.
        QImage layer = canvas(w, h);
        {
            // The inner block ends the layer's painter before the layer is drawn, so all of its
            // painting is finished by then.
            Painter q(&layer);
            // The emblem's square is 34 percent of the shorter side, set in from the right and
            // raised above any button band. For 504 x 445 with a 39-pixel band, it is 151.3 pixels
            // wide with its top left at (314.9, 232.0).
            const qreal size = qMin(w, h) * 0.34;
            emblem(q, QRectF(w - size * 1.25, h - buttonBand - size * 1.15, size, size));
        }
        // The layer is blended at 12 percent opacity, and the opacity is reset at once so the
        // stripe and band are drawn fully opaque.
        p.setOpacity(0.12);
        p.drawImage(0, 0, layer);
        p.setOpacity(1);
    }
    // The stripe is 4 pixels high and is drawn after the emblem and the circles, over them.
    if (stripe) {
        QLinearGradient g(0, 0, w, 0);
        g.setColorAt(0, kBlueDark);
        g.setColorAt(0.6, kBlue);
        g.setColorAt(1, kBlueLight);
        p.fillRect(QRectF(0, 0, w, 4), g);
    }
    if (buttonBand > 0) {
        // The band is a flat light grey with a one-pixel darker line along its top edge.
        p.fillRect(QRectF(0, h - buttonBand, w, buttonBand), QColor(0xf1, 0xf4, 0xf7));
        p.fillRect(QRectF(0, h - buttonBand, w, 1), QColor(0xd8, 0xdf, 0xe6));
    }
    return image;
}

void emblemCloud(QPainter &p, const QRectF &r)
{
    // The cloud takes 70 percent of the square's height, starting 20 percent down.
    cloud(p, QRectF(r.left(), r.top() + r.height() * 0.2, r.width(), r.height() * 0.7), kBlue, kBlueDark,
          Qt::transparent, 0);
}

void emblemPerson(QPainter &p, const QRectF &r)
{
    personShape(p, r.center(), r.width() * 0.45, kBlueDark);
}

void emblemKey(QPainter &p, const QRectF &r)
{
    // Narrowed by 15 percent on each side, so the lock is taller than it is wide.
    padlockShape(p, r.adjusted(r.width() * 0.15, 0, -r.width() * 0.15, 0), kBlueDark);
}

void emblemFolder(QPainter &p, const QRectF &r)
{
    // Trimmed by 10 percent at the top and 5 at the bottom, so the folder is wider than it is
    // tall.
    folderShape(p, r.adjusted(0, r.height() * 0.1, 0, -r.height() * 0.05), kBlue, kBlueDark);
}

void emblemStar(QPainter &p, const QRectF &r)
{
    QPainterPath star;
    for (int i = 0; i < 10; ++i) {
        // Ten points, starting at the top (-pi/2) and 36 degrees apart. They alternate between an
        // outer radius of half the width and an inner one of 22 percent, which makes a
        // five-pointed star.
        const qreal a = -M_PI / 2 + i * M_PI / 5;
        const qreal radius = (i % 2 == 0 ? 0.5 : 0.22) * r.width();
        const QPointF pt(r.center().x() + radius * std::cos(a), r.center().y() + radius * std::sin(a));
        if (i == 0)
            star.moveTo(pt);
        else
            star.lineTo(pt);
    }
    star.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(kBlueDark);
    p.drawPath(star);
}

void emblemCheck(QPainter &p, const QRectF &r)
{
    p.setPen(Qt::NoPen);
    p.setBrush(kGreen.darker(120));
    p.drawEllipse(r.center(), r.width() * 0.45, r.width() * 0.45);
    // The emblem is drawn into background's separate layer, so DestinationOut only cuts the tick
    // out of that layer's disc. On the finished picture the background shows through the tick. The
    // mode is set back afterwards so later drawing on the layer blends normally.
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    checkGlyph(p, r.center(), r.width() * 0.45, QColor(0, 0, 0));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// The update reminder's window: its texts and buttons take the left and
// the bottom, the picture of a cloud with an arrow up stands on the right.
QImage updateBackground()
{
    // No emblem and no band: only the gradient, the circles and the stripe, with this picture
    // drawn over them.
    QImage image = background(504, 260, nullptr);
    Painter p(&image);
    const QRectF box(392, 40, 96, 66);
    p.setPen(Qt::NoPen);
    // A flat shadow ellipse at alpha 18 sits under the cloud.
    p.setBrush(QColor(0, 40, 80, 18));
    p.drawEllipse(QRectF(398, 104, 84, 10));
    blueCloud(p, box, 1.5);
    // The same arrow is drawn twice, white at size 17 and green at size 12, which leaves a white
    // border round the green one.
    upArrowGlyph(p, QPointF(442, 80), 17, kPaper);
    upArrowGlyph(p, QPointF(442, 80), 12, kGreen);
    return image;
}

QImage shareBackground()
{
    QImage image = background(504, 260, nullptr);
    Painter p(&image);
    // A band of soft clouds along the bottom, below every text of the form.
    p.setOpacity(0.16);
    cloud(p, QRectF(300, 196, 130, 80), kBlue, kBlueDark, Qt::transparent, 0);
    cloud(p, QRectF(400, 206, 110, 66), kBlueLight, kBlue, Qt::transparent, 0);
    cloud(p, QRectF(-20, 214, 120, 70), kBlueLight, kBlue, Qt::transparent, 0);
    p.setOpacity(1);
    // The link symbol: two rounded links.
    p.setPen(glyphPen(alpha(kBlue, 0.55), 4));
    p.setBrush(Qt::NoBrush);
    p.save();
    // The links are drawn in a frame moved to (452, 184) and turned 40 degrees anticlockwise.
    // Their rounded rectangles, from -22 to 4 and from -4 to 22, overlap by 8 pixels.
    p.translate(452, 184);
    p.rotate(-40);
    p.drawRoundedRect(QRectF(-22, -7, 26, 14), 7, 7);
    p.drawRoundedRect(QRectF(-4, -7, 26, 14), 7, 7);
    p.restore();
    return image;
}

// The pointer hint: a bold arrow that curves down to the corner where the
// notification area is, on a see-through picture.
QImage pointerPicture(bool upwards)
{
    QImage image = canvas(200, 274);
    Painter p(&image);
    if (upwards) {
        // For the upward picture the whole frame is mirrored top to bottom, so the same path
        // points to the top corner. The shadow's offset is mirrored along with it.
        p.translate(0, 274);
        p.scale(1, -1);
    }
    QPainterPath spine(QPointF(40, 30));
    spine.cubicTo(QPointF(40, 150), QPointF(90, 200), QPointF(150, 214));
    QPainterPathStroker stroker;
    // The stroker turns the curved spine into a filled outline 26 pixels wide with round ends.
    stroker.setWidth(26);
    stroker.setCapStyle(Qt::RoundCap);
    QPainterPath shaft = stroker.createStroke(spine);
    QPainterPath head(QPointF(186, 226));
    head.lineTo(128, 254);
    head.lineTo(140, 178);
    head.closeSubpath();
    // Uniting the shaft and the head and then simplifying gives one outline without inner edges,
    // so the white pen draws only round the outside of the arrow.
    const QPainterPath arrow = shaft.united(head).simplified();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 30, 60, 60));
    // The shadow is the same arrow moved 4 pixels right and 5 down, drawn first at low opacity.
    p.drawPath(arrow.translated(4, 5));
    p.setPen(QPen(kPaper, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QLinearGradient g(40, 30, 186, 240);
    g.setColorAt(0, kBlueLight);
    g.setColorAt(1, kBlueDark);
    p.setBrush(g);
    p.drawPath(arrow);
    return image;
}

// A small screen with a taskbar, the frame of several tour pictures.
void screen(QPainter &p, const QRectF &r, bool menuBarOnTop)
{
    p.setPen(QPen(kGreyDark, 2));
    p.setBrush(vertical(r, QColor(0xdf, 0xee, 0xfa), QColor(0xb9, 0xd6, 0xef)));
    p.drawRoundedRect(r, 6, 6);
    // With the bar on top, it is a light 14-pixel strip; otherwise it is a dark 16-pixel taskbar
    // along the bottom. Both are inset one pixel inside the frame.
    const QRectF bar = menuBarOnTop ? QRectF(r.left() + 1, r.top() + 1, r.width() - 2, 14)
                                    : QRectF(r.left() + 1, r.bottom() - 17, r.width() - 2, 16);
    p.setPen(Qt::NoPen);
    p.setBrush(menuBarOnTop ? QColor(0xf4, 0xf6, 0xf8) : QColor(0x2f, 0x3a, 0x46));
    p.drawRect(bar);
}

QImage tourPicture(int index, bool mac)
{
    // index 1 to 5 picks a picture, and any other value gives the overview. mac moves the bar and
    // the icon.
    const int w = 440, h = 190;
    QImage image = canvas(w, h);
    Painter p(&image);
    switch (index) {
    case 1: { // the folder, the service and another computer kept alike
        folderShape(p, QRectF(40, 62, 100, 82), kFolder, kFolderDark);
        blueCloud(p, QRectF(68, 98, 46, 32), 1.5);
        blueCloud(p, QRectF(170, 20, 110, 76), 2);
        screen(p, QRectF(310, 60, 100, 72), mac);
        // The two dark rectangles are the monitor's neck and foot below the screen.
        p.fillRect(QRectF(350, 132, 20, 12), kGreyDark);
        p.fillRect(QRectF(336, 144, 48, 5), kGreyDark);
        p.setPen(QPen(kBlue, 3, Qt::DashLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Dashed arcs lead from the folder towards the cloud and from the cloud towards the
        // screen, with a green circular arrow between them below.
        p.drawArc(QRectF(90, 40, 140, 90), 100 * 16, 70 * 16);
        p.drawArc(QRectF(220, 40, 140, 90), 10 * 16, 70 * 16);
        refreshGlyph(p, QPointF(225, 140), 16, 0, kGreen, 5);
        break;
    }
    case 2: { // the icon in the notification area and its menu
        const QRectF scr(60, 10, 320, 170);
        screen(p, scr, mac);
        // The icon sits in the bar: at y 18 in the top bar, which spans 11 to 25, or at y 171 in
        // the bottom taskbar, which spans 163 to 179. The menu opens below it or above it
        // accordingly.
        const QPointF icon = mac ? QPointF(320, 18) : QPointF(330, 171);
        const QRectF menu = mac ? QRectF(250, 28, 110, 100) : QRectF(260, 56, 110, 104);
        p.setPen(QPen(kGrey, 1));
        p.setBrush(kPaper);
        p.drawRoundedRect(menu, 4, 4);
        for (int i = 0; i < 5; ++i) {
            const qreal y = menu.top() + 14 + i * 19;
            p.setPen(Qt::NoPen);
            p.setBrush(i == 0 ? kBlue : kGreyLight);
            p.drawRoundedRect(QRectF(menu.left() + 10, y - 5, 12, 10), 2, 2);
            // Each row has a square icon, blue in the first row, and a text bar whose length
            // cycles through 60, 48 and 36.
            p.drawRoundedRect(QRectF(menu.left() + 28, y - 3, 60 - (i % 3) * 12, 6), 3, 3);
        }
        p.setPen(QPen(kOrange, 3));
        p.setBrush(Qt::NoBrush);
        // An orange ring of radius 13 marks the icon, and the 32-pixel tray icon is drawn scaled
        // down to 18 pixels inside it.
        p.drawEllipse(icon, 13, 13);
        p.drawImage(QRectF(icon.x() - 9, icon.y() - 9, 18, 18), trayIcon(TrayState::Normal));
        break;
    }
    case 3: { // a file's context menu with the link entry
        documentShape(p, QRectF(70, 40, 80, 104));
        p.setPen(QPen(kBlueLight, 4, Qt::SolidLine, Qt::RoundCap));
        for (int i = 0; i < 4; ++i)
            p.drawLine(QPointF(86, 78 + i * 14), QPointF(i == 3 ? 112 : 134, 78 + i * 14));
        const QRectF menu(190, 20, 190, 150);
        p.setPen(QPen(kGrey, 1));
        p.setBrush(kPaper);
        p.drawRoundedRect(menu, 4, 4);
        // Six rows 23 pixels apart. The fourth (i == 3) is highlighted in pale blue and gets a
        // small cloud and a longer blue text bar; the others get grey bars of 70 or 100.
        for (int i = 0; i < 6; ++i) {
            const QRectF row(menu.left() + 6, menu.top() + 8 + i * 23, menu.width() - 12, 20);
            const bool ours = i == 3;
            p.setPen(Qt::NoPen);
            p.setBrush(ours ? alpha(kBlue, 0.18) : Qt::transparent);
            p.drawRoundedRect(row, 3, 3);
            if (ours)
                blueCloud(p, QRectF(row.left() + 4, row.top() + 3, 20, 14), 1);
            p.setBrush(ours ? kBlue : kGreyLight);
            p.drawRoundedRect(QRectF(row.left() + 32, row.top() + 7, ours ? 110 : 70 + (i % 2) * 30, 6), 3, 3);
        }
        p.setPen(QPen(kInk, 2));
        p.setBrush(kPaper);
        // A mouse pointer drawn as an outlined polygon, resting on the highlighted row.
        QPainterPath pointer(QPointF(330, 104));
        pointer.lineTo(330, 128);
        pointer.lineTo(336, 122);
        pointer.lineTo(341, 133);
        pointer.lineTo(345, 131);
        pointer.lineTo(340, 120);
        pointer.lineTo(348, 120);
        pointer.closeSubpath();
        p.drawPath(pointer);
        break;
    }
    case 4: { // an area of the screen chosen for a screenshot
        const QRectF scr(40, 10, 300, 170);
        screen(p, scr, mac);
        const QRectF area(100, 50, 150, 90);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 50));
        QPainterPath shade;
        shade.addRoundedRect(scr.adjusted(1, 1, -1, -1), 5, 5);
        QPainterPath hole;
        hole.addRect(area);
        // The shade covers the whole screen except the chosen area, which subtracting it leaves
        // clear.
        p.drawPath(shade.subtracted(hole));
        p.setPen(QPen(kBlue, 2, Qt::DashLine));
        p.setBrush(Qt::NoBrush);
        p.drawRect(area);
        p.setPen(Qt::NoPen);
        p.setBrush(kBlue);
        // Square handles of 6 pixels, centred on the four corners.
        for (const QPointF &corner : {area.topLeft(), area.topRight(), area.bottomLeft(), area.bottomRight()})
            p.drawRect(QRectF(corner.x() - 3, corner.y() - 3, 6, 6));
        // The 32-pixel menu icon is drawn at twice its size beside the screen.
        p.drawImage(QRectF(350, 60, 64, 64), menuIcon("screenshot"));
        break;
    }
    case 5: { // the files in a browser anywhere
        const QRectF win(50, 10, 340, 170);
        p.setPen(QPen(kGrey, 1.5));
        p.setBrush(kPaper);
        p.drawRoundedRect(win, 6, 6);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xe9, 0xee, 0xf3));
        p.drawRoundedRect(QRectF(win.left() + 1, win.top() + 1, win.width() - 2, 26), 5, 5);
        for (int i = 0; i < 3; ++i) {
            // Three window buttons in red, orange and green, followed by an address field.
            p.setBrush(i == 0 ? kRed : i == 1 ? kOrange : kGreen);
            p.drawEllipse(QPointF(win.left() + 14 + i * 13, win.top() + 14), 4, 4);
        }
        p.setBrush(kPaper);
        p.drawRoundedRect(QRectF(win.left() + 60, win.top() + 6, 200, 15), 7, 7);
        blueCloud(p, QRectF(win.left() + 14, win.top() + 38, 40, 28), 1);
        for (int row = 0; row < 2; ++row) {
            for (int col = 0; col < 4; ++col) {
                const QRectF tile(win.left() + 80 + col * 62, win.top() + 40 + row * 62, 50, 52);
                // (row + col) % 3 == 0 makes tiles (0,0), (0,3) and (1,2) into folders and the
                // other five into documents.
                if ((row + col) % 3 == 0)
                    folderShape(p, tile.adjusted(4, 6, -4, -10), kFolder, kFolderDark);
                else
                    documentShape(p, tile.adjusted(10, 2, -10, -8));
                p.setPen(Qt::NoPen);
                p.setBrush(kGreyLight);
                // A grey bar under each tile stands for its name.
                p.drawRoundedRect(QRectF(tile.left() + 8, tile.bottom() - 4, 34, 4), 2, 2);
            }
        }
        break;
    }
    default: { // the tour as a whole: one cloud and the ways into it
        // A cloud with an up arrow, joined by dashed lines to a folder on the lower left and a
        // screen on the lower right.
        blueCloud(p, QRectF(150, 30, 140, 96), 2);
        upArrowGlyph(p, QPointF(220, 84), 22, kPaper);
        p.setPen(QPen(kBlue, 3, Qt::DashLine, Qt::RoundCap));
        p.drawLine(QPointF(80, 150), QPointF(160, 110));
        p.drawLine(QPointF(360, 150), QPointF(280, 110));
        folderShape(p, QRectF(40, 140, 50, 40), kFolder, kFolderDark);
        screen(p, QRectF(350, 140, 56, 40), mac);
        break;
    }
    }
    return image;
}

// ---- files of other kinds -------------------------------------------------

// An icon file holding PNG images of the given sizes.
QByteArray iconFile(const QList<int> &sizes)
{
    QList<QByteArray> images;
    for (int size : sizes) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        // Each size is drawn at that size rather than scaled from one picture, and kept as PNG
        // bytes.
        writer.write(appMark(size).convertToFormat(QImage::Format_ARGB32));
        images << png;
    }
    QByteArray out;
    // Every number in the file is little-endian: u16 writes two bytes and u32 four, low byte
    // first.
    auto u16 = [&out](quint16 v) { out.append(char(v & 0xff)).append(char(v >> 8)); };
    auto u32 = [&out](quint32 v) {
        for (int i = 0; i < 4; ++i)
            out.append(char((v >> (8 * i)) & 0xff));
    };
    // The header is a reserved zero, type 1 for an icon, and the count of images.
    u16(0);
    u16(1);
    u16(quint16(sizes.size()));
    // Image data starts after the 6-byte header and one 16-byte entry per image, which is 70 for
    // the four sizes main passes. Each entry then moves the offset on by the size of its PNG.
    quint32 offset = 6 + 16 * quint32(sizes.size());
    for (int i = 0; i < sizes.size(); ++i) {
        // Width and height take one byte each, with 0 standing for 256, so the 256-pixel image is
        // written as 0.
        out.append(char(sizes[i] >= 256 ? 0 : sizes[i]));
        out.append(char(sizes[i] >= 256 ? 0 : sizes[i]));
        // No palette and a reserved zero, followed by one plane and 32 bits per pixel.
        out.append(char(0));
        out.append(char(0));
        u16(1);
        u16(32);
        u32(quint32(images[i].size()));
        u32(offset);
        offset += quint32(images[i].size());
    }
    // The PNGs follow in the order of their entries, so each offset computed above points at its
    // own image.
    for (const QByteArray &png : images)
        out += png;
    return out;
}

// The shutter: two short clicks of filtered noise over a low thump, the
// second one fainter, as a mirror and then a curtain close.
QByteArray shutterSound()
{
    // 22050 samples a second of mono 16-bit sound. Twenty-four hundredths of a second gives 5292
    // samples.
    const int rate = 22050;
    const int length = rate * 24 / 100;
    QList<double> samples(length, 0.0);
    // A fixed starting value for the generator, so every run makes the same bytes.
    quint32 seed = 0x4b454c56u;
    auto noise = [&seed]() {
        // A linear congruential step that wraps through unsigned overflow modulo 2^32. The result
        // takes 16 bits from the middle of the state and maps 0 to 65535 onto -1 up to just under
        // 1.
        seed = seed * 1664525u + 1013904223u;
        return ((seed >> 8) & 0xffff) / 32768.0 - 1.0;
    };
    // Each click adds, from its start to the end of the buffer, noise smoothed by a one-pole
    // low-pass filter plus a decaying 160 Hz sine. brightness is the filter's step size: the
    // closer it is to 1, the more of the fast noise gets through.
    auto click = [&](double start, double gain, double brightness) {
        // The start time becomes a sample index by truncation: 0.004 s gives 88 and 0.095 s gives
        // 2094.
        const int from = int(start * rate);
        double low = 0;
        for (int i = from; i < length; ++i) {
            const double t = double(i - from) / rate;
            // The noise dies away with a time constant of 12 ms and the thump with one of 20 ms,
            // so each click stays short even though its loop runs to the end.
            const double envelope = std::exp(-t / 0.012);
            low += brightness * (noise() - low);
            const double thump = std::sin(2 * M_PI * 160 * t) * std::exp(-t / 0.02);
            samples[i] += gain * (envelope * low * 0.9 + thump * 0.45);
        }
    };
    // Both clicks draw from the same generator, so their order fixes which noise each gets. The
    // second starts 95 ms in and is quieter and brighter.
    click(0.004, 0.85, 0.55);
    click(0.095, 0.6, 0.75);
    QByteArray data;
    for (int i = 0; i < length; ++i) {
        // The last 200 samples fade linearly to zero, so the sound ends without a step; 100
        // samples from the end the fade is 0.5.
        const double fade = i > length - 200 ? (length - i) / 200.0 : 1.0;
        // The sum of the clicks is clamped to -1..1 before scaling to 30000, so it can never wrap
        // past the 16-bit range.
        const int v = int(std::lround(qBound(-1.0, samples[i] * fade, 1.0) * 30000));
        // Written low byte first; masking a negative int keeps its two's-complement bytes.
        data.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
    }
    QByteArray out;
    auto u16 = [&out](quint16 v) { out.append(char(v & 0xff)).append(char(v >> 8)); };
    auto u32 = [&out](quint32 v) {
        for (int i = 0; i < 4; ++i)
            out.append(char((v >> (8 * i)) & 0xff));
    };
    out += "RIFF";
    // The RIFF size is the file size less 8, that is the 36 header bytes after this field plus the
    // data.
    u32(quint32(36 + data.size()));
    out += "WAVEfmt ";
    // A 16-byte format chunk follows: PCM (1), one channel, the sample rate, rate * 2 bytes per
    // second, 2 bytes per frame, and 16 bits per sample.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(quint32(data.size()));
    out += data;
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    // Exactly one argument, the resource folder, is accepted; anything else prints the usage and
    // returns status 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <resource folder>\n", argv[0]);
        return 2;
    }
    // Must be set before the first save, because every output path starts with it.
    g_root = QString::fromLocal8Bit(argv[1]);

    // icons: the application and the tray
    save("icons/icon_48x48.png", appMark(48));
    save("icons/logo.png", appMark(128));
    save("icons/logo_offline.png", appMark(128, true));
    // The icon file holds the app mark at 16, 32, 48 and 256 pixels.
    saveBytes("icons/icon.ico", iconFile({16, 32, 48, 256}));
    save("icons/tray_icon.png", trayIcon(TrayState::Normal));
    save("icons/sync_done.png", trayIcon(TrayState::Done));
    save("icons/pause_sync.png", trayIcon(TrayState::Paused));
    save("icons/offline.png", trayIcon(TrayState::Offline));
    // Four syncing frames, named with a zero before the frame number (00 to 03).
    for (int frame = 0; frame < 4; ++frame)
        save(QString("icons/syn_refresh0%1.png").arg(frame), trayIcon(TrayState::Syncing, frame));
    save("icons/tray_icon_mac.png", menuBarIcon(false, 0));
    save("icons/tray_icon_pushed_mac.png", menuBarIcon(true, 0));
    save("icons/tray_icon_offline_mac.png", menuBarIcon(false, 1));
    save("icons/tray_icon_pause_mac.png", menuBarIcon(false, 2));
    save("icons/tray_icon_pause_pushed_mac.png", menuBarIcon(true, 2));
    // Sixteen menu-bar syncing frames, numbered 0 to 15 without padding.
    for (int frame = 0; frame < 16; ++frame)
        save(QString("icons/tray_sync%1_mac.png").arg(frame), menuBarIcon(false, 3, frame));

    // icons: the menu
    for (const char *name : {"open_kelvo", "launch_website", "drive_cd_empty", "screenshot", "preferences",
                             "recentfilelist", "lock", "login"})
        save(QString("icons/%1.png").arg(name), menuIcon(name));
    save("icons/help.png", roundButtonIcon(kBlue, [](QPainter &p, const QPointF &c, qreal r) {
             questionGlyph(p, c, r, kPaper);
         }));
    save("icons/about.png", roundButtonIcon(kBlue, [](QPainter &p, const QPointF &c, qreal r) {
             infoGlyph(p, c, r, kPaper);
         }));
    save("icons/control_pause_blue.png", roundButtonIcon(kBlue, [](QPainter &p, const QPointF &c, qreal r) {
             // The bars are drawn at 0.8 of the disc radius, smaller than on a badge.
             pauseGlyph(p, c, r * 0.8);
         }));
    save("icons/control_play_blue.png", roundButtonIcon(kBlue, [](QPainter &p, const QPointF &c, qreal r) {
             playGlyph(p, QPointF(c.x() + 1, c.y()), r * 0.85);
         }));
    save("icons/exit.png", roundButtonIcon(kRed, [](QPainter &p, const QPointF &c, qreal r) {
             powerGlyph(p, c, r, kPaper);
         }));

    // icons: item states and the public-link dialog
    save("icons/state_updated.png", stateIcon(kGreen, [](QPainter &p, const QPointF &c, qreal r) {
             checkGlyph(p, c, r);
         }));
    save("icons/state_updating.png", stateIcon(kBlue, [](QPainter &p, const QPointF &c, qreal r) {
             // The arrow's radius is half the badge's, and its pen is 0.26 of the badge radius.
             refreshGlyph(p, c, r * 0.5, 0, kPaper, r * 0.26);
         }));
    save("icons/state_ignored.png", stateIcon(kGrey, [](QPainter &p, const QPointF &c, qreal r) {
             minusGlyph(p, c, r);
         }));
    // Two button colours, each saved as a plain tile and a lighter hover tile.
    const QColor sinaRed(0xe6, 0x4b, 0x3c), qqBlue(0x2b, 0x8f, 0xd6);
    save("icons/weibosina01.png", shareButton(sinaRed, false));
    save("icons/weibosina02.png", shareButton(sinaRed, true));
    save("icons/weiboqq01.png", shareButton(qqBlue, false));
    save("icons/weiboqq02.png", shareButton(qqBlue, true));

    // pictures of the dialogs
    save("icons/update.png", updateBackground());
    save("icons/share_bg.png", shareBackground());
    save("icons/pc_pointer.png", pointerPicture(false));
    save("icons/mac_pointer.png", pointerPicture(true));
    // The button band is 445 - 406 = 39 pixels high. Each configuration page gets it at the
    // bottom, with the emblem raised above it.
    const int band = 445 - 406;
    save("dialogs/configuration/1.png", background(504, 445, emblemCloud, true, band));
    save("dialogs/configuration/2.png", background(504, 445, emblemPerson, true, band));
    save("dialogs/configuration/3.png", background(504, 445, emblemKey, true, band));
    save("dialogs/configuration/4.png", background(504, 445, emblemFolder, true, band));
    save("dialogs/configuration/5.png", background(504, 445, emblemStar, true, band));
    save("dialogs/configuration/end.png", background(504, 445, emblemCheck, true, band));
    // Each tour picture is saved twice, once with the bottom taskbar and once with the top bar.
    for (int i = 1; i <= 5; ++i) {
        save(QString("dialogs/configuration/win_tour0%1.png").arg(i), tourPicture(i, false));
        save(QString("dialogs/configuration/mac_tour0%1.png").arg(i), tourPicture(i, true));
    }
    // Index 0 matches no case, so the overview picture is drawn, with the bottom taskbar.
    save("dialogs/configuration/tour.png", tourPicture(0, false));
    // The preferences background has neither the stripe nor a band.
    save("dialogs/preferences/bg.png", background(390, 406, emblemCloud, false));
    for (const char *name : {"general", "bandwidth", "proxy", "advanced", "account"})
        save(QString("dialogs/preferences/%1.png").arg(name), tabIcon(name));

    // Written last, as raw WAV bytes.
    saveBytes("sounds/CameraShutter.wav", shutterSound());
    return 0;
}
