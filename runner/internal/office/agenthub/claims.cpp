// Names, times, the hub folder and the claims with their board.
#include <algorithm>
#include <set>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"
#include "runner/internal/office/agenthub/hubfiles.hpp"
#include "runner/internal/office/agenthub/oneline.hpp"

namespace qvl::agenthub {

namespace {

// Neither '.' nor '/' passes, so a checked name can be neither ".." nor a path of several parts.
// `CheckName` rests on this before a name becomes a file name.
bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The result is a view into the caller's text and must not outlive it. Only outer slashes go:
// "/src/app/" gives "src/app", and "/" gives an empty view.
std::string_view trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// The main worktree of the working copy at `p`: the folder holding the
// `.git` folder that a linked worktree's `.git` file points into.
std::string mainTree(std::string_view p) {
  const std::string folder(p);
  auto text = base::ReadFileLimit(base::Join(folder, ".git"), 1 << 16);
  // In a main worktree `.git` is a folder with no text to read, and outside a repository it is
  // missing; either way the folder stands for itself.
  if (!text) return folder;
  const std::string t = base::TrimSpace(*text);
  if (!base::HasPrefix(t, "gitdir:")) return folder;
  std::string gitdir = base::Clean(base::TrimSpace(std::string_view(t).substr(7)));
  // A relative gitdir counts from the folder holding the `.git` file, not from the process's
  // current folder.
  if (!base::IsAbs(gitdir)) gitdir = base::Join(folder, gitdir);
  const std::string parent = base::Dir(gitdir);
  const std::string grand = base::Dir(parent);
  // For a gitdir of /w/shop/.git/worktrees/fix the parent is /w/shop/.git/worktrees, the
  // grandparent /w/shop/.git, and the answer /w/shop. A submodule's gitdir under .git/modules
  // fails the test, so a submodule keeps its own folder as main tree.
  if (base::Base(parent) == "worktrees" && base::Base(grand) == ".git") return base::Dir(grand);
  return folder;
}

bool isFolder(const std::string& path) {
  auto st = base::Stat(path);
  return st && st->is_dir;
}

// The folder `name` of the main tree, reached without leaving it: a link
// committed in its place that leads elsewhere is repository content, and
// following it would carry every claim, message and board write of the
// office out of the working copy.
bool folderInside(const std::string& main, std::string_view name) {
  return isFolder(base::Join(main, name)) && base::ResolveBeneath(main, name).has_value();
}

}  // namespace

namespace internal {

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [r, n] = base::DecodeRune(text);
    // The test is on decoded characters, not bytes: the bytes 0x80 to 0x9f also occur inside
    // ordinary UTF-8 letters (É is C3 89), which a byte test would tear apart.
    const bool control = n > 0 && (r < 0x20 || (r >= 0x7f && r <= 0x9f));
    if (control) {
      out += ' ';
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

// Brings the free-text members into the form a claim file can hold. The id and room are left to
// `CheckName`, and `Save` overwrites the heartbeat and lease anyway.
void StoreForm(Claim& c) {
  c.Task = OneLine(c.Task);
  c.Role = OneLine(c.Role);
  c.Started = OneLine(c.Started);
  std::string joined;
  // Joining and splitting again does what writing and reading the file would do, so the claim
  // `Save` returns has the paths a later `Load` finds. A path "my docs" becomes the two paths "my"
  // and "docs".
  for (const std::string& p : c.Paths) joined += OneLine(p) + " ";
  c.Paths = base::Fields(joined);
}

}  // namespace internal

Result<> CheckName(std::string_view name) {
  if (name.empty()) return Fail(Error("empty name"));
  if (!std::all_of(name.begin(), name.end(), nameChar)) {
    return Failf("bad name {} — only letters, digits, '-' and '_' allowed", base::Quote(name));
  }
  return Ok();
}

std::string Stamp(base::Time t) { return base::FormatRFC3339(t.UTC()); }

std::string Dir(std::string_view folder) {
  const std::string main = mainTree(folder);
  const std::string visible = base::Join(main, ".agent-hub");
  // The visible folder wins whenever it exists, so creating or removing `.agent-hub` moves the
  // office to another hub; claims already stored are not carried over.
  if (folderInside(main, ".agent-hub")) return visible;
  const std::string git = base::Join(main, ".git");
  if (isFolder(git)) return base::Join(git, "quorvel-hub");
  return visible;
}

// ---- Claim ----

bool Claim::Expired(base::Time now) const {
  const std::string lease = base::TrimSpace(Lease);
  if (lease.empty()) return false;
  auto t = base::ParseRFC3339(lease);
  // A lease that cannot be parsed counts as live, so damaged text keeps the paths held rather than
  // quietly freeing them.
  if (!t) return false;
  return now.After(*t);
}

std::string Claim::RoomName() const { return Room.empty() ? ID : Room; }

// The order here is the key order of the JSON. The board does not use this table, since
// `BoardText` also writes the empty members, so a new member has to be added in both places, and
// in the claim file's keys and text.
constexpr auto kClaimFields =
    base::JsonFields(base::Key("id", &Claim::ID), base::Key("task", &Claim::Task), base::Key("paths", &Claim::Paths),
                     base::OmitEmpty("role", &Claim::Role), base::OmitEmpty("room", &Claim::Room),
                     base::OmitEmpty("started", &Claim::Started), base::OmitEmpty("heartbeat", &Claim::Heartbeat),
                     base::OmitEmpty("lease", &Claim::Lease));
base::Json ToJSON(const Claim& c) { return base::EncodeFields(c, kClaimFields); }

// The text members of a claim file, by their key; "paths" is a list.
constexpr std::pair<std::string_view, std::string Claim::*> kClaimTextKeys[] = {
    {"id", &Claim::ID},         {"task", &Claim::Task},           {"role", &Claim::Role}, {"room", &Claim::Room},
    {"started", &Claim::Started}, {"heartbeat", &Claim::Heartbeat}, {"lease", &Claim::Lease},
};

Claim ParseClaim(std::string_view text) {
  Claim c;
  std::set<std::string, std::less<>> seen;
  for (const std::string& line : base::Split(text, "\n")) {
    // Only the first colon splits the line, so a time such as 14:07:09 stays whole in the value.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    // The key is marked as seen before its value is looked at, so even an empty first "lease:"
    // shuts out a later one.
    if (!seen.insert(key).second) continue;
    std::string value = base::TrimSpace(std::string_view(line).substr(colon + 1));
    if (key == "paths") {
      c.Paths = base::Fields(value);
      continue;
    }
    // A key that is not in the table, such as the "status" line `ClaimText` writes, is passed
    // over.
    for (const auto& [name, member] : kClaimTextKeys) {
      if (key == name) c.*member = std::move(value);
    }
  }
  return c;
}

// Values go in as they are, without escaping, so a line break in one would start a new key. Call
// it with a claim that has been through `StoreForm`, as `Save` does.
std::string ClaimText(const Claim& c) {
  return fmt::format("id: {}\ntask: {}\npaths: {}\nrole: {}\nroom: {}\nstarted: {}\nheartbeat: {}\nlease: {}\nstatus: active\n",
                     c.ID, c.Task, base::Join(c.Paths, " "), c.Role, c.Room, c.Started, c.Heartbeat, c.Lease);
}

std::string BoardText(const std::vector<Claim>& claims) {
  std::string out = "[";
  bool first = true;
  for (const Claim& c : claims) {
    if (!first) out += ',';
    first = false;
    const auto field = [&](std::string_view key, std::string_view value, bool comma = true) {
      out += '"';
      out += key;
      out += "\":";
      base::AppendJSONString(out, value, false);
      if (comma) out += ',';
    };
    out += '{';
    field("id", c.ID);
    field("task", c.Task);
    out += "\"paths\":[";
    for (size_t i = 0; i < c.Paths.size(); ++i) {
      if (i > 0) out += ',';
      base::AppendJSONString(out, c.Paths[i], false);
    }
    out += "],";
    field("role", c.Role);
    field("room", c.Room);
    field("started", c.Started);
    field("heartbeat", c.Heartbeat);
    // The lease is the last key, so it is written without a comma after it; a key added behind it
    // would have to take over that role.
    field("lease", c.Lease, false);
    out += '}';
  }
  out += "]\n";
  return out;
}

Result<std::vector<Claim>> Load(const std::string& hub) {
  auto names = hubfiles::List(hub, "claims", ".md");
  if (!names) return Fail(names.error());
  std::vector<Claim> out;
  for (const std::string& name : *names) {
    auto text = hubfiles::Read(hub, "claims/" + name, kMaxClaimFile);
    // Skipping an unreadable claim would make its paths look free, so the load fails as a whole.
    if (!text) return Fail(text.error());
    Claim c = ParseClaim(*text);
    if (c.ID.empty()) continue;
    out.push_back(std::move(c));
  }
  // The id comes from inside the file, not from its name, so two files can carry the same one; the
  // stable sort then keeps them in listing order.
  std::stable_sort(out.begin(), out.end(), [](const Claim& a, const Claim& b) { return a.ID < b.ID; });
  return out;
}

// Replaces an existing claim of the same id without comparing the two, and does not look whether
// others hold the paths; `Holders` and `Overlaps` answer that.
Result<Claim> Save(const std::string& hub, base::Time now, base::Duration lease, Claim c) {
  if (auto ok = CheckName(c.ID); !ok) return Fail(ok.error());
  // A value with a line break would add a line that a reader takes for
  // another key (a "lease" of its own making).
  internal::StoreForm(c);
  // Checked after `StoreForm`, so a task made only of line breaks or tabs has already become
  // spaces and counts as blank.
  if (base::TrimSpace(c.Task).empty()) return Fail(Error("a claim needs a task — «what are you doing» is the point of it"));
  if (c.Room.empty()) c.Room = c.ID;
  if (auto ok = CheckName(c.Room); !ok) return Fail(ok.error());
  const std::string t = Stamp(now);
  if (base::TrimSpace(c.Started).empty()) c.Started = t;
  c.Heartbeat = t;
  // Saved at 14:07:09 with a zero or negative duration, the claim holds until 16:07:09.
  c.Lease = Stamp(now.Add(lease > base::Duration::zero() ? lease : kDefaultLease));
  // Readers refuse a claim file past kMaxClaimFile, and one such file makes
  // every Load of the hub fail: a claim that big is refused before it is
  // written, never left for every session to trip on.
  const std::string text = ClaimText(c);
  if (text.size() > kMaxClaimFile) {
    return Failf("a claim of {} bytes is more than the {} a claim file holds — say the task in one line", text.size(),
                 kMaxClaimFile);
  }
  // The claim file goes first because `WriteBoard` builds the board from the files on disk; the
  // other way round the board would miss this claim.
  if (auto w = hubfiles::Replace(hub, "claims", c.ID + ".md", text); !w) return Fail(w.error());
  if (auto b = WriteBoard(hub); !b) return Fail(b.error());
  return c;
}

Result<> Release(const std::string& hub, std::string_view id) {
  if (auto ok = CheckName(id); !ok) return ok;
  if (auto r = hubfiles::Remove(hub, "claims", std::string(id) + ".md"); !r) {
    // Only a missing file gets the plain message; any other failure is passed on, and in both
    // cases the board is left alone.
    if (Is(r.error(), ErrNotExist)) return Failf("no claim [{}]", id);
    return r;
  }
  return WriteBoard(hub);
}

// Loads all claims afresh instead of patching the old board, so it also picks up what other
// sessions have written. When one claim cannot be read, the board on disk stays as it was.
Result<> WriteBoard(const std::string& hub) {
  auto claims = Load(hub);
  if (!claims) return Fail(claims.error());
  return hubfiles::Replace(hub, "", "board.json", BoardText(*claims));
}

bool SamePlace(std::string_view a, std::string_view b) {
  a = trimSlashes(a);
  b = trimSlashes(b);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const auto holds = [](std::string_view folder, std::string_view inner) {
    // The slash right after the folder's name keeps "src/app" from holding "src/application",
    // while "src/app/x.cpp" passes. The size comparison comes first so that the index stays inside
    // `inner`.
    return inner.size() > folder.size() && base::HasPrefix(inner, folder) && inner[folder.size()] == '/';
  };
  return holds(a, b) || holds(b, a);
}

std::vector<Claim> Holders(const std::vector<Claim>& claims, std::string_view path, base::Time now) {
  const std::string_view p = trimSlashes(path);
  std::vector<Claim> out;
  for (const Claim& c : claims) {
    if (c.Expired(now)) continue;
    // A claim is added once however many of its paths match, so the size of the result counts
    // claims, not paths.
    if (std::any_of(c.Paths.begin(), c.Paths.end(), [&](const std::string& q) { return SamePlace(q, p); })) {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<Contested> Overlaps(const std::vector<Claim>& claims, base::Time now) {
  std::vector<Claim> live;
  for (const Claim& c : claims) {
    if (!c.Expired(now)) live.push_back(c);
  }
  std::set<std::string, std::less<>> reported;
  std::vector<Contested> out;
  for (const Claim& c : live) {
    for (const std::string& raw : c.Paths) {
      // Trimmed before the lookup, so "/src/" in one claim and "src" in another are reported as
      // one path.
      const std::string p(trimSlashes(raw));
      if (p.empty() || reported.contains(p)) continue;
      const std::vector<Claim> holders = Holders(live, p, now);
      // With one claim on "src" and another on "src/x.cpp" both paths are reported, each naming
      // both claims. A single claim listing both paths is no contest, as it is one holder.
      if (holders.size() < 2) continue;
      Contested k{.Path = p, .ClaimIDs = {}};
      for (const Claim& h : holders) k.ClaimIDs.push_back(h.ID);
      std::sort(k.ClaimIDs.begin(), k.ClaimIDs.end());
      out.push_back(std::move(k));
      reported.insert(p);
    }
  }
  std::sort(out.begin(), out.end(), [](const Contested& a, const Contested& b) { return a.Path < b.Path; });
  return out;
}

// The session id 3F2A-9b1c-77d0 gives cc-3f2a9b1c: the hyphens are skipped and the rest is dropped
// after eight characters. The result uses only characters `CheckName` accepts, so it can serve as
// a claim id. Sessions that agree in those eight characters share a seat.
std::string SeatID(std::string_view session_id) {
  std::string got;
  for (char ch : base::ToLower(session_id)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      got += ch;
      if (got.size() == 8) break;
    }
  }
  if (got.size() < 4) return "";
  return "cc-" + got;
}

Result<Claim> Sit(const std::string& hub, std::string_view seat, std::string_view task, base::Time now) {
  auto claims = Load(hub);
  if (!claims) return Fail(claims.error());
  for (const Claim& c : *claims) {
    // The stored task, role, room, paths and start are kept and the `task` passed in is ignored.
    // The zero duration makes `Save` use kDefaultLease.
    if (c.ID == seat) return Save(hub, now, base::Duration::zero(), c);
  }
  // The seat's name is not checked here; `Save` refuses a bad one before it writes anything.
  return Save(hub, now, base::Duration::zero(), Claim{.ID = std::string(seat), .Task = std::string(task), .Paths = {}});
}

}  // namespace qvl::agenthub
