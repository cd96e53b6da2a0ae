// Draws the console's logo: a white circular emblem (a ring around a pulse line) and the
// product name in white capitals beside it, on a transparent ground, as a 300 dpi RGBA PNG.
// With --icon, the emblem alone on a disc of the console's ground, 256 pixels square: the
// console's icon in the desktop's menu, where a white mark on nothing would vanish on light themes.
// Usage: nimbora-logomark [--icon] OUTPUT.png
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <cstring>

#include "internal/console/theme.h"

namespace {

constexpr int kWidth = 2292;
constexpr int kHeight = 688;
constexpr double kDotsPerInch = 300.0;
constexpr double kInchesPerMetre = 1.0 / 0.0254;

void DrawEmblem(QPainter& painter) {
  const QPointF centre(kHeight / 2.0, kHeight / 2.0);
  const double radius = kHeight / 2.0 - 60.0;
  QPen ring(Qt::white, 46.0);
  painter.setPen(ring);
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(centre, radius, radius);

  // A heartbeat across the ring: the probe's pulse of checks.
  QPainterPath pulse;
  const double x = centre.x();
  const double y = centre.y();
  pulse.moveTo(x - radius + 70, y);
  pulse.lineTo(x - 95, y);
  pulse.lineTo(x - 45, y - 150);
  pulse.lineTo(x + 30, y + 150);
  pulse.lineTo(x + 85, y);
  pulse.lineTo(x + radius - 70, y);
  QPen line(Qt::white, 40.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(line);
  painter.drawPath(pulse);
}

void DrawName(QPainter& painter) {
  const QString name = QStringLiteral("NIMBORA");
  const double left = kHeight + 70.0;
  const double room = kWidth - left - 40.0;
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setBold(true);
  font.setLetterSpacing(QFont::PercentageSpacing, 108);
  font.setPixelSize(100);
  // Grow the name until it fills the room right of the emblem.
  const double width_at_100 = QFontMetricsF(font).horizontalAdvance(name);
  font.setPixelSize(static_cast<int>(100.0 * room / width_at_100));
  const QFontMetricsF metrics(font);
  const double baseline = (kHeight + metrics.capHeight()) / 2.0;
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QPointF(left, baseline), name);
}

QImage Logo() {
  QImage image(kWidth, kHeight, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  const int dots_per_metre = qRound(kDotsPerInch * kInchesPerMetre);
  image.setDotsPerMeterX(dots_per_metre);
  image.setDotsPerMeterY(dots_per_metre);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  DrawEmblem(painter);
  DrawName(painter);
  return image;
}

QImage Icon() {
  constexpr int kSize = 256;
  QImage image(kSize, kSize, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(double(kSize) / kHeight, double(kSize) / kHeight);
  const QString ground = QString::fromLatin1(nimbora::console::kBackgroundHex.data(),
                                             qsizetype(nimbora::console::kBackgroundHex.size()));
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(ground));
  painter.drawEllipse(QPointF(kHeight / 2.0, kHeight / 2.0), kHeight / 2.0, kHeight / 2.0);
  DrawEmblem(painter);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  const bool icon = argc == 3 && std::strcmp(argv[1], "--icon") == 0;
  if (argc != 2 && !icon) {
    std::fprintf(stderr, "usage: nimbora-logomark [--icon] OUTPUT.png\n");
    return 2;
  }
  const char* output = argv[argc - 1];
  // Fonts need an application object, not a screen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);

  const QImage image = icon ? Icon() : Logo();
  if (!image.save(QString::fromLocal8Bit(output), "PNG")) {
    std::fprintf(stderr, "nimbora-logomark: cannot write %s\n", output);
    return 1;
  }
  return 0;
}
