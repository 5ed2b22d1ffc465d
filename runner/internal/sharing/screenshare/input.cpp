#include "runner/internal/sharing/screenshare/input.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/sharing/screenshare/screen.hpp"

namespace qvl::screenshare {

using namespace std::chrono_literals;

namespace {

constexpr std::array<std::string_view, 13> kInputKeys = {
    "Enter", "Tab", "Backspace", "Escape", "ArrowLeft", "ArrowUp", "ArrowRight",
    "ArrowDown", "Home", "End", "PageUp", "PageDown", "Delete"};

const std::map<std::string_view, std::string_view>& listedKeys() {
  static const std::map<std::string_view, std::string_view> m = {
      {"Enter", "Return"},       {"Escape", "Escape"},           {"Backspace", "BackSpace"},
      {"Tab", "Tab"},            {"Space", "space"},             {"Minus", "minus"},
      {"Equal", "equal"},        {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"},
      {"Backslash", "backslash"}, {"Semicolon", "semicolon"},    {"Quote", "apostrophe"},
      {"Backquote", "grave"},    {"Comma", "comma"},             {"Period", "period"},
      {"Slash", "slash"},        {"ArrowLeft", "Left"},          {"ArrowUp", "Up"},
      {"ArrowRight", "Right"},   {"ArrowDown", "Down"},          {"Home", "Home"},
      {"End", "End"},            {"PageUp", "Prior"},            {"PageDown", "Next"},
      {"Insert", "Insert"},      {"Delete", "Delete"},           {"ContextMenu", "Menu"},
      {"NumpadEnter", "KP_Enter"}, {"NumpadAdd", "KP_Add"},      {"NumpadSubtract", "KP_Subtract"},
      {"NumpadMultiply", "KP_Multiply"}, {"NumpadDivide", "KP_Divide"}, {"NumpadDecimal", "KP_Decimal"},
  };
  return m;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kMods = {
    {{"ctrl", "ctrl"}, {"alt", "alt"}, {"shift", "shift"}, {"meta", "super"}}};

bool isButton(std::string_view b) { return b == "left" || b == "right" || b == "middle"; }

bool finitePoint(double x, double y) {
  return std::isfinite(x) && std::isfinite(y) && x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

// Valid UTF-8 whose every character passes `ok`.
template <class Ok>
bool textOK(std::string_view s, Ok ok) {
  if (!base::ValidUTF8(s)) return false;
  while (!s.empty()) {
    auto [c, n] = base::DecodeRune(s);
    if (n == 0 || !ok(c)) return false;
    s.remove_prefix(n);
  }
  return true;
}

Result<> invalid() { return Fail(Error(ErrInputInvalid)); }

}  // namespace

std::optional<std::string> KeyName(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return std::string(1, char(code[3] - 'A' + 'a'));
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return std::string(1, code[5]);
  }
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return "KP_" + std::string(1, code[6]);
  }
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    int n = 0;
    for (char c : code.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (code[1] != '0' && n >= 1 && n <= 12) return std::string(code);
    return std::nullopt;
  }
  const auto& m = listedKeys();
  if (auto it = m.find(code); it != m.end()) return std::string(it->second);
  return std::nullopt;
}

std::optional<std::string> ModName(std::string_view mod) {
  for (const auto& [k, v] : kMods) {
    if (k == mod) return std::string(v);
  }
  return std::nullopt;
}

Result<> Input::Validate() const {
  if (kind == "key") {
    if (std::find(kInputKeys.begin(), kInputKeys.end(), key) == kInputKeys.end()) return invalid();
    return {};
  }
  if (kind == "text") {
    if (text.empty() || text.size() > 256) return invalid();
    if (!textOK(text, [](char32_t c) { return c >= 0x20 && c != 0x7f; })) return invalid();
    return {};
  }
  if (kind == "click") {
    if (!finitePoint(x, y) || (button != "left" && button != "right")) return invalid();
    return {};
  }
  if (kind == "scroll") {
    if (delta == 0 || delta < -10 || delta > 10) return invalid();
    return {};
  }
  return invalid();
}

Remote Input::ToRemote() const {
  if (kind == "key") return Remote{.kind = "key", .code = key};
  if (kind == "text") return Remote{.kind = "text", .text = text};
  if (kind == "click") return Remote{.kind = "click", .x = x, .y = y, .button = button, .count = 1};
  if (kind == "scroll") {
    auto clamp01 = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); };
    return Remote{.kind = "wheel", .x = clamp01(x), .y = clamp01(y), .dx = 0, .dy = delta};
  }
  return Remote{.kind = kind};
}

Result<> Remote::Validate() const {
  if (kind == "up" || kind == "down") {
    if (!isButton(button) || !finitePoint(x, y)) return invalid();
    return {};
  }
  if (kind == "move") return finitePoint(x, y) ? Result<>{} : invalid();
  if (kind == "click") {
    if (!isButton(button) || count < 1 || count > 3 || !finitePoint(x, y)) return invalid();
    return {};
  }
  if (kind == "wheel") {
    if ((dx == 0 && dy == 0) || dx < -10 || dx > 10 || dy < -10 || dy > 10 || !finitePoint(x, y)) return invalid();
    return {};
  }
  if (kind == "key") {
    if (!KeyName(code)) return invalid();
    if (mods.size() > 4) return invalid();
    for (size_t i = 0; i < mods.size(); ++i) {
      if (!ModName(mods[i])) return invalid();
      for (size_t j = 0; j < i; ++j) {
        if (mods[j] == mods[i]) return invalid();
      }
    }
    return {};
  }
  if (kind == "text") {
    if (text.empty() || text.size() > 512) return invalid();
    if (!textOK(text, [](char32_t c) { return c >= 0x20 && c != 0x7f && !(c >= 0x80 && c <= 0x9f); })) {
      return invalid();
    }
    return {};
  }
  if (kind == "clip-get") return {};
  if (kind == "clip-set") {
    if (text.size() > 32768 || !textOK(text, [](char32_t c) { return c != 0; })) return invalid();
    return {};
  }
  return invalid();
}

namespace {

// Reads the members of an event object; a member of another kind fails.
struct reader {
  const base::Json& j;
  bool ok = true;
  std::string str(std::string_view k) {
    const base::Json* m = j.find(k);
    if (m == nullptr || m->is_null()) return "";
    if (!m->is_string()) {
      ok = false;
      return "";
    }
    return m->as_string();
  }
  double num(std::string_view k) {
    const base::Json* m = j.find(k);
    if (m == nullptr || m->is_null()) return 0;
    if (!m->is_number()) {
      ok = false;
      return 0;
    }
    return m->as_double();
  }
  int64_t integer(std::string_view k) {
    const base::Json* m = j.find(k);
    if (m == nullptr || m->is_null()) return 0;
    if (!m->is_integer()) {
      // A whole number written as a double ("3.0") is not an integer here.
      ok = false;
      return 0;
    }
    if (m->is_unsigned() && m->as_uint() > uint64_t(INT64_MAX)) {
      ok = false;
      return 0;
    }
    return m->as_int();
  }
};

}  // namespace

Result<Input> InputFromJSON(const base::Json& j) {
  if (!j.is_object()) return Fail(Error(ErrInputInvalid));
  reader r{j};
  Input in{.kind = r.str("kind"),
           .x = r.num("x"),
           .y = r.num("y"),
           .button = r.str("button"),
           .key = r.str("key"),
           .text = r.str("text"),
           .delta = r.integer("delta")};
  if (!r.ok) return Fail(Error(ErrInputInvalid));
  return in;
}

Result<Remote> RemoteFromJSON(const base::Json& j) {
  if (!j.is_object()) return Fail(Error(ErrInputInvalid));
  reader r{j};
  Remote out{.kind = r.str("kind"),
             .x = r.num("x"),
             .y = r.num("y"),
             .button = r.str("button"),
             .count = r.integer("count"),
             .dx = r.integer("dx"),
             .dy = r.integer("dy"),
             .code = r.str("code"),
             .mods = {},
             .text = r.str("text")};
  if (const base::Json* m = j.find("mods"); m != nullptr && !m->is_null()) {
    if (!m->is_array() || m->size() > 16) return Fail(Error(ErrInputInvalid));
    for (const auto& e : m->as_array()) {
      if (!e.is_string()) return Fail(Error(ErrInputInvalid));
      out.mods.push_back(e.as_string());
    }
  }
  if (!r.ok) return Fail(Error(ErrInputInvalid));
  return out;
}

constexpr auto kRemoteFields = base::JsonFields(
    base::Key("kind", &Remote::kind), base::OmitEmpty("x", &Remote::x), base::OmitEmpty("y", &Remote::y),
    base::OmitEmpty("button", &Remote::button), base::OmitEmpty("count", &Remote::count),
    base::OmitEmpty("dx", &Remote::dx), base::OmitEmpty("dy", &Remote::dy), base::OmitEmpty("code", &Remote::code),
    base::OmitEmpty("mods", &Remote::mods), base::OmitEmpty("text", &Remote::text));
base::Json ToJSON(const Remote& r) { return base::EncodeFields(r, kRemoteFields); }

// ---- switches ----

Result<std::string> InputFlagPath() { return sidePath("screen-input"); }

bool InputEnabled() {
  auto p = InputFlagPath();
  if (!p) return false;
  auto st = base::Stat(*p);
  if (!st || !st->is_regular) return false;
  return !leaseOff("input", base::Time::Now());
}

namespace {

std::optional<std::string> xdotool() {
  if (x11Display().empty()) return std::nullopt;
  auto bin = proc::LookPath("xdotool");
  if (!bin) return std::nullopt;
  return *bin;
}

std::string px(double f, int side) {
  const int v = std::clamp(int(std::floor(f * side)), 0, std::max(0, side - 1));
  return std::to_string(v);
}

std::string buttonNumber(std::string_view b) {
  if (b == "right") return "3";
  if (b == "middle") return "2";
  return "1";
}

// One xdotool run at a time, process-wide: the events of several viewers
// queue here and reach the display in order.
std::mutex& injectLock() {
  static std::mutex mu;
  return mu;
}

struct geometry {
  int w = 0;
  int h = 0;
  base::Time at{};
};

// The display's size, asked of xdotool at most every five seconds.
Result<std::pair<int, int>> displaySize(const std::string& bin) {
  static geometry cached;
  const base::Time now = base::Time::Now();
  if (cached.w > 0 && now.Sub(cached.at) < base::Duration(5s)) return std::pair{cached.w, cached.h};
  proc::Command cmd{.argv = {bin, "getdisplaygeometry"}, .timeout = 3s, .max_output = 4096};
  auto out = proc::Run(Context::Background(), cmd);
  if (!out) return Fail(Wrapf(out.error(), "screen input helper"));
  if (out->timed_out) return Failf("screen input helper did not answer");
  if (out->exit_code != 0) return Failf("screen input on X11: {}", base::TrimSpace(out->err));
  const auto parts = base::Fields(out->out);
  if (parts.size() != 2) return Failf("screen input on X11: no display size");
  const int w = std::atoi(parts[0].c_str());
  const int h = std::atoi(parts[1].c_str());
  if (w <= 0 || h <= 0 || w > 65535 || h > 65535) return Failf("screen input on X11: no display size");
  cached = {.w = w, .h = h, .at = now};
  return std::pair{w, h};
}

}  // namespace

bool InputSupported() { return xdotool().has_value(); }
bool RemoteInjectSupported() { return InputSupported(); }

Result<std::vector<std::string>> xdoPlan(const Remote& r, int w, int h) {
  if (auto v = r.Validate(); !v) return Fail(v.error());
  const std::vector<std::string> move = {"mousemove", px(r.x, w), px(r.y, h)};
  std::vector<std::string> out;
  if (r.kind == "move") return move;
  if (r.kind == "up" || r.kind == "down") {
    out = move;
    out.push_back(r.kind == "down" ? "mousedown" : "mouseup");
    out.push_back(buttonNumber(r.button));
    return out;
  }
  if (r.kind == "click") {
    out = move;
    for (const char* a : {"click", "--repeat"}) out.emplace_back(a);
    out.push_back(std::to_string(r.count));
    for (const char* a : {"--delay", "40"}) out.emplace_back(a);
    out.push_back(buttonNumber(r.button));
    return out;
  }
  if (r.kind == "wheel") {
    out = move;
    // A positive step scrolls down (or right), as a browser's wheel
    // event counts it: X11 buttons 5 and 7.
    if (r.dy != 0) {
      for (const char* a : {"click", "--repeat"}) out.emplace_back(a);
      out.push_back(std::to_string(r.dy < 0 ? -r.dy : r.dy));
      out.push_back(r.dy > 0 ? "5" : "4");
    }
    if (r.dx != 0) {
      for (const char* a : {"click", "--repeat"}) out.emplace_back(a);
      out.push_back(std::to_string(r.dx < 0 ? -r.dx : r.dx));
      out.push_back(r.dx > 0 ? "7" : "6");
    }
    return out;
  }
  if (r.kind == "key") {
    std::string chord;
    for (const auto& [name, sym] : kMods) {
      if (std::find(r.mods.begin(), r.mods.end(), name) != r.mods.end()) chord += std::string(sym) + "+";
    }
    chord += *KeyName(r.code);
    return std::vector<std::string>{"key", "--clearmodifiers", "--", chord};
  }
  if (r.kind == "text") {
    out = move;
    for (const char* a : {"type", "--clearmodifiers", "--delay", "8", "--"}) out.emplace_back(a);
    out.push_back(r.text);
    return out;
  }
  return Fail(Error(ErrInputUnsupported));
}

Result<> InjectRemote(const Remote& r) {
  if (auto v = r.Validate(); !v) return Fail(v.error());
  if (r.kind == "clip-get" || r.kind == "clip-set") return Fail(Error(ErrInputUnsupported));
  auto bin = xdotool();
  if (!bin) return Fail(Error(ErrInputUnsupported));
  std::lock_guard lock(injectLock());
  auto size = displaySize(*bin);
  if (!size) return Fail(size.error());
  auto plan = xdoPlan(r, size->first, size->second);
  if (!plan) return Fail(plan.error());
  proc::Command cmd{.argv = {*bin}, .timeout = 3s, .max_output = 4096};
  cmd.argv.insert(cmd.argv.end(), plan->begin(), plan->end());
  auto out = proc::Run(Context::Background(), cmd);
  if (!out) return Fail(Wrapf(out.error(), "screen input helper"));
  if (out->timed_out) return Failf("screen input helper did not answer");
  if (out->exit_code != 0) {
    std::string why = base::TrimSpace(out->err);
    if (why.size() > 400) why.resize(400);
    return Failf("screen input on X11: {}", why.empty() ? "xdotool failed" : why);
  }
  return {};
}

Result<> InjectInput(const Input& in) {
  if (!Enabled()) return Fail(Error(ErrScreenOff));
  if (!InputEnabled()) return Fail(Error(ErrInputOff));
  if (auto v = in.Validate(); !v) return Fail(v.error());
  return InjectRemote(in.ToRemote());
}

// ---- one viewer's session ----

Result<> InputSession::Apply(uint64_t seq, const Input& in, const Check& check, const Inject& inject) {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(Error(ErrInputStopped));
  if (check) {
    if (auto r = check(); !r) {
      stopped_ = true;
      return Fail(r.error());
    }
  }
  if (seq == 0 || seq <= last_) return Fail(Error(ErrInputInvalid));
  if (auto v = in.Validate(); !v) return Fail(Error(ErrInputInvalid));
  const base::Time now = base::Time::Now();
  if (last_at_ && now.Sub(*last_at_) < base::Duration(25ms)) return Fail(Error(ErrInputInvalid));
  last_ = seq;
  last_at_ = now;
  return inject ? inject(in) : Result<>{};
}

void InputSession::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

bool InputSession::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace qvl::screenshare
