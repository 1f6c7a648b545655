/*
 * Builds the tab's widgets from the saved settings and turns the user's actions into work for the
 * daemon. A discovery sends the credentials off, its answer comes back on the daemon thread, and a
 * queued call brings it to the UI thread, where the table and the combo box are filled. Both then
 * choose through one shared id, `sb_device_`, which is what a save writes, not the widgets' text.
 * A save goes to the configuration file first and to the running poller second. The status line is
 * separate: it is redrawn from the state passed in and keeps only the low-battery flag between
 * calls.
 */
#include "gui/switchbot_tab.hpp"

#include <spdlog/spdlog.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>
#include <string>

#include "core/text_util.hpp"
#include "gui/fonts.hpp"
#include "gui/panel_style.hpp"
#include "gui/prompter.hpp"
#include "gui/switchbot_actions.hpp"
#include "gui/table_columns.hpp"
#include "user_config/user_config.hpp"

namespace talviq {

namespace {

// Also the order of `kColumnSpecs` below, so a new column needs its place in both; `kColumns`
// stays last because it is the count.
enum Column { kDeviceId, kDeviceName, kDeviceType, kHub, kColumns };

constexpr TableColumn kColumnSpecs[kColumns] = {
    {"deviceId", 240}, {"deviceName", 220}, {"deviceType", 140}, {"hub", 240}};

// Matched without regard to case anywhere in a deviceType ("WoPresence" in "WoPresenceV2").
constexpr const char* kMotionTypeWords[] = {"Motion Sensor", "WoPresence", "PresenceSensor",
                                            "Presence Sensor"};

// Takes the length from the view, so the text need not end in a NUL, and reads it as UTF-8, which
// the Japanese literals and the cloud's names need.
QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A member of a device record as text: empty when absent or null. The cloud names texts
// here; anything else is shown as the JSON it is rather than dropped.
QString member_text(const Json& record, const char* key) {
  const Json* value = json_member(record, key);
  if (!value || value->is_null()) return {};
  if (value->is_string()) return qtext(value->get_ref<const std::string&>());
  return qtext(to_wire(*value, TextMode::as_is));
}

// A member of another type counts as not set: a token written as the number 123 gives an empty
// text, not "123".
std::string setting_text(const Json& section, const char* key) {
  const Json* value = json_member(section, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Both sides are lowered before the search, so "MOTION SENSOR" matches too; an empty type matches
// none of the words.
bool is_motion_type(const QString& type) {
  const QString lower = type.toLower();
  for (const char* word : kMotionTypeWords) {
    if (lower.contains(QString::fromLatin1(word).toLower())) return true;
  }
  return false;
}

std::string trimmed(const QString& text) {
  return trim_space(text.toStdString());
}

// A battery value as a whole number, its fraction dropped.
std::string whole_battery(const Json& battery, double value) {
  // Integers are written as they are. A float goes through the truncation: 19.9 gives "19", and
  // -0.4 becomes -0.0, which the addition turns into plain 0.
  if (!battery.is_number_float()) return to_wire(battery, TextMode::as_is);
  return fmt::format("{:.0f}", std::trunc(value) + 0.0);  // + 0.0: no "-0"
}

// The texts stand as the file has them, spaces included; trimming is left to the places that
// compare, send or save them.
struct Saved {
  std::string token;
  std::string secret;
  std::string device_id;
  bool enabled = false;

  // The discovery runs by itself only with both to send.
  bool discovers() const { return !trim_space(token).empty() && !trim_space(secret).empty(); }
};

// A missing "switchbot" member, or one that is no object, reads as an empty object, which leaves
// the three texts empty. `section` refers into `record` or to the static object, so `record` must
// live until the values are copied out.
Saved saved_settings() {
  const Json record = user_config::load();
  static const Json kEmpty = Json::object();
  const Json* found = json_member(record, "switchbot");
  const Json& section = found && found->is_object() ? *found : kEmpty;
  return {setting_text(section, "token"), setting_text(section, "secret"),
          setting_text(section, "device_id"), json_truthy(json_member(section, "enabled"))};
}

}  // namespace

// Reads the file afresh and applies the same test as the constructor, so the two agree as long as
// the file does not change in between.
bool SwitchBotTab::discovers_at_start() {
  return saved_settings().discovers();
}

SwitchBotTab::SwitchBotTab(SwitchBotActions& actions, Prompter& prompter,
                           std::chrono::milliseconds auto_discover_delay, QWidget* parent)
    : QWidget(parent), actions_(actions), prompter_(prompter) {
  const Saved saved = saved_settings();
  // Kept even before any discovery, so that a save without one writes the configured device back
  // instead of an empty id.
  sb_device_ = qtext(saved.device_id);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(0);

  auto* description = new QLabel(
      qtext("SwitchBot Hub + 人感センサーを使う場合のみ設定してください。SwitchBot アプリ → "
            "プロフィール → 設定 → 開発者向けオプション からトークン/シークレットを取得。"));
  set_text_colour(*description, QColor(0x94, 0xa3, 0xc4));
  description->setWordWrap(true);
  description->setMaximumWidth(820);
  description->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(description);
  layout->addSpacing(8);

  auto* form = new QGridLayout;
  form->setSpacing(6);
  form->setColumnStretch(1, 1);
  // Label in column 0, field in column 1, which alone stretches; the grid takes ownership of
  // neither until it is added to the tab's layout, which gives them their parent.
  const auto add_row = [form](int row, const char* label, QWidget* field) {
    auto* text = new QLabel(qtext(label));
    text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->addWidget(text, row, 0);
    form->addWidget(field, row, 1);
  };
  const auto masked_entry = [](const std::string& value) {
    auto* entry = new QLineEdit(qtext(value));
    entry->setEchoMode(QLineEdit::Password);                   // also refuses to copy the text out
    entry->setStyleSheet("lineedit-password-character: 42;");  // "*", not the bullet
    return entry;
  };
  entry_token = masked_entry(saved.token);
  entry_secret = masked_entry(saved.secret);
  cb_device = new QComboBox;
  cb_device->setEditable(false);
  cb_device->setPlaceholderText(qtext("(未選択 — 🔍 検出を押してください)"));
  // The width comes from the 70 characters below, not from the longest device label, so filling
  // the box does not resize the form.
  cb_device->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  cb_device->setMinimumContentsLength(70);
  add_row(0, "Token:", entry_token);
  add_row(1, "Secret:", entry_secret);
  add_row(2, "Device:", cb_device);
  layout->addLayout(form);

  layout->addSpacing(6);
  auto* options = new QHBoxLayout;
  options->setSpacing(6);  // else it takes the tab's 0, and the buttons touch
  chk_enabled = new QCheckBox(qtext("有効 (Enable polling)"));
  chk_enabled->setChecked(saved.enabled);
  btn_save = new QPushButton(qtext("💾 保存 + 再起動"));
  btn_discover = new QPushButton(qtext("🔍 デバイス検出"));
  auto* hint = new QLabel(qtext("(SwitchBot Cloud から自動取得)"));
  hint->setFont(sans_font(8));
  set_text_colour(*hint, QColor(0x94, 0xa3, 0xc4));
  options->addWidget(chk_enabled);
  options->addWidget(btn_save);
  options->addWidget(btn_discover);
  options->addWidget(hint);
  options->addStretch(1);
  layout->addLayout(options);
  layout->addSpacing(8);

  tree_sb = new QTreeWidget;
  setup_table(*tree_sb, kColumnSpecs, 6, Headings::as_columns);
  layout->addWidget(tree_sb, 1);
  layout->addSpacing(8);

  auto* status_box = new QGroupBox(qtext("現在の状態"));
  auto* status_layout = new QVBoxLayout(status_box);
  status_layout->setContentsMargins(8, 8, 8, 8);
  sb_status_label = new QLabel(qtext("—"));
  sb_status_label->setFont(mono_font(10));
  sb_status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // A long error text wraps, and one without breaks is cut at the edge, rather than widening
  // the window past the screen; the tooltip and the log hold it whole.
  sb_status_label->setWordWrap(true);
  sb_status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  status_layout->addWidget(sb_status_label);
  layout->addWidget(status_box);

  connect(btn_save, &QPushButton::clicked, this, [this] { _on_switchbot_save(); });
  connect(btn_discover, &QPushButton::clicked, this, [this] { _on_switchbot_discover(); });
  // Also fires when a selection is cleared, so the handler has to cope with no row selected.
  connect(tree_sb, &QTreeWidget::itemSelectionChanged, this, [this] { _on_switchbot_pick(); });
  // `activated` comes only from the user's choice, not from setCurrentIndex, so the code can move
  // the box without this handler running.
  connect(cb_device, &QComboBox::activated, this,
          [this](int index) { _on_switchbot_combo_pick(index); });

  // Reads the entries when it fires, like a press of the button at that moment.
  if (saved.discovers()) {
    // With `this` as context the timer's call is dropped if the tab is destroyed before the delay
    // is over.
    QTimer::singleShot(auto_discover_delay, this, [this] { _on_switchbot_discover(); });
  }
}

// With no entry current the box shows its placeholder, so that text is what the user sees and what
// is returned.
QString SwitchBotTab::sb_device_display() const {
  return cb_device->currentIndex() < 0 ? cb_device->placeholderText() : cb_device->currentText();
}

QString SwitchBotTab::sb_status() const {
  return sb_status_label->text();
}

void SwitchBotTab::_on_switchbot_discover() {
  const std::string token = trimmed(entry_token->text());
  const std::string secret = trimmed(entry_secret->text());
  if (token.empty() || secret.empty()) {
    prompter_.warning(this, qtext("入力不足"), qtext("Token / Secret を入れてください。"));
    return;
  }
  spdlog::info("→ SwitchBot device discovery");
  // Runs on the daemon thread: it only logs and posts what the UI thread is to show.
  actions_.list_devices(token, secret, [this](const WorkResult<Json>& outcome) {
    if (outcome.ok()) {
      // The device list is copied into the queued call, because `outcome` is only borrowed for
      // this callback and the UI thread runs the call later.
      QMetaObject::invokeMethod(
          this, [this, devices = *outcome.value] { _render_switchbot_devices(devices); },
          Qt::QueuedConnection);
      return;
    }
    // Has to be asked before the error is used, or a stopping daemon would be logged and shown as
    // an error of the request.
    if (outcome.interrupted) {
      // Not a failure of the cloud: the daemon stopped before the answer came.
      QMetaObject::invokeMethod(
          this,
          [this] {
            prompter_.information(this, qtext("検出失敗"), qtext("中断: daemon が停止しました"));
          },
          Qt::QueuedConnection);
      return;
    }
    spdlog::warn("SwitchBot discover err: {}", outcome.error);
    const QString text = qtext(outcome.error);
    QMetaObject::invokeMethod(
        this, [this, text] { prompter_.error(this, qtext("検出失敗"), text); },
        Qt::QueuedConnection);
  });
}

// Record i, table row i and combo entry i are the same device; the combo handlers rely on that
// index. A reply that is no array is treated as an empty list.
void SwitchBotTab::_render_switchbot_devices(const Json& devices) {
  _switchbot_devices.clear();
  if (devices.is_array()) _switchbot_devices.assign(devices.begin(), devices.end());

  tree_sb->clear();
  QList<QTreeWidgetItem*> rows;
  QStringList labels;
  std::optional<std::size_t> first_motion;
  for (std::size_t i = 0; i < _switchbot_devices.size(); ++i) {
    const Json& record = _switchbot_devices[i];
    const QString id = member_text(record, "deviceId");
    const QString name = member_text(record, "deviceName");
    const QString type = member_text(record, "deviceType");
    auto* item = new QTreeWidgetItem;
    item->setText(kDeviceId, id);
    item->setText(kDeviceName, name);
    item->setText(kDeviceType, type);
    item->setText(kHub, member_text(record, "hubDeviceId"));
    rows.push_back(item);
    labels << name + " (" + type + qtext(") — ") + id;
    // Only the first match is kept, so with several sensors the one the cloud lists first is the
    // suggestion.
    if (!first_motion && is_motion_type(type)) first_motion = i;
  }
  tree_sb->addTopLevelItems(rows);
  cb_device->clear();
  cb_device->addItems(labels);

  // Returns with `sb_device_` untouched, so an empty answer does not lose the configured device.
  if (_switchbot_devices.empty()) {
    cb_device->setPlaceholderText(qtext("(0 台 — トークン / シークレットを確認)"));
    cb_device->setCurrentIndex(-1);
    return;
  }
  // The configured id wins, then the first motion sensor, then record 0. With the types Hub,
  // WoPresence and Motion Sensor, `first_motion` is 1; a configured id equal to the Hub's gives 0,
  // and an id not in the list leaves 1.
  std::size_t chosen = first_motion.value_or(0);
  const QString configured = qtext(trimmed(sb_device_));
  if (!configured.isEmpty()) {
    for (std::size_t i = 0; i < _switchbot_devices.size(); ++i) {
      if (member_text(_switchbot_devices[i], "deviceId") == configured) {
        chosen = i;
        break;
      }
    }
  }
  cb_device->setCurrentIndex(static_cast<int>(chosen));
  // Set by hand, since moving the box from code does not call the combo handler. An id that was
  // not found is replaced here, though the file keeps it until a save.
  sb_device_ = member_text(_switchbot_devices[chosen], "deviceId");
  spdlog::info("SwitchBot: {} devices found (auto-selected: {})", _switchbot_devices.size(),
               member_text(_switchbot_devices[chosen], "deviceName").toStdString());
}

// The id is taken from the row and then looked up to move the box along. Should two records share
// an id, the box shows the first of them.
void SwitchBotTab::_on_switchbot_pick() {
  const auto selected = tree_sb->selectedItems();
  if (selected.isEmpty() || selected.front()->columnCount() == 0) return;
  sb_device_ = selected.front()->text(kDeviceId);
  for (std::size_t i = 0; i < _switchbot_devices.size(); ++i) {
    if (member_text(_switchbot_devices[i], "deviceId") == sb_device_) {
      cb_device->setCurrentIndex(static_cast<int>(i));
      return;
    }
  }
}

// The range check matters because the index goes straight into the records. The table's selection
// is left as it is.
void SwitchBotTab::_on_switchbot_combo_pick(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= _switchbot_devices.size()) return;
  sb_device_ = member_text(_switchbot_devices[static_cast<std::size_t>(index)], "deviceId");
}

// Incomplete settings are refused only while polling is enabled; with it off, empty fields can be
// saved, which is how credentials are removed.
void SwitchBotTab::_on_switchbot_save() {
  const std::string token = trimmed(entry_token->text());
  const std::string secret = trimmed(entry_secret->text());
  const std::string device_id = trimmed(sb_device_);
  const bool enabled = chk_enabled->isChecked();
  if (enabled && (token.empty() || secret.empty() || device_id.empty())) {
    prompter_.warning(this, qtext("入力不足"),
                      qtext("Token / Secret / Device ID をすべて入れてください (Enable 時)。"));
    return;
  }
  try {
    // Comes before anything reaches the poller: if the write throws, the function ends and the
    // running poller keeps its old settings.
    user_config::update_switchbot(token, secret, device_id, enabled);
  } catch (const std::exception& e) {
    prompter_.error(this, qtext("保存失敗"), qtext(e.what()));
    return;
  }
  const QString saved_for_next_start =
      qtext("config 保存しました。daemon を Start すると反映されます。");
  // Without a hub there is nothing to configure, so the file alone carries the settings to the
  // next start.
  if (!actions_.has_hub()) {
    prompter_.information(this, qtext("保存完了"), saved_for_next_start);
    return;
  }
  const bool applied = actions_.apply(token, secret, device_id, enabled);
  spdlog::info("💾 SwitchBot config saved ({})", enabled ? "enabled" : "disabled");
  // The daemon is not running: nothing restarted, and the user should not think it did.
  if (!applied) prompter_.information(this, qtext("保存完了"), saved_for_next_start);
}

// The gap between 20 and 25 keeps a wavering reading from warning again and again. Readings of 20,
// 22, 19, 26 and 20 warn at the first and the last: 22 and 19 find the flag still set, and 26
// clears it.
QString SwitchBotTab::battery_part(const MotionState& state, const QString& name) {
  const std::optional<double> value =
      state.battery.is_boolean() ? std::nullopt : json_number(state.battery);
  // A boolean or a value that gives no number shows a dash and leaves the flag alone, so a gap in
  // the readings does not bring a second warning.
  if (!value) return qtext("—");
  // The label shows the value unrounded and the log drops its fraction: 19.5 reads "19.5%" here
  // and "19%" there.
  const QString shown = qtext(to_wire(state.battery, TextMode::as_is));
  if (*value <= 20) {
    if (!_sb_battery_low_alerted) {
      _sb_battery_low_alerted = true;
      spdlog::warn(
          "⚠️ SwitchBot バッテリー残量わずか ({}%) — "
          "電池交換してください "
          "(device={})",
          whole_battery(state.battery, *value), name.toStdString());
    }
    return qtext("🪫 ") + shown + qtext("% ⚠ 要交換");
  }
  if (*value > 25) _sb_battery_low_alerted = false;
  return qtext("🔋 ") + shown + "%";
}

// Rebuilds the whole line on each call. Without a state the tooltip is emptied too, or it would
// still show the previous line.
void SwitchBotTab::_render_switchbot_state(const std::optional<MotionState>& state) {
  if (!state) {
    sb_status_label->setText(qtext("—"));
    sb_status_label->setToolTip({});
    return;
  }
  // An absent and an empty name both become a dash, which is also the name the battery warning
  // logs.
  const QString name =
      state->device_name && !state->device_name->empty() ? qtext(*state->device_name) : qtext("—");
  QString line = (state->enabled ? qtext("✓ 有効") : qtext("○ 無効")) + "  " +
                 (state->detected ? qtext("● 検出中") : qtext("○ 静止")) + "  device=" + name +
                 "  battery=" + battery_part(*state, name) +
                 "  last_poll=" + QString::number(state->last_poll_ts);
  if (state->last_error && !state->last_error->empty())
    line += qtext("  ⚠ ") + qtext(*state->last_error);
  sb_status_label->setText(line);
  sb_status_label->setToolTip(line);
}

}  // namespace talviq
