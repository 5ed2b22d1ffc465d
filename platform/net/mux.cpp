#include "platform/net/mux.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <shared_mutex>

#include "platform/base/files.hpp"
#include "platform/base/html.hpp"

namespace qvl::net {

namespace {

// How two patterns relate, in terms of the sets of requests they match.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  switch (r) {
    case Rel::kMoreGeneral: return Rel::kMoreSpecific;
    case Rel::kMoreSpecific: return Rel::kMoreGeneral;
    default: return r;
  }
}

Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent: return r2;
    case Rel::kDisjoint: return Rel::kDisjoint;
    case Rel::kOverlaps: return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

struct Segment {
  enum Kind { kLiteral, kWild, kMulti } kind = kLiteral;
  // Literal text (decoded) or wildcard name ("" for the anonymous subtree).
  std::string s;
  // The "{$}" end marker: matches only the final slash of a path.
  bool slash = false;
};

struct Pattern {
  std::string text;
  std::string method;
  std::vector<Segment> segs;
  Handler handler;

  [[nodiscard]] bool EndsInMulti() const { return !segs.empty() && segs.back().kind == Segment::kMulti; }
};

std::string PathUnescapeLoose(std::string_view s) {
  auto u = Unescape(s);
  return u ? std::move(*u) : std::string(s);
}

bool ValidWildcardName(std::string_view name) {
  // A Go identifier, restricted to ASCII.
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

Result<Pattern> ParsePattern(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(qvl::Error(fmt::format("parsing \"{}\": {}", text, why), ErrInvalid));
  };
  Pattern p;
  p.text = std::string(text);
  if (text.empty()) return bad("empty pattern");
  std::string_view rest = text;
  if (size_t sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    rest.remove_prefix(sp + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!ValidMethod(p.method)) return bad(fmt::format("invalid method \"{}\"", p.method));
  }
  if (rest.empty() || rest.front() != '/') {
    if (rest.find('/') == std::string_view::npos) return bad("host/path missing /");
    return bad("host patterns are not supported");
  }
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      p.segs.push_back({Segment::kMulti, "", false});
      break;
    }
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segs.push_back({Segment::kLiteral, PathUnescapeLoose(seg), false});
      continue;
    }
    if (brace != 0) return bad("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return bad("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return bad("{$} not at end");
      p.segs.push_back({Segment::kLiteral, "/", true});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return bad("{...} wildcard not at end");
    if (name.empty()) return bad("empty wildcard");
    if (!ValidWildcardName(name)) return bad(fmt::format("bad wildcard name \"{}\"", name));
    if (seen.contains(name)) return bad(fmt::format("duplicate wildcard name \"{}\"", name));
    seen.emplace(name);
    p.segs.push_back({multi ? Segment::kMulti : Segment::kWild, std::string(name), false});
  }
  return p;
}

Rel CompareMethods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Rel::kEquivalent;
  if (a.method.empty()) return Rel::kMoreGeneral;
  if (b.method.empty()) return Rel::kMoreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Rel::kMoreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel CompareSegments(const Segment& a, const Segment& b) {
  bool am = a.kind == Segment::kMulti;
  bool bm = b.kind == Segment::kMulti;
  if (am && bm) return Rel::kEquivalent;
  if (am) return Rel::kMoreGeneral;
  if (bm) return Rel::kMoreSpecific;
  bool aw = a.kind == Segment::kWild;
  bool bw = b.kind == Segment::kWild;
  if (aw && bw) return Rel::kEquivalent;
  if (aw) return b.slash ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (bw) return a.slash ? Rel::kDisjoint : Rel::kMoreSpecific;
  if (a.slash != b.slash) return Rel::kDisjoint;
  return a.s == b.s ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const Pattern& a, const Pattern& b) {
  if (a.segs.size() != b.segs.size() && !a.EndsInMulti() && !b.EndsInMulti()) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    rel = Combine(rel, CompareSegments(a.segs[i], b.segs[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (a.segs.size() == b.segs.size()) return rel;
  if (a.segs.size() < b.segs.size() && a.EndsInMulti()) return Combine(rel, Rel::kMoreGeneral);
  if (b.segs.size() < a.segs.size() && b.EndsInMulti()) return Combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

Rel Compare(const Pattern& a, const Pattern& b) {
  Rel m = CompareMethods(a, b);
  if (m == Rel::kDisjoint) return m;
  return Combine(m, ComparePaths(a, b));
}

bool MethodMatches(const Pattern& p, std::string_view method) {
  if (p.method.empty()) return true;
  if (p.method == method) return true;
  return p.method == "GET" && method == "HEAD";
}

// Matches the cleaned, still escaped `path` against the pattern's segments;
// collects wildcard values (decoded) into `values`.
bool MatchPath(const Pattern& p, std::string_view path,
               std::vector<std::pair<std::string, std::string>>* values) {
  std::string_view rest = path;
  for (const Segment& seg : p.segs) {
    if (seg.kind == Segment::kMulti) {
      if (rest.empty()) return false;
      if (values != nullptr && !seg.s.empty()) values->emplace_back(seg.s, PathUnescapeLoose(rest.substr(1)));
      return true;
    }
    if (rest.empty()) return false;
    bool is_slash = rest == "/";
    std::string_view raw;
    if (is_slash) {
      rest = {};
    } else {
      std::string_view r = rest.substr(1);
      size_t slash = r.find('/');
      raw = r.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : r.substr(slash);
    }
    if (seg.kind == Segment::kWild) {
      if (is_slash) return false;
      if (values != nullptr) values->emplace_back(seg.s, PathUnescapeLoose(raw));
      continue;
    }
    if (seg.slash || is_slash) {
      if (seg.slash != is_slash) return false;
      continue;
    }
    if (raw.find('%') == std::string_view::npos ? raw != seg.s : PathUnescapeLoose(raw) != seg.s) return false;
  }
  return rest.empty();
}

// Go's exactMatch: the pattern matched `path` without a subtree wildcard
// swallowing anything.
bool ExactMatch(const Pattern* p, std::string_view path) {
  if (p == nullptr) return false;
  if (!p->EndsInMulti()) return true;
  if (!path.empty() && path.back() != '/') return false;
  return p->segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// Whether a byte may stand as it is in the path of a Location: the
// unreserved ones, the sub-delimiters, ':', '@', '/' and the '%' of an
// escape the client already wrote.
bool PathByteAsIs(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The redirect target: its path with every other byte escaped, its query
// with the bytes past ASCII escaped. A browser reads a '\\' in a path as
// '/', so "/\\evil.example" left as it is would send it to another host.
std::string LocationOf(std::string_view s) {
  std::string out;
  const size_t query = s.find('?');
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || (i < query && !PathByteAsIs(c))) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, const std::string& url) {
  constexpr int kCode = 301;
  auto& h = w.Header();
  bool had_ct = h.Has("Content-Type");
  std::string loc = LocationOf(url);
  h.Set("Location", loc);
  if (!had_ct && (r.Method() == "GET" || r.Method() == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(kCode);
  if (!had_ct && r.Method() == "GET") {
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", base::EscapeHTML(loc), StatusText(kCode)));
  }
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Go's path.Clean on a rooted path, keeping a trailing slash.
  const std::string src = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string out = base::Clean(src);
  if (src.back() == '/' && out != "/") out.push_back('/');
  return out;
}

namespace {

// Each Mux's own number, never reused: what a thread remembers of one Mux
// is never taken for another made later at the same address.
std::atomic<uint64_t> g_mux_ids{0};

// The routes a thread found last, per Mux: a client asks the same paths
// again and again (a page polling its workspace, the log shown once more),
// and finding a pattern means trying it against every route of the same
// length under the same first segment. An entry holds for as long as its
// Mux has the patterns it was found among (patterns are never removed, and
// an added one changes the set's generation). Long paths are not kept:
// they are rarely asked twice and would make the room a thread keeps grow.
struct RememberedRoute {
  uint64_t mux = 0;
  uint64_t generation = 0;
  std::string method;
  std::string path;
  const Pattern* found = nullptr;
};
constexpr size_t kRememberedRoutes = 16;
constexpr size_t kRememberedPathMax = 256;

struct RememberedRoutes {
  std::array<RememberedRoute, kRememberedRoutes> entries;
  size_t next = 0;  // the entry a new route replaces
};

RememberedRoutes& ThreadRoutes() {
  thread_local RememberedRoutes routes;
  return routes;
}

}  // namespace

struct Mux::Impl {
  const uint64_t id = g_mux_ids.fetch_add(1, std::memory_order_relaxed) + 1;
  mutable std::shared_mutex mu;
  // Raised (under `mu`, exclusively) by every pattern added. Atomic so that
  // a route this thread remembers can be checked without `mu`, whose shared
  // count is one more cache line every request would pull from the other
  // cores.
  std::atomic<uint64_t> generation{0};
  // Never removed, so a pattern (and its handler) stays put once added.
  std::vector<std::unique_ptr<Pattern>> patterns;
  // The same patterns indexed for routing: those whose first segment is a
  // literal by that literal (decoded), the others (a wildcard, the "/"
  // subtree, "{$}") apart. A literal first segment matches only paths that
  // begin with it, so a request is tried against two short lists instead of
  // every pattern.
  std::map<std::string, std::vector<const Pattern*>, std::less<>> by_first;
  std::vector<const Pattern*> others;

  void Index(const Pattern* p) {
    const Segment* first = p->segs.empty() ? nullptr : &p->segs.front();
    if (first != nullptr && first->kind == Segment::kLiteral && !first->slash) {
      by_first[first->s].push_back(p);
    } else {
      others.push_back(p);
    }
  }

  // Match, through what this thread remembers of this Mux (`mu` held,
  // shared or not).
  const Pattern* Find(std::string_view method, std::string_view path) const {
    if (path.size() > kRememberedPathMax) return Match(method, path);
    RememberedRoutes& routes = ThreadRoutes();
    const uint64_t now = generation.load(std::memory_order_relaxed);
    for (const RememberedRoute& e : routes.entries) {
      if (e.mux == id && e.generation == now && e.path == path && e.method == method) return e.found;
    }
    const Pattern* found = Match(method, path);
    RememberedRoute& e = routes.entries[routes.next];
    routes.next = (routes.next + 1) % routes.entries.size();
    e.mux = id;
    e.generation = now;
    e.method.assign(method);
    e.path.assign(path);
    e.found = found;
    return found;
  }

  // The pattern this thread found for method and path while the patterns
  // were the ones there are now, or null when it does not remember one;
  // without `mu`. A pattern is never changed nor removed once added, so
  // the one found stays valid; a pattern added meanwhile is a request
  // racing a registration, which either answer serves.
  const Pattern* Remembered(std::string_view method, std::string_view path) const {
    if (path.size() > kRememberedPathMax) return nullptr;
    const uint64_t now = generation.load(std::memory_order_acquire);
    for (const RememberedRoute& e : ThreadRoutes().entries) {
      if (e.mux == id && e.generation == now && e.path == path && e.method == method) return e.found;
    }
    return nullptr;
  }

  // The most specific pattern that matches method and path, or null. Of two
  // patterns that match one request, one is always more specific (Handle
  // refuses the rest), so the order they are tried in does not matter.
  const Pattern* Match(std::string_view method, std::string_view path) const {
    const Pattern* best = nullptr;
    // MatchPath takes one slash of a rooted path with each segment, so a
    // pattern of another length than the path's is passed over without a
    // look at its segments: most patterns share a first segment with many
    // others ("workspaces") and differ in how many follow.
    const bool rooted = !path.empty() && path.front() == '/';
    const size_t slashes = rooted ? static_cast<size_t>(std::count(path.begin(), path.end(), '/')) : 0;
    auto consider = [&](const Pattern* p) {
      if (rooted && (p->EndsInMulti() ? slashes < p->segs.size() : slashes != p->segs.size())) return;
      if (!MethodMatches(*p, method) || !MatchPath(*p, path, nullptr)) return;
      if (best == nullptr || Compare(*p, *best) == Rel::kMoreSpecific) best = p;
    };
    if (path.size() > 1 && path.front() == '/') {
      std::string_view seg = path.substr(1, path.find('/', 1) - 1);
      auto it = seg.find('%') == std::string_view::npos ? by_first.find(seg) : by_first.find(PathUnescapeLoose(seg));
      if (it != by_first.end()) {
        for (const Pattern* p : it->second) consider(p);
      }
    }
    for (const Pattern* p : others) consider(p);
    return best;
  }

  void MatchingMethods(std::string_view path, std::set<std::string>& out) const {
    for (const auto& p : patterns) {
      if (!p->method.empty() && MatchPath(*p, path, nullptr)) out.insert(p->method);
    }
  }
};

Mux::Mux() : impl_(std::make_unique<Impl>()) {}
Mux::~Mux() = default;

Result<> Mux::Handle(std::string_view pattern, Handler handler) {
  auto p = ParsePattern(pattern);
  if (!p) return Fail(p.error());
  if (!handler) return Fail(qvl::Error(fmt::format("pattern \"{}\": nil handler", pattern), ErrInvalid));
  p->handler = std::move(handler);
  std::unique_lock lock(impl_->mu);
  for (const auto& old : impl_->patterns) {
    Rel rel = Compare(*p, *old);
    if (rel == Rel::kEquivalent) {
      return Fail(qvl::Error(fmt::format("pattern \"{}\" conflicts with pattern \"{}\": {} matches the same requests as {}",
                                         p->text, old->text, p->text, old->text),
                             ErrInvalid));
    }
    if (rel == Rel::kOverlaps) {
      return Fail(qvl::Error(fmt::format("pattern \"{}\" conflicts with pattern \"{}\": {} and {} both match some "
                                         "paths, but neither is more specific than the other",
                                         p->text, old->text, p->text, old->text),
                             ErrInvalid));
    }
  }
  impl_->patterns.push_back(std::make_unique<Pattern>(std::move(*p)));
  impl_->Index(impl_->patterns.back().get());
  impl_->generation.fetch_add(1, std::memory_order_release);
  return Ok();
}

std::vector<std::string> Mux::Patterns() const {
  std::shared_lock lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& p : impl_->patterns) out.push_back(p->text);
  return out;
}

namespace {

// Whether CleanPath would give `p` back unchanged: rooted, with no empty,
// "." or ".." segment (a final slash is kept by CleanPath).
bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  size_t at = 1;
  while (at < p.size()) {
    size_t slash = p.find('/', at);
    std::string_view seg = p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (seg == "." || seg == "..") return false;
    if (seg.empty()) return false;  // "//" inside (a final slash ends the loop first)
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return true;
}

}  // namespace

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  // "*" names the server as a whole, no path of it: cleaned it would read
  // as "/*" and send the client there. Refused as Go's mux refuses it.
  if (r.RequestURI() == "*") {
    w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const std::string& escaped = r.RawPath();
  // Most paths are clean already: those need no copy.
  std::string cleaned;
  if (!IsClean(escaped)) cleaned = CleanPath(escaped);
  const std::string& path = cleaned.empty() ? escaped : cleaned;
  auto with_query = [&](std::string p) {
    if (!r.RawQuery().empty()) p += "?" + r.RawQuery();
    return p;
  };
  // A clean path whose route this thread remembers (most requests) is
  // served without the lock; the rest, and what needs a redirect or an
  // error, take the way below.
  const Pattern* found = cleaned.empty() ? impl_->Remembered(r.Method(), path) : nullptr;
  std::vector<std::pair<std::string, std::string>> values;
  if (found != nullptr && ExactMatch(found, path)) {
    MatchPath(*found, path, &values);
    r.SetPattern(found->text);
  } else {
    std::shared_lock lock(impl_->mu);
    found = impl_->Find(r.Method(), path);
    if (!ExactMatch(found, path) && !path.ends_with('/')) {
      std::string slashed = path + "/";
      const Pattern* n2 = impl_->Find(r.Method(), slashed);
      if (ExactMatch(n2, slashed)) {
        lock.unlock();
        Redirect(w, r, with_query(slashed));
        return;
      }
    }
    if (path != escaped) {
      lock.unlock();
      Redirect(w, r, with_query(path));
      return;
    }
    if (found == nullptr) {
      std::set<std::string> methods;
      impl_->MatchingMethods(path, methods);
      if (!path.ends_with('/')) impl_->MatchingMethods(path + "/", methods);
      lock.unlock();
      if (!methods.empty()) {
        if (methods.contains("GET")) methods.insert("HEAD");
        std::string allow;
        for (const auto& m : methods) {
          if (!allow.empty()) allow += ", ";
          allow += m;
        }
        w.Header().Set("Allow", allow);
        Error(w, "Method Not Allowed", 405);
        return;
      }
      Error(w, "404 page not found", 404);
      return;
    }
    MatchPath(*found, path, &values);
    r.SetPattern(found->text);
  }
  for (auto& [k, v] : values) r.SetPathValue(k, std::move(v));
  found->handler(w, r);
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace qvl::net
