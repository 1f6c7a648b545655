// Stand-ins for the panel's seams: message boxes that tests answer, device requests that
// tests read back.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "gui/device_actions.hpp"
#include "gui/prompter.hpp"

namespace talviq::test {

class RecordingPrompter final : public Prompter {
 public:
  struct Box {
    QString kind;  // "information", "warning", "question", "alert"
    QString title;
    QString text;
  };

  void information(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({"information", title, text});
  }
  void warning(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({"warning", title, text});
  }
  bool question(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({"question", title, text});
    return answer;
  }
  void alert(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({"alert", title, text});
  }

  std::vector<Box> boxes;
  bool answer = true;
};

class FakeDeviceActions final : public DeviceActions {
 public:
  bool has_hub() const override { return hub; }
  void disconnect_one(int number) override {
    calls.push_back("disconnect_one " + std::to_string(number));
  }
  void power_off_one(int number) override {
    calls.push_back("power_off_one " + std::to_string(number));
  }
  void stop_active() override { calls.push_back("stop_active"); }
  void power_off_all() override { calls.push_back("power_off_all"); }
  void start_active() override { calls.push_back("start_active"); }
  void battery_refresh() override { calls.push_back("battery_refresh"); }

  bool hub = true;
  std::vector<std::string> calls;
};

}  // namespace talviq::test
