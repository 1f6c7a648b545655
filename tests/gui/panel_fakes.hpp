// Stand-ins for the panel's seams: message boxes that tests answer, device requests that
// tests read back.
#pragma once

#include <QString>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gui/device_actions.hpp"
#include "gui/pairing_actions.hpp"
#include "gui/prompter.hpp"
#include "gui/switchbot_actions.hpp"

namespace talviq::test {

// Records each box and returns at once, where a real modal box would hold the test up until
// someone closed it. Nothing here is locked, so boxes should be opened and read on one thread.
class RecordingPrompter final : public Prompter {
 public:
  struct Box {
    QString kind;  // "information", "warning", "error", "question", "alert <key>"
    QString title;
    QString text;
  };

  void information(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({"information", title, text});
  }
  void warning(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({"warning", title, text});
  }
  void error(QWidget*, const QString& title, const QString& text) override {
    boxes.push_back({"error", title, text});
  }
  bool question(QWidget*, const QString& title, const QString& text) override {
    // Recorded before the answer is given, so a question answered with no can still be checked for
    // its wording.
    boxes.push_back({"question", title, text});
    return answer;
  }
  void alert(QWidget*, int key, const QString& title, const QString& text) override {
    // The key becomes part of the kind, so an alert with key 3 is found as "alert 3".
    boxes.push_back({"alert " + QString::number(key), title, text});
  }
  // Leaves the recorded boxes in place, so they can still be read afterwards.
  void close_all() override { closed = true; }

  std::vector<Box> boxes;
  bool answer = true;
  bool closed = false;
};

// Writes each request with its argument into one shared list, so a single comparison checks which
// requests came, for which device and in what order. Questions about the hub are not recorded.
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

// Keeps each callback for the test to call, from another thread like the daemon's.
class FakePairingActions final : public PairingActions {
 public:
  bool has_hub() const override { return hub; }
  bool scan_pair_candidates(std::chrono::milliseconds duration, ScanDone done) override {
    // The request and its callback are kept even if the work is refused; only the return value
    // tells the tab. A second scan overwrites the first callback.
    scans.push_back(duration);
    scan_done = std::move(done);
    return loop;
  }
  bool pair_connect(const std::string& address, ConnectDone done) override {
    connects.push_back(address);
    connect_done = std::move(done);
    return loop;
  }

  bool hub = true;
  bool loop = true;  // false: the host refuses the work
  std::vector<std::chrono::milliseconds> scans;
  std::vector<std::string> connects;
  // Filled by a scan request, so a test has to trigger the scan before it calls this.
  ScanDone scan_done;
  ConnectDone connect_done;
};

class FakeSwitchBotActions final : public SwitchBotActions {
 public:
  bool has_hub() const override { return hub; }
  bool list_devices(const std::string& token, const std::string& secret,
                    DevicesDone done) override {
    discoveries.push_back(token + "/" + secret);
    devices_done = std::move(done);
    return loop;
  }
  bool apply(const std::string& token, const std::string& secret, const std::string& device_id,
             bool enabled) override {
    // Token "t", secret "s" and device "d" switched on give "t/s/d/on". This request has no
    // callback, so the return value is the only reply.
    applied.push_back(token + "/" + secret + "/" + device_id + "/" + (enabled ? "on" : "off"));
    return loop;
  }

  bool hub = true;
  bool loop = true;
  std::vector<std::string> discoveries;  // "token/secret"
  std::vector<std::string> applied;      // "token/secret/device/on|off"
  DevicesDone devices_done;
};

// Runs `work` on a thread of its own, as the daemon thread calls completions.
template <typename Work>
void on_other_thread(Work work) {
  // The join makes it acceptable for the work to capture the caller's locals by reference, and a
  // std::thread destroyed unjoined would end the program. Anything the work posts to the GUI
  // thread is still pending on return.
  std::thread(std::move(work)).join();
}

}  // namespace talviq::test
