// Where the events of a daemon run go: the hub, which hands each to its local listeners and
// then to every WebSocket client.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/wire_json.hpp"

namespace talviq {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Suspends until every client has been handed the event.
  virtual boost::asio::awaitable<void> broadcast(Json event) = 0;
  // The same as a task of the sink's own, for callbacks that cannot wait.
  virtual void spawn_broadcast(Json event) = 0;
};

}  // namespace talviq
