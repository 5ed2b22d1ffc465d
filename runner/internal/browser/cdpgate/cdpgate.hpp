// The per-terminal DevTools doors. Every terminal tab the runner opens gets
// a browser address of its own: a small HTTP listener on the loopback
// address, its path led by a secret that only the tab's environment
// carries (QUORVEL_CDP). On its first admitted request the door asks the
// browser pool for a session and from then on serves that session's
// browser as a browser with a debugging port would (the /json endpoints
// and the DevTools WebSockets, browserpool/devtools_door.hpp), over the
// runner's own pipe to it: the browser itself listens nowhere. A request
// whose Host is not loopback, that carries a foreign Origin or lacks the
// secret is refused before anything is opened. Nothing is started until
// a tool knocks, so a tab that never uses a browser costs one idle
// listener: one watch of the gate waits on every idle door's listener,
// and a door gets a server of its own when its first connection arrives.
//
//   cdpgate::Gate gate([&](const std::string& key, const std::string& desk) { return openPooled(key, desk); });
//   auto endpoint = gate.Open("pending:7", "desk-a");   // "http://127.0.0.1:53117/9f3c..." -> QUORVEL_CDP
//   gate.Rekey("pending:7", sid);                       // once the terminal exists
//   gate.Close(sid);                                    // when its session is gone
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/browserpool/devtools_door.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::cdpgate {

// Opens a browser session for a door: the DevTools surface of its browser.
using OpenFunc = std::function<Result<std::shared_ptr<browserpool::DevToolsServer>>(const std::string& key,
                                                                                   const std::string& desk)>;

class Gate {
 public:
  explicit Gate(OpenFunc open);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // The door of `key`, made when there is none (the desk of a later call
  // is ignored): its address, secret included.
  [[nodiscard]] Result<std::string> Open(const std::string& key, const std::string& desk);
  // Moves the door of `old_key` to `new_key`; a door already there stays
  // and the moved one is closed.
  void Rekey(const std::string& old_key, const std::string& new_key);
  // Removes the door of `key` and stops its listener. The browser session
  // it opened stays in the pool.
  void Close(const std::string& key);
  // While `held` answers true (the person has stopped the agents), every
  // door refuses what its tab asks (423) and opens nothing; none when
  // `held` is empty. Doors are not behind the runner's route guard, so
  // this is the stop's hold on them.
  void SetHeld(std::function<bool()> held);
  // Ends every WebSocket served through a door now (when the stop is
  // pressed). The doors stay, and serve new ones once no longer held.
  void EndSockets();

  // Whether the doors are held now.
  struct Held;

  struct Door;

 private:
  // Waits on the idle doors' listeners and starts the server of a door
  // whose first connection came.
  void watch(const Context& ctx);
  void wake();

  OpenFunc open_;
  std::shared_ptr<Held> held_;
  std::mutex mu_;
  // Keyed by a view of each door's own key, which lives as long as the
  // door and changes only while its door is out of the map: the key is
  // held once per tab, not copied again for the map.
  std::map<std::string_view, std::shared_ptr<Door>, std::less<>> doors_;
  int wake_fd_ = -1;  // an eventfd that wakes the watch
  std::function<void()> stop_watch_;
  std::unique_ptr<safego::Group> watcher_;
};

}  // namespace qvl::cdpgate
