// Draws the studio's own icons at build time: the five sidebar icons (PNG) and the application icon
// (a Windows icon file, and PNGs at 48, 128 and 256 px for the desktop's icon theme). Everything
// is drawn from simple shapes so that no image file has to be kept in the repository.
//
// Usage: quillsong_draw_icons <icons folder> <application icon file>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>

namespace {

// The sidebar icons share one canvas, one stroke and one colour so that they read as a set.
constexpr int kCanvas = 64;
const QColor kStroke(0xd4, 0xdb, 0xe3);
constexpr double kPen = 4.5;

QPen stroke_pen() {
    QPen pen(kStroke);
    pen.setWidthF(kPen);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

QImage canvas(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void draw_docs(QPainter& p) {
    // A page with a folded corner and three lines of text.
    QPainterPath page;
    page.moveTo(16, 8);
    page.lineTo(38, 8);
    page.lineTo(50, 20);
    page.lineTo(50, 56);
    page.lineTo(16, 56);
    page.closeSubpath();
    p.drawPath(page);
    p.drawPolyline(QPolygonF({QPointF(38, 8), QPointF(38, 20), QPointF(50, 20)}));
    p.drawLine(QPointF(23, 31), QPointF(43, 31));
    p.drawLine(QPointF(23, 39), QPointF(43, 39));
    p.drawLine(QPointF(23, 47), QPointF(35, 47));
}

void draw_search(QPainter& p) {
    // A magnifying glass.
    p.drawEllipse(QPointF(27, 27), 15, 15);
    QPen handle = p.pen();
    handle.setWidthF(kPen * 1.6);
    p.setPen(handle);
    p.drawLine(QPointF(38.5, 38.5), QPointF(53, 53));
}

void draw_remote(QPainter& p) {
    // The "Runs" page: a list of three runs, each a play mark and a line.
    for (const double y : {16.0, 32.0, 48.0}) {
        p.drawPolygon(QPolygonF({QPointF(10, y - 6), QPointF(10, y + 6), QPointF(19, y)}));
        p.drawLine(QPointF(26, y), QPointF(54, y));
    }
}

void draw_user(QPainter& p) {
    // Head and shoulders.
    p.drawEllipse(QPointF(32, 22), 11, 11);
    QPainterPath shoulders;
    shoulders.moveTo(11, 56);
    shoulders.cubicTo(11, 40, 21, 37, 32, 37);
    shoulders.cubicTo(43, 37, 53, 40, 53, 56);
    p.drawPath(shoulders);
}

void draw_settings(QPainter& p) {
    // A gear with eight teeth around a hub.
    constexpr int kTeeth = 8;
    constexpr double kOuter = 25;
    constexpr double kInner = 18;
    QPainterPath gear;
    for (int i = 0; i < kTeeth * 4; ++i) {
        const double angle = (i - 0.5) * std::numbers::pi / (kTeeth * 2);
        const double radius = (i % 4 == 0 || i % 4 == 1) ? kOuter : kInner;
        const QPointF point(32 + radius * std::cos(angle), 32 + radius * std::sin(angle));
        if (i == 0) {
            gear.moveTo(point);
        } else {
            gear.lineTo(point);
        }
    }
    gear.closeSubpath();
    p.drawPath(gear);
    p.drawEllipse(QPointF(32, 32), 7, 7);
}

bool write_sidebar_icon(const QDir& folder, const char* name,
                        const std::function<void(QPainter&)>& draw) {
    QImage image = canvas(kCanvas);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(stroke_pen());
        p.setBrush(Qt::NoBrush);
        draw(p);
    }
    const QString path = folder.filePath(QString::fromLatin1(name));
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// The drop-down boxes' arrow (the style sheet names these files), in three colours: normal,
// hovered or open, disabled. Drawn at twice the size it is shown, for sharp edges.
bool write_combo_arrow(const QDir& folder, const char* name, const QColor& colour) {
    QImage image(20, 12, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawPolygon(QPolygonF({QPointF(1, 1), QPointF(19, 1), QPointF(10, 11)}));
    }
    const QString path = folder.filePath(QString::fromLatin1(name));
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// The application icon: a rounded tile in the studio's teal with a quill nib over sound bars.
QImage app_icon(int size) {
    QImage image = canvas(size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);

    QLinearGradient tile(0, 0, 256, 256);
    tile.setColorAt(0, QColor(0x1f, 0x8a, 0x8a));
    tile.setColorAt(1, QColor(0x18, 0x3a, 0x5a));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 52, 52);

    // Sound bars along the bottom, tallest in the middle.
    p.setBrush(QColor(0xf2, 0xf5, 0xf7));
    const double heights[] = {36, 62, 92, 62, 36};
    for (int i = 0; i < 5; ++i) {
        const double x = 58 + i * 30;
        const double h = heights[i];
        p.drawRoundedRect(QRectF(x, 190 - h, 16, h), 8, 8);
    }

    // A quill nib above the bars.
    QPainterPath nib;
    nib.moveTo(128, 30);
    nib.cubicTo(162, 52, 166, 80, 128, 104);
    nib.cubicTo(90, 80, 94, 52, 128, 30);
    p.setBrush(QColor(0xf2, 0xc1, 0x4e));
    p.drawPath(nib);
    QPen slit(QColor(0x18, 0x3a, 0x5a));
    slit.setWidthF(5);
    slit.setCapStyle(Qt::RoundCap);
    p.setPen(slit);
    p.drawLine(QPointF(128, 50), QPointF(128, 92));
    return image;
}

bool write_app_icon(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImageWriter writer(path, "ico");
    if (!writer.write(app_icon(256))) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path),
                     qPrintable(writer.errorString()));
        return false;
    }
    // The icon must read back, or the studio would start without one.
    QImageReader reader(path, "ico");
    if (reader.read().isNull()) {
        std::fprintf(stderr, "written icon does not read back: %s\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quillsong_draw_icons <icons folder> <App.ico path>\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(folder.absolutePath())) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    bool ok = write_sidebar_icon(folder, "docs_icon.png", draw_docs);
    ok = write_sidebar_icon(folder, "search_icon.png", draw_search) && ok;
    ok = write_sidebar_icon(folder, "remote_icon.png", draw_remote) && ok;
    ok = write_sidebar_icon(folder, "user_icon.png", draw_user) && ok;
    ok = write_sidebar_icon(folder, "settings_icon.png", draw_settings) && ok;
    ok = write_combo_arrow(folder, "combo_arrow.png", QColor(0x9a, 0xa4, 0xaf)) && ok;
    ok = write_combo_arrow(folder, "combo_arrow_on.png", QColor(0x2f, 0xa3, 0xa0)) && ok;
    ok = write_combo_arrow(folder, "combo_arrow_disabled.png", QColor(0x4a, 0x52, 0x5c)) && ok;
    ok = write_app_icon(QString::fromLocal8Bit(argv[2])) && ok;
    // The same icon for the desktop's icon theme, at the sizes menus and launchers ask for.
    for (const int size : {48, 128, 256}) {
        const QString path = folder.filePath(QStringLiteral("app_icon_%1.png").arg(size));
        if (!app_icon(size).save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
