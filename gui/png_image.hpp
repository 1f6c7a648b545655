// The window icon, read by libpng itself. Qt's image reader would take one call, but it
// loads every image-format plugin first to ask which of them reads the file: three plugins
// and libjpeg, 0.2 MB of the panel's memory for as long as it runs.
#pragma once

#include <QImage>
#include <QString>

namespace talviq {

// A null image when the file is missing, not a PNG, cut short or larger than an icon.
QImage read_png(const QString& path);

}  // namespace talviq
