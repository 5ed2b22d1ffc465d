// The browser engine the runner uses: Chromium driven by our own DevTools
// client (devtools.hpp), with no JavaScript driver in between.
//
// `PlaywrightDriver` starts one Chromium per session on its user-data
// folder (headless unless asked) and drives it over the DevTools pipe it
// hands the browser, and only so: no browser it starts listens on a port,
// so no other process of the machine can drive one. Tools reach a
// session's browser through a door (devtools_door.hpp): the session's
// `CDP` address is one, on a loopback listener of the driver's own, its
// path led by a secret of the session's. Browsers that already run are
// adopted over a WebSocket to their loopback DevTools address; closing an
// adopted session only disconnects.
//
// However a launched browser ends (closed, killed, crashed), the driver
// reaps it and clears what it could not: its singleton folder in the
// temporary folder and the stale links in its user-data folder
// (singleton.hpp). A browser whose pipe ends without Close asking it to
// quit can no longer be driven, and is ended with its whole process group
// first. Before a browser starts on a folder, what an earlier one killed
// there left (a runner killed with it) is cleared the same way.
//
// While a page shows a JavaScript dialog it does nothing else: reads,
// shots and acts then fail at once with ErrDialogOpen naming the dialog
// and its text (a goto to another address still goes, and leaves an
// alert, confirm or prompt behind), and one that a dialog interrupts
// fails the same way.
//
// Selectors: CSS (the default, or "css=..."), `role=R[name="N"]` through
// Chromium's accessibility tree, and `text="T"` (exact, white space
// folded) or `text=T` (any case, a part of the text). Clicks and fills
// first wait up to `kElementWait` for the element to be visible.
//
// Chromium is "present" when the browsers folder (`PLAYWRIGHT_BROWSERS_PATH`,
// else the user's cache folder `ms-playwright`) holds a folder whose name
// begins with "chromium" and that names a program that can run (the
// installer's record, or a downloaded build's chrome-linux/chrome): a
// folder whose browser has gone is not taken for one that is there. The
// installer never downloads, it records the system's Chromium there, or
// fails.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/browserpool/browserpool.hpp"

namespace qvl::browserpool {

// How long a click or a fill waits for its element to be visible.
inline constexpr base::Duration kElementWait = std::chrono::seconds(15);

// The browsers folder: `PLAYWRIGHT_BROWSERS_PATH`, else `ms-playwright` in
// the user's cache folder (XDG_CACHE_HOME, else ~/.cache).
[[nodiscard]] std::string BrowsersFolder();
// The Chromium program recorded in the browsers folder, or "" when none is.
[[nodiscard]] std::string RecordedChromium();

// Records the system's Chromium in the browsers folder.
class SystemInstaller final : public Installer {
 public:
  [[nodiscard]] Result<> Install() override;
  [[nodiscard]] browserpool::Install Status() override;
};

class PlaywrightDriver final : public Driver, public Adopter, public Describer, public DevToolsOpener {
 public:
  // Sessions without a given user-data folder get `root`/<id>.
  explicit PlaywrightDriver(std::string root);
  ~PlaywrightDriver() override;

  [[nodiscard]] Result<ActResult> Act(const Context& ctx, const std::string& id,
                                      const browserpool::Act& act) override;
  [[nodiscard]] std::string CDP(const std::string& id) override;
  [[nodiscard]] Result<> Close(const Context& ctx, const std::string& id) override;
  [[nodiscard]] Result<> Open(const Context& ctx, const std::string& id, const Options& opts) override;
  [[nodiscard]] Result<std::string> Read(const Context& ctx, const std::string& id, const ReadKind& kind) override;
  [[nodiscard]] bool Ready() override;
  [[nodiscard]] Result<browserpool::Shot> Shot(const Context& ctx, const std::string& id) override;
  [[nodiscard]] std::string URL(const std::string& id) override;
  [[nodiscard]] Result<std::string> Adopt(const Context& ctx, const std::string& id, const std::string& cdp,
                                          const std::string& match) override;
  [[nodiscard]] Result<Described> Describe(const std::string& id, std::optional<Point> at) override;
  [[nodiscard]] Result<std::shared_ptr<DevToolsServer>> DevTools(const std::string& id) override;

  // While `held` answers true, the sessions' doors refuse every request
  // (423); none when `held` is empty. The doors answer outside the
  // runner's route guard, so the stop holds them here.
  void SetHeld(std::function<bool()> held);
  // Ends every WebSocket served through the sessions' doors so far.
  void EndSockets();

  struct Tab;
  struct Doors;

 private:
  [[nodiscard]] Result<std::shared_ptr<Tab>> tab(const std::string& id);
  [[nodiscard]] Result<> attach(const Context& ctx, const std::string& id, const std::shared_ptr<Tab>& t,
                                const std::string& target);

  // The address of the sessions' doors, the listener started on first use.
  [[nodiscard]] Result<std::string> doorAddress();

  std::string root_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Tab>> sessions_;
  std::map<std::string, std::string> urls_;
  std::unique_ptr<Doors> doors_;
  // Under mu_: the hold, and the life of the sockets served through the
  // doors until EndSockets ends it and starts the next.
  std::function<bool()> held_;
  std::pair<Context, std::function<void()>> sockets_ = WithCancel(Context::Background());
};

}  // namespace qvl::browserpool
