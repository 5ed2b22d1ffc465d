// qvl-stop: the stop switch program. A press tells the local runner to stop
// and freeze every agent at once; when the runner does not answer within
// 3 s, the program records the stop in the shared state file itself, so the
// runner finds the stop in force when it next reads the file.
//
// The global hotkey and its LaunchAgent need macOS. On other systems the
// program offers the press as a command of its own (`qvl-stop press`) and
// says plainly that the hotkey is not available.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "platform/base/version.hpp"
#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"
#include "runner/internal/core/stopswitch/stopswitch.hpp"

namespace qvl {
namespace {

constexpr std::string_view kUsage =
    "qvl-stop: сторож «Стоп». Запуск без аргументов держит сочетание; `qvl-stop install` ставит его службой.";

// One log line on standard error: the local time, a space, the message.
void logLine(std::string_view message) {
  base::WriteLogLine(base::FormatRFC3339(base::Time::Now().Local()) + " " + std::string(message));
}

// Posts `body` to the runner at `path`: the runner client is found anew for
// every call, with a 3 s limit. Any failure, refused token or status of 400
// or more is an error.
Result<> postRunner(std::string_view path, const base::Json& body) {
  runnerdoor::Door door = runnerdoor::Discover();
  door.HTTP = runnerdoor::HTTPClient{.Timeout = std::chrono::seconds(3)};
  return door.PostJSON(Context::Background(), path, body, nullptr);
}

std::string stateFile() {
  auto home = base::UserHomeDir();
  return stopswitch::Path(home ? *home : std::string());
}

// One press: the runner takes the stop, or the program writes it to disk.
int press() {
  logLine("нажат Стоп");
  base::Json body = base::Json::object();
  body["by"] = "hotkey";
  auto posted = postRunner("/stop", body);
  if (posted) return 0;
  logLine(fmt::format("раннер не ответил на Стоп ({}): Стоп записан на диск", posted.error().Message()));
  const std::string disk = stateFile();
  stopswitch::State st;
  (void)stopswitch::Load(disk, st);  // a damaged file reads as a stop that is on
  if (!st.Stopped || st.Finished) {
    stopswitch::State fresh;
    fresh.Stopped = true;
    fresh.Since = base::Time::Now().UTC();
    fresh.By = "hotkey";
    fresh.WatchSeen = st.WatchSeen;
    st = std::move(fresh);
  }
  // A temporary name of this program's own: the runner may write the same
  // file at the same moment.
  if (auto saved = stopswitch::Save(disk, st, stopswitch::kStopperTemp); !saved) {
    logLine(fmt::format("Стоп не записан на диск: {}", saved.error().Message()));
    return 1;
  }
  return 0;
}

int stopMain(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "qvl-stop: the global hotkey needs macOS and is not available on this system; "
                 "run `qvl-stop press` to press the stop\n");
    return 1;
  }
  const std::string_view word = argv[1];
  if (word == "version" || word == "--version") {
    std::printf("%.*s\n", static_cast<int>(base::Version().size()), base::Version().data());
    return 0;
  }
  if (word == "install") {
    std::fprintf(stderr, "qvl-stop install: the LaunchAgent needs macOS and is not available on this system\n");
    return 1;
  }
  if (word == "press") return press();
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace
}  // namespace qvl

int main(int argc, char** argv) { return qvl::stopMain(argc, argv); }
