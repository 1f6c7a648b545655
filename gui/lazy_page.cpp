#include "gui/lazy_page.hpp"

#include <QVBoxLayout>
#include <utility>

namespace talviq {

LazyPage::LazyPage(Build build, std::function<void()> built, QWidget* parent)
    : QWidget(parent), build_(std::move(build)), built_(std::move(built)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

QWidget* LazyPage::contents() {
  if (contents_) return contents_;
  contents_ = build_();
  build_ = nullptr;  // what it held goes
  layout()->addWidget(contents_);
  if (isVisible()) {
    // Shown at once rather than by the layout's later call, and sized now, so that the
    // first paint is the contents' own.
    contents_->show();
    layout()->activate();
  }
  if (built_) std::exchange(built_, nullptr)();
  return contents_;
}

void LazyPage::showEvent(QShowEvent* event) {
  contents();
  QWidget::showEvent(event);
}

}  // namespace talviq
