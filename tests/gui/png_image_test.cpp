/*
 * Writes small PNG files made by libpng into a temporary folder, reads them back through read_png
 * and checks the result. The first test compares pixels, then searches the process's memory map
 * for Qt image plugins. The second goes through a table of unusable paths and expects a null image
 * for each.
 */
#include "gui/png_image.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <QFile>
#include <QString>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace talviq {
namespace {

// PNG bytes of a width × height image whose pixels are RGBA quadruples, made by libpng
// itself: a test that wrote them through Qt would load the image plugins it checks for.
std::vector<unsigned char> png_bytes(int width, int height, const std::vector<uint8_t>& rgba) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call encodes into the
  // buffer and sets size to the bytes written. A row stride of 0 means packed rows, here width × 4
  // bytes.
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::vector<unsigned char> bytes(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, bytes.data(), &size, 0, rgba.data(), 0, nullptr));
  bytes.resize(size);
  return bytes;
}

QString write_file(const test::TempDir& dir, const char* name,
                   const std::vector<unsigned char>& bytes) {
  const auto path = dir.path() / name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return QString::fromStdString(path.string());
}

// Linux lists mapped files here with their paths, so a plugin loaded from Qt's imageformats folder
// shows up by that folder's name.
bool image_plugins_loaded() {
  QFile maps("/proc/self/maps");
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("imageformats");
}

TEST(PngImage, ReadsEveryPixelWithItsAlphaAndLoadsNoImagePlugin) {
  const test::TempDir dir;
  // Red, green, blue, and a half-transparent grey.
  const QString path = write_file(
      dir, "icon.png",
      png_bytes(2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 128, 128, 128, 128}));

  const QImage image = read_png(path);

  ASSERT_EQ(image.size(), QSize(2, 2));
  EXPECT_EQ(image.pixel(0, 0), qRgba(255, 0, 0, 255));
  EXPECT_EQ(image.pixel(1, 0), qRgba(0, 255, 0, 255));
  EXPECT_EQ(image.pixel(0, 1), qRgba(0, 0, 255, 255));
  EXPECT_EQ(image.pixel(1, 1), qRgba(128, 128, 128, 128));
  EXPECT_FALSE(image_plugins_loaded());
}

TEST(PngImage, AFileThatIsNoUsableIconGivesANullImage) {
  const test::TempDir dir;
  const std::vector<unsigned char> good = png_bytes(4, 4, std::vector<uint8_t>(4 * 4 * 4, 200));
  // Half of the bytes still begin with the PNG signature, so this case gets further than the text
  // file does.
  const std::vector<unsigned char> cut(good.begin(), good.begin() + good.size() / 2);
  const std::string text = "not a picture";
  struct Case {
    const char* what;
    QString path;
  };
  // The 2000 × 1 image is a complete, valid PNG, so only its dimensions can get it refused.
  const Case cases[] = {
      {"missing", QString::fromStdString((dir.path() / "none.png").string())},
      {"not a PNG", write_file(dir, "text.png", {text.begin(), text.end()})},
      {"cut short", write_file(dir, "cut.png", cut)},
      {"larger than an icon",
       write_file(dir, "wide.png", png_bytes(2000, 1, std::vector<uint8_t>(2000 * 4, 9)))},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(read_png(c.path).isNull()) << c.what;
}

}  // namespace
}  // namespace talviq
