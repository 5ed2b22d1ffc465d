#include "runner/internal/capacity/claudeslices/claudeslices.hpp"

#include <chrono>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"

namespace qvl::claudeslices {

namespace {

using base::Json;

// The runner writes a few kilobytes; far more is not its file.
constexpr size_t kMaxVerdicts = size_t{1} << 20;
// The marks file is trimmed near 1 MiB; this bounds what one read holds
// even when a trim failed for a while.
constexpr size_t kMaxMarksFile = size_t{16} << 20;
constexpr size_t kMaxMarkLine = size_t{64} << 10;
constexpr size_t kTrimAbove = size_t{1} << 20;
constexpr auto kKeepMarks = std::chrono::hours(24 * 8);

std::mutex& markLock() {
  static std::mutex m;
  return m;
}

Result<base::Time> timeFrom(const Json& v, std::string_view name) {
  if (!v.is_string()) return Failf("{}: not a time", name);
  return base::ParseRFC3339(v.as_string());
}

std::string marksPath(std::string_view home) { return base::Join(Dir(home), "sessions.jsonl"); }

}  // namespace

bool ValidGrantee(std::string_view name) {
  std::string_view rest;
  if (name.starts_with("agent:")) {
    rest = name.substr(6);
  } else if (name.starts_with("person:")) {
    rest = name.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.size() > 80) return false;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string Dir(std::string_view home) { return base::Join(homedir::ProductHome(home), "claude-slices"); }

Result<Verdicts> ParseVerdicts(std::string_view text) {
  if (text.size() > kMaxVerdicts) return Fail(Error("claude slices verdicts: too large"));
  auto v = base::Unmarshal(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error("claude slices verdicts: not an object"));
  Verdicts out;
  if (const Json* p = v->find("on"); p != nullptr && !p->is_null()) {
    if (!p->is_bool()) return Fail(Error("on: not a bool"));
    out.On = p->as_bool();
  }
  if (const Json* p = v->find("at"); p != nullptr && !p->is_null()) {
    auto t = timeFrom(*p, "at");
    if (!t) return Fail(t.error());
    out.At = *t;
  }
  if (const Json* p = v->find("shared"); p != nullptr && !p->is_null()) {
    if (!p->is_array()) return Fail(Error("shared: not a list"));
    for (const Json& e : p->as_array()) {
      if (!e.is_string()) return Fail(Error("shared: not a list of names"));
      out.Shared.push_back(e.as_string());
    }
  }
  if (const Json* p = v->find("stops"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return Fail(Error("stops: not an object"));
    for (const auto& [name, s] : p->items()) {
      if (!s.is_object()) return Failf("stops.{}: not an object", name);
      Stop stop;
      if (const Json* u = s.find("until"); u != nullptr && !u->is_null()) {
        auto t = timeFrom(*u, "until");
        if (!t) return Fail(t.error());
        stop.Until = *t;
      }
      if (const Json* w = s.find("sentence"); w != nullptr && !w->is_null()) {
        if (!w->is_string()) return Failf("stops.{}.sentence: not a string", name);
        stop.Sentence = w->as_string();
      }
      out.Stops[name] = std::move(stop);
    }
  }
  return out;
}

Verdicts ReadVerdicts(std::string_view home) {
  auto text = base::ReadFileLimit(base::Join(Dir(home), "verdicts.json"), kMaxVerdicts);
  if (!text) return {};
  auto v = ParseVerdicts(*text);
  return v ? std::move(*v) : Verdicts{};
}

std::pair<bool, std::string> Decide(const Verdicts& v, std::string_view grantee, base::Time now) {
  if (grantee.empty() || !v.On || !ValidGrantee(grantee)) return {true, {}};
  auto it = v.Stops.find(std::string(grantee));
  if (it == v.Stops.end()) return {true, {}};
  if (it->second.Until && !now.Before(*it->second.Until)) return {true, {}};
  return {false, it->second.Sentence};
}

std::pair<bool, std::string> Allowed(std::string_view home, std::string_view grantee, base::Time now) {
  return Decide(ReadVerdicts(home), grantee, now);
}

Result<std::vector<Mark>> ReadMarks(std::string_view home) {
  auto text = base::ReadFileLimit(marksPath(home), kMaxMarksFile);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::vector<Mark>{};
    return Fail(text.error());
  }
  std::vector<Mark> out;
  for (const std::string& raw : base::Split(*text, "\n")) {
    if (raw.size() > kMaxMarkLine) continue;
    const std::string line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto v = base::Unmarshal(line);
    if (!v || !v->is_object()) continue;
    Mark m{.At = {},
           .Session = v->value("session", ""),
           .Grantee = v->value("grantee", ""),
           .Profile = v->value("profile", "")};
    if (m.Session.empty()) continue;
    if (const Json* at = v->find("at"); at != nullptr && at->is_string()) {
      if (auto t = base::ParseRFC3339(at->as_string())) m.At = *t;
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<> AppendLine(const std::string& path, std::string_view line, base::Time now) {
  if (auto made = base::MkdirAll(base::Dir(path), 0700); !made) return made;
  if (auto st = base::Stat(path); st && st->size > static_cast<int64_t>(kTrimAbove)) {
    auto text = base::ReadFileLimit(path, kMaxMarksFile);
    std::string kept;
    if (text) {
      const base::Time oldest = now.Add(-std::chrono::duration_cast<base::Duration>(kKeepMarks));
      for (const std::string& raw : base::Split(*text, "\n")) {
        if (raw.empty() || raw.size() > kMaxMarkLine) continue;
        auto v = base::Unmarshal(raw);
        if (!v || !v->is_object()) continue;
        const Json* at = v->find("at");
        if (at == nullptr || !at->is_string()) continue;
        auto t = base::ParseRFC3339(at->as_string());
        if (!t || t->Before(oldest)) continue;
        kept += raw;
        kept += '\n';
      }
    }
    // An unreadable old file is replaced: the marks are best effort and a
    // file that cannot be read cannot be trimmed either.
    if (auto w = base::WriteFileAtomic(path, kept, 0600); !w) return w;
  }
  return base::AppendLine(path, line, 0600);
}

Result<> MarkSession(std::string_view home, base::Time now, std::string_view session, std::string_view grantee,
                     std::string_view profile) {
  if (session.empty() || !ValidGrantee(grantee)) return Ok();
  std::lock_guard lock(markLock());
  auto marks = ReadMarks(home);
  if (!marks) return Fail(marks.error());
  for (const Mark& m : *marks) {
    if (m.Session == session && m.Profile == profile) return Ok();
  }
  Json o = Json::object();
  o["at"] = base::FormatRFC3339Nano(now.UTC());
  o["session"] = std::string(session);
  o["grantee"] = std::string(grantee);
  if (!profile.empty()) o["profile"] = std::string(profile);
  return AppendLine(marksPath(home), base::Marshal(o), now);
}

}  // namespace qvl::claudeslices
