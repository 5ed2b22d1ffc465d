/*
 * Weighs free memory against a model's size and the heavy commands at work, and unloads a model
 * that no longer fits. NewRoomCheck ties the steps together: it reads the machine, the model's
 * state and the slot files, passes them to Room, and calls Unload when the verdict asks for it.
 * Room itself is plain arithmetic on its arguments. Nothing is kept between checks, so each one
 * reads the state anew.
 */
#include "runner/internal/models/localai/room.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/models/localai/fit.hpp"
#include "runner/internal/service/stats/machine.hpp"

namespace qvl::localai {

namespace {

using base::Json;

constexpr int64_t kRoomDefaultKb = 6291456;  // 6 GiB
constexpr size_t kSlotFileLimit = 64 << 10;
constexpr size_t kRoomAnswerLimit = size_t{8} << 20;
// 3 * 3600 * 1000 = 10800000 ms, the age past which heavyHeld stops counting a slot.
constexpr int64_t kSlotMaxAgeMs = int64_t{3} * 3600 * 1000;

// "qwen2.5-coder" becomes "qwen2.5-coder:latest"; a name that has a ":" stays as it is.
std::string roomTag(std::string_view n) {
  std::string s(n);
  if (s.find(':') == std::string::npos) s += ":latest";
  return s;
}

}  // namespace

RoomVerdict Room(const stats::Machine& m, bool loaded, int64_t size_kb, int64_t heavy) {
  const int64_t total = m.MemTotalKb;
  const int64_t avail = m.MemAvailKb;
  if (total <= 0 || avail <= 0) return {};
  // Whole percent, rounded down: 9.9 % free counts as 9 and falls under the limit of 10.
  const int64_t free_pct = base::SatMul(avail, 100) / total;
  if (loaded) {
    if (free_pct < 10) {
      return {false, fmt::format("memory tight: {}% free with the model loaded, unloading it", free_pct), true};
    }
    if (heavy > 0 && free_pct < 20) {
      return {false,
              fmt::format("{} heavy agent command(s) running and {}% free, unloading the model", heavy, free_pct),
              true};
    }
    return {};
  }
  // Only a model that is not loaded gets here, since a loaded one already counts in the memory in
  // use. Of 16 GiB with 10 available, the default 6 GiB leaves 4, or 25 %: enough for the floor of
  // 20, too little for the 40 that heavy commands demand.
  const int64_t size = size_kb <= 0 ? kRoomDefaultKb : size_kb;
  const int64_t floor = heavy > 0 ? 40 : 20;
  // Multiplying both sides by 100 and total avoids a division and its rounding. A model larger
  // than the available memory makes the left side negative, which is below any floor.
  if (base::SatMul(base::SatSub(avail, size), 100) < base::SatMul(floor, total)) {
    std::string reason =
        fmt::format("memory tight: {}% free, loading the model ({:.1f} GB) would leave less than {}%", free_pct,
                    static_cast<double>(size) / 1048576.0, floor);
    if (heavy > 0) reason += fmt::format(" while {} heavy agent command(s) run", heavy);
    return {false, std::move(reason), false};
  }
  return {};
}

// An empty b turns into "", which cannot equal a's tagged name, so two empty names do not match
// either.
bool sameModel(std::string_view a, std::string_view b) {
  if (a.empty()) return false;
  return roomTag(a) == (b.empty() ? std::string() : roomTag(b));
}

ModelState ReadModelState(const Context& ctx, std::string_view raw_base, std::string_view model) {
  std::string base(raw_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  ModelState st;
  // One deadline for both requests below: time spent on /api/ps is gone for /api/tags.
  auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(3));
  net::Client client;
  // A failed request, a status other than 200 and an unreadable body all come back as an empty
  // list, so the caller sees no match instead of an error.
  auto list = [&](const char* path) -> std::vector<OllamaModel> {
    net::ClientRequest req;
    req.url = base + path;
    req.max_body = kRoomAnswerLimit;
    auto resp = client.Do(c, req);
    if (!resp || resp->status != 200) return {};
    auto models = ParseOllamaModels(resp->body);
    return models ? *models : std::vector<OllamaModel>{};
  };
  // /api/ps lists the models in memory, so a match here is what makes the model loaded. Sizes
  // arrive in bytes: 4294967296 becomes 4194304 KB.
  for (const auto& m : list("/api/ps")) {
    if (!sameModel(model, m.name) && !sameModel(model, m.model)) continue;
    st.loaded = true;
    st.sizeKb = m.size / 1024;
    st.contextLength = m.contextLength;
  }
  // Falls back to the models on disk when the first list gave no size. This sets the size alone;
  // loaded keeps its value.
  if (st.sizeKb == 0) {
    for (const auto& m : list("/api/tags")) {
      if (sameModel(model, m.name) || sameModel(model, m.model)) st.sizeKb = m.size / 1024;
    }
  }
  cancel();
  return st;
}

Result<> Unload(const Context& ctx, std::string_view raw_base, std::string_view model) {
  std::string base(raw_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::ClientRequest req;
  req.method = "POST";
  req.url = base + "/api/generate";
  req.header.Set("Content-Type", "application/json");
  // For Ollama, a generate request without a prompt and with keep_alive 0 means to unload the
  // model at once.
  req.body = base::Marshal(Json{{"keep_alive", 0}, {"model", std::string(model)}});
  req.timeout = std::chrono::seconds(5);
  req.max_body = kRoomAnswerLimit;
  auto resp = net::Client().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    return Failf("unload {}: {} {}", model, resp->status, net::StatusText(resp->status));
  }
  return Ok();
}

bool ParseSlot(std::string_view text, Slot& out) {
  auto j = base::Unmarshal(text);
  if (!j || !j->is_object()) return false;
  // Clears what a reused Slot held before; when false is returned above, out is untouched.
  out = Slot{};
  if (const Json* p = j->find("pid"); p && p->is_number()) out.pid = p->as_int();
  if (const Json* a = j->find("at"); a && a->is_number()) out.atMs = a->as_int();
  return true;
}

bool pidAlive(int64_t pid) {
  // kill() takes 0 and negative numbers as process groups, and a value above INT_MAX would change
  // in the cast to pid_t.
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

// The clock and the liveness test are parameters, so the count depends on them and on the files
// alone. A missing heavy folder still leaves turbo.lock to look at.
int64_t heavyHeld(const std::string& folder, base::Time now, const std::function<bool(int64_t)>& alive) {
  if (folder.empty()) return 0;
  const std::string dot = base::Join(folder, ".quorvel");
  std::vector<std::string> candidates{base::Join(dot, "turbo.lock")};
  if (auto entries = base::ReadDir(base::Join(dot, "heavy"))) {
    for (const auto& e : *entries) {
      if (e.name.starts_with("slot-")) candidates.push_back(base::Join(dot, "heavy", e.name));
    }
  }
  const int64_t now_ms = now.UnixMilli();
  int64_t held = 0;
  for (const auto& path : candidates) {
    // Bounded, and a FIFO or device in its place reads as missing.
    auto text = base::ReadFileLimit(path, kSlotFileLimit);
    if (!text || base::TrimSpace(*text).empty()) continue;
    Slot s;
    if (!ParseSlot(*text, s) || s.pid <= 0 || !alive(s.pid)) continue;
    // A slot without a time has atMs -1 and skips the age test: it counts for as long as its
    // process lives.
    if (s.atMs >= 0 && base::SatSub(now_ms, s.atMs) > kSlotMaxAgeMs) continue;
    ++held;
  }
  return held;
}

int64_t HeavyHeld(const std::string& folder) { return heavyHeld(folder, base::Time::Now(), pidAlive); }

RoomCheck NewRoomCheck(std::string home, MachineFunc machine,
                       std::function<void(std::string_view model, const Error&)> unload_failed) {
  // The check owns home and both callbacks, so it can outlive the call that made it.
  return [home = std::move(home), machine = std::move(machine), unload_failed = std::move(unload_failed)](
             const Context& ctx, std::string_view base, std::string_view model) {
    const stats::Machine m = machine ? machine(ctx) : stats::Machine{};
    const ModelState st = ReadModelState(ctx, base, model);
    RoomVerdict v = Room(m, st.loaded, st.sizeKb, HeavyHeld(home));
    // A failed unload is reported but leaves the verdict as it was; the caller still gets ok
    // false.
    if (v.unload) {
      if (auto r = Unload(ctx, base, model); !r && unload_failed) unload_failed(model, r.error());
    }
    return v;
  };
}

}  // namespace qvl::localai
