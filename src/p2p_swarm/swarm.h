// The peer-to-peer swarm of one sync.
//
// A swarm is started by a sync and keeps serving after that sync has ended, from the
// `swarm` slot of UiSharedState, until the next sync retires it by setting its stop
// flag. Shared by std::shared_ptr; the flag may be set and read from any thread.
#pragma once

#include <atomic>

namespace orv {

class Swarm {
 public:
  // Asks the swarm's tasks to stop serving; they notice the flag at their next turn.
  void stop_flag() { stop.store(true); }
  [[nodiscard]] bool stopping() const { return stop.load(); }

  std::atomic<bool> stop{false};
};

}  // namespace orv
