/*
 * Renders the adapters' link counts as one line, in list order.
 */
#include "daemon/ble/ble_central.hpp"

namespace talviq {

std::string slots_text(const std::vector<AdapterStatus>& adapters) {
  std::string text;
  for (const auto& adapter : adapters) {
    // Empty only before the first adapter, so no separator leads.
    if (!text.empty()) text += " · ";
    text += adapter.name + " " + std::to_string(adapter.links) + "/" +
            (adapter.max_links ? std::to_string(*adapter.max_links) : "?");
  }
  return text;
}

}  // namespace talviq
