// Where the events of a daemon run go: the hub, which hands each to its local listeners and
// then to every WebSocket client.
#pragma once

#include "core/wire_json.hpp"

namespace talviq {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Hands the event to every local listener and client now; what a client's socket cannot
  // take at once waits in that client's queue.
  virtual void broadcast(Json event) = 0;
  // The same for what a device reports by itself, which is dropped once the hub is closing.
  virtual void report(Json event) = 0;
  // As report(), as a task of its own: after whatever runs on the loop now has gone on to its
  // next wait.
  virtual void report_later(Json event) = 0;
};

}  // namespace talviq
