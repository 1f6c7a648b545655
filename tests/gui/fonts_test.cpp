// The panel's bold titles in Japanese: bold on the screen, from the regular face in memory.
// Its own program: the font rule must be in place before the QApplication exists.
#include "gui/fonts.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPainter>

namespace talviq {
namespace {

const QString kTitle = QString::fromUtf8("接続中の TALVIQ kelo デバイス");

// The number of pixels that the text darkens, drawn black on white.
int ink(const QFont& font) {
  QImage image(400, 40, QImage::Format_Grayscale8);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(image.rect(), Qt::AlignLeft | Qt::AlignVCenter, kTitle);
  painter.end();
  int dark = 0;
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    for (int x = 0; x < image.width(); ++x)
      dark += row[x] < 128 ? 1 : 0;
  }
  return dark;
}

// Qt posts the news of a new application font to the widgets that exist, so a window made
// before it would lay out its first texts in the platform's font: each of them then looks for
// its emoji and Japanese glyphs through every installed family (1.4 MB of font matches).
TEST(PanelFonts, ReachTheWindowThatExistsAndWhatItHoldsAtOnce) {
  const auto families = [](const QWidget& widget) {
    return widget.font().families().join(", ").toStdString();
  };
  const std::string panel = sans_font(9).families().join(", ").toStdString();
  ASSERT_NE(QApplication::font().families().join(", ").toStdString(), panel)
      << "set earlier in this program";
  QWidget window;
  use_panel_fonts();
  EXPECT_EQ(families(window), panel);
  const QLabel label(&window);
  EXPECT_EQ(families(label), panel);
}

TEST(PanelFonts, BoldJapaneseIsDrawnBoldWithoutLoadingTheBoldFace) {
  const int regular = ink(sans_font(11));
  const int bold = ink(sans_font(11, true));
  EXPECT_GT(bold, regular + regular / 10) << "regular " << regular << ", bold " << bold;

  QFile maps("/proc/self/maps");
  ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
  const QString mapped = QString::fromUtf8(maps.readAll());
  EXPECT_FALSE(mapped.contains("CJK-Bold")) << mapped.toStdString();
  EXPECT_TRUE(mapped.contains("CJK-Regular")) << "the Japanese text was drawn from no CJK face";
}

}  // namespace
}  // namespace talviq

int main(int argc, char** argv) {
  talviq::use_regular_cjk_for_bold();
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
