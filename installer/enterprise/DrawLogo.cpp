// Build tool: writes the product mark as a square PNG, for the menu icon of the
// enterprise package and the logo of the installer bundle.
// vexora-draw-logo SIZE OUTPUT.png
#include "widgets/Logo.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[1]) < 16 || std::atoi(argv[1]) > 1024) {
        std::fputs("usage: vexora-draw-logo SIZE OUTPUT.png\n", stderr);
        return 2;
    }
    // Painting needs no display; the build machine may have none.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int size = std::atoi(argv[1]);
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        vexora::drawLogoAt(&painter, 0, 0, size);
    }
    if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "vexora-draw-logo: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
