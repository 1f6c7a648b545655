// A tab page whose contents are made the first time they are needed: when the page is first
// shown, or when the window reaches into them. A tab nobody opens costs its widgets, fonts
// and glyphs nothing.
#pragma once

#include <QWidget>
#include <functional>

class QShowEvent;

namespace talviq {

class LazyPage final : public QWidget {
 public:
  using Build = std::function<QWidget*()>;
  // `built` runs once the contents are in place and laid out: for what needs their size.
  explicit LazyPage(Build build, std::function<void()> built = {}, QWidget* parent = nullptr);

  // The contents, made now unless they were made before.
  QWidget* contents();
  bool is_built() const { return contents_ != nullptr; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  Build build_;
  std::function<void()> built_;
  QWidget* contents_ = nullptr;
};

}  // namespace talviq
