#include "gui/png_image.hpp"

#include <png.h>

#include <QFile>
#include <QSysInfo>

namespace talviq {

namespace {

constexpr png_uint_32 kLargestSide = 1024;

}  // namespace

QImage read_png(const QString& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  const QByteArray file = QFile::encodeName(path);
  if (!png_image_begin_read_from_file(&png, file.constData())) return {};
  if (png.width > kLargestSide || png.height > kLargestSide) {
    png_image_free(&png);
    return {};
  }
  // QImage's ARGB32 is one 32-bit word per pixel, so its byte order is the machine's.
  png.format = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
  QImage image(static_cast<int>(png.width), static_cast<int>(png.height), QImage::Format_ARGB32);
  if (image.isNull() ||
      !png_image_finish_read(&png, nullptr, image.bits(),
                             static_cast<png_int_32>(image.bytesPerLine()), nullptr)) {
    png_image_free(&png);
    return {};
  }
  return image;
}

}  // namespace talviq
