// A WebSocket client's messages, one per line of the input, through the whole command
// dispatch: a hub on simulated devices, a scripted cloud API and an in-memory client.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/hub_session.hpp"

using namespace talviq;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  fuzz::private_config_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> messages;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const auto end = input.find('\n');
    messages.emplace_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  fuzz::HubSession session;
  session.cloud->fallback = Json::parse(R"({"moveDetected": true, "deviceName": "s"})");
  session.serve(messages);
  return 0;
}
