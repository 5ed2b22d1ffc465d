// The clones registry: birth rules, the book file and one pulse task per
// living clone.
#include "runner/internal/clones/clones.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_file.hpp"
#include "platform/base/text.hpp"

namespace qvl::clones {

namespace {

// Written in UTC, so the text in the book does not depend on the machine's time zone.
std::string bookTime(base::Time t) { return base::FormatRFC3339Nano(t.UTC()); }

// A missing key, a value that is not a string and text that does not parse all give nullopt, and
// the caller picks the default: cloneFrom uses a default Time for bornAt and leaves retiredAt
// unset.
std::optional<base::Time> bookTimeFrom(const base::Json& j, std::string_view key) {
  const base::Json* v = j.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  auto t = base::ParseRFC3339(v->as_string());
  if (!t) return std::nullopt;
  return *t;
}

// Reads leniently, so one odd field does not cost the whole record: kinds that are not strings are
// skipped, and a record without "enabled" comes back switched off. The keys must stay the same as
// in ToJSON.
Clone cloneFrom(const base::Json& j) {
  Clone c;
  c.ID = j.value("id", "");
  c.Name = j.value("name", "");
  c.Parent = j.value("parent", "");
  c.BornBy = j.value("bornBy", "");
  c.BornAt = bookTimeFrom(j, "bornAt").value_or(base::Time{});
  c.Repo = j.value("repo", "");
  if (const base::Json* k = j.find("kinds"); k != nullptr && k->is_array()) {
    for (const auto& s : k->as_array()) {
      if (s.is_string()) c.Kinds.push_back(s.as_string());
    }
  }
  c.Enabled = j.value("enabled", false);
  c.RetiredAt = bookTimeFrom(j, "retiredAt");
  return c;
}

}  // namespace

// Empty kinds and an unset retiredAt are left out, and cloneFrom reads their absence back as the
// same empty values. This form serves both the book and the views.
base::Json ToJSON(const Clone& c) {
  base::Json j = base::Json::object();
  auto& o = j.as_object();
  o.emplace_back("id", c.ID);
  o.emplace_back("name", c.Name);
  o.emplace_back("parent", c.Parent);
  o.emplace_back("bornBy", c.BornBy);
  o.emplace_back("bornAt", bookTime(c.BornAt));
  o.emplace_back("repo", c.Repo);
  if (!c.Kinds.empty()) o.emplace_back("kinds", base::Json(c.Kinds));
  o.emplace_back("enabled", c.Enabled);
  if (c.RetiredAt) o.emplace_back("retiredAt", bookTime(*c.RetiredAt));
  return j;
}

base::Json ToJSON(const View& v) {
  base::Json j = ToJSON(v.clone);
  j.as_object().emplace_back("pulse", pulse::ToJSON(v.pulse));
  return j;
}

// Loads the book before any pulse task exists, then wakes the living clones under the lock. A
// missing clock falls back to the system time.
Registry::Registry(const Context& ctx, std::string path, Factory factory, std::function<void(std::string_view)> logf,
                   std::function<base::Time()> now)
    : path_(std::move(path)), factory_(std::move(factory)), logf_(std::move(logf)), now_(std::move(now)), ctx_(ctx) {
  if (!now_) now_ = [] { return base::Time::Now(); };
  load();
  std::lock_guard lock(mu_);
  for (const auto& c : clones_) {
    if (c.Live()) wake(c);
  }
}

// Cancels under the lock but waits after releasing it, so a task that still needs mu_ on its way
// out can finish.
Registry::~Registry() {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, cancel] : cancels_) cancel();
  }
  (void)tasks_.Wait();
}

void Registry::log(std::string_view line) const {
  if (logf_) logf_(line);
}

// Without a path the registry lives in memory alone. A book that cannot be read, or whose "clones"
// is not a list, is set aside; one with no "clones" key just leaves the registry empty. Entries
// that are not objects are skipped.
void Registry::load() {
  if (path_.empty()) return;
  auto doc = base::ReadObjectFile(path_, kMaxBookBytes);
  if (!doc) {
    setAside(doc.error().Message());
    return;
  }
  if (!*doc) return;
  const base::Json* list = (*doc)->find("clones");
  if (list == nullptr) return;
  if (!list->is_array()) {
    setAside("its clones are not a list");
    return;
  }
  for (const auto& c : list->as_array()) {
    if (c.is_object()) clones_.push_back(cloneFrom(c));
  }
}

void Registry::setAside(std::string_view why) {
  // The registry starts without the clones of a book it cannot read, and
  // its next change writes a new book: the old one is kept beside it, so
  // the clones it holds are not lost with it.
  const std::string aside = path_ + ".broken";
  if (auto moved = base::SetAsideBroken(path_); !moved) {
    // From here on persist refuses to write, since its rename would replace the one copy of the
    // unreadable book. Later births and changes then hold in memory until the process ends.
    keep_book_ = true;
    log(fmt::format("clones: the book {} cannot be read ({}) nor set aside ({}); it is kept and no change is written",
                    path_, why, moved.error().Message()));
    return;
  }
  log(fmt::format("clones: the book {} cannot be read ({}); it is kept as {} and a new one begins", path_, why,
                  aside));
}

// Takes the list as an argument, so Create can measure a book it has not yet adopted.
std::optional<std::string> Registry::encode(const std::vector<Clone>& list) {
  base::Json arr = base::Json::array();
  for (const auto& c : list) arr.push_back(ToJSON(c));
  base::Json doc = base::Json::object();
  doc.as_object().emplace_back("clones", std::move(arr));
  auto text = base::MarshalChecked(doc, {.escape_html = true, .indent = 2});
  if (!text) return std::nullopt;
  *text += "\n";
  return std::move(*text);
}

// Called with mu_ held after each change to clones_. A failure is logged and not returned, so the
// change stands in memory even when the book could not be written.
void Registry::persist() {
  if (path_.empty()) return;
  if (keep_book_) {
    log(fmt::format("clones: book write: the unreadable book {} is kept", path_));
    return;
  }
  auto text = encode(clones_);
  if (!text) return;
  if (auto r = base::MkdirAll(base::Dir(path_), 0700); !r) {
    log(fmt::format("clones: book dir: {}", r.error().Message()));
    return;
  }
  // The text goes to a neighbour in the same folder first and is then renamed over the book, so a
  // failed write leaves the previous book in place.
  const std::string tmp = path_ + ".tmp";
  if (auto r = base::WriteFileAtomic(tmp, *text, 0600); !r) {
    log(fmt::format("clones: book write: {}", r.error().Message()));
    return;
  }
  if (auto r = base::Rename(tmp, path_); !r) log(fmt::format("clones: book rename: {}", r.error().Message()));
}

// Starts the pulse of one clone; does nothing when there is no factory, when the clone already has
// a service, or when the factory returns none. Expects mu_ to be held.
void Registry::wake(const Clone& c) {
  if (!factory_ || svcs_.contains(c.ID)) return;
  std::shared_ptr<pulse::Service> svc = factory_(c);
  if (!svc) return;
  // Set before the task starts, so a clone switched off in the book does not begin with its pulse
  // on.
  svc->SetEnabled(c.Enabled);
  auto [ctx, cancel] = WithCancel(ctx_);
  svcs_[c.ID] = svc;
  cancels_[c.ID] = cancel;
  // The task holds its own shared_ptr, so the service outlives its removal from svcs_ in sleep
  // until Start returns.
  tasks_.Go(ctx, "clone pulse", [svc](const Context& task) -> Result<> {
    svc->Start(task);
    return Ok();
  });
}

// Asks the task to stop without waiting for it; the destructor's Wait collects it. An id with no
// service is harmless.
void Registry::sleep(const std::string& id) {
  if (auto it = cancels_.find(id); it != cancels_.end()) {
    it->second();
    cancels_.erase(it);
  }
  svcs_.erase(id);
}

// Compares whole names without regard to case, so "Org/App" takes "org/app" too. Retired clones do
// not count, which frees their repo for a new birth. The caller holds mu_; HasRepo is the form
// that locks.
bool Registry::hasRepo(std::string_view repo) const {
  const std::string want = base::ToLower(repo);
  return std::any_of(clones_.begin(), clones_.end(),
                     [&](const Clone& c) { return c.Live() && base::ToLower(c.Repo) == want; });
}

std::optional<size_t> Registry::find(std::string_view id) const {
  for (size_t i = 0; i < clones_.size(); ++i) {
    if (clones_[i].ID == id) return i;
  }
  return std::nullopt;
}

size_t Registry::liveCount() const {
  return static_cast<size_t>(std::count_if(clones_.begin(), clones_.end(), [](const Clone& c) { return c.Live(); }));
}

bool Registry::HasRepo(std::string_view repo) {
  std::lock_guard lock(mu_);
  return hasRepo(repo);
}

// Checks every rule before it touches clones_, so a refused birth leaves memory, book and tasks as
// they were. The lock is held from the first look at the registry to the end, so two births cannot
// both claim one repo or the last free place.
Result<Clone> Registry::Create(std::string_view name, std::string_view parent, std::string_view repo,
                               const std::vector<std::string>& kinds, std::string_view born_by) {
  const std::string r = base::TrimSpace(repo);
  if (r.empty()) return Fail(Error(ErrNoRepo));
  std::string par = base::TrimSpace(parent);
  // "qor" is the root parent: it has no record in clones_, so the checks on a parent are skipped
  // for it.
  if (par.empty()) par = "qor";
  std::lock_guard lock(mu_);
  if (par != "qor") {
    auto at = find(par);
    if (!at || !clones_[*at].Live()) return Fail(Error(ErrBadParent));
    // The new repo's text must contain the parent's, compared in lower case. An equal repo passes
    // here and is then refused by hasRepo, as the living parent holds it.
    if (base::ToLower(r).find(base::ToLower(clones_[*at].Repo)) == std::string::npos) return Fail(Error(ErrWider));
  }
  if (hasRepo(r)) return Fail(Error(ErrRepoTaken));
  // Counts the living alone; retired clones stay in the book but take no place.
  if (liveCount() >= kMaxAlive) return Fail(Error(ErrTooMany));
  std::string n = base::TrimSpace(name);
  if (n.empty()) n = "QOR of " + r;
  const base::Time born = now_();
  std::vector<std::string> ks;
  for (const auto& k : kinds) {
    std::string kind = base::ToLower(base::TrimSpace(k));
    // Unknown kinds are dropped without an error, so the list can end up empty, and the book then
    // carries no "kinds" key.
    if (pulse::knownKind(kind)) ks.push_back(std::move(kind));
  }
  std::sort(ks.begin(), ks.end());
  Clone c;
  // The id is the first 10 hex digits, 40 bits, of a hash over name, repo and birth time in
  // nanoseconds, so a repo born again under the same name gets a new id.
  c.ID = base::Sha1Hex(fmt::format("{}|{}|{}", n, r, born.UnixNano())).substr(0, 10);
  c.Name = n;
  c.Parent = par;
  c.BornBy = born_by.empty() ? "person" : std::string(born_by);
  c.BornAt = born;
  c.Repo = r;
  c.Kinds = std::move(ks);
  c.Enabled = true;
  // The book is read back within kMaxBookBytes, and one larger is read as
  // no book: every clone, the living ones too, would be forgotten at the
  // next start. It is measured as it would be once every clone, the new
  // one too, is retired, the most it can grow to without another birth.
  if (!path_.empty()) {
    std::vector<Clone> most = clones_;
    most.push_back(c);
    for (Clone& m : most) {
      if (!m.RetiredAt) m.RetiredAt = born;
      // "false" is one byte longer than "true", so the switched-off form is the larger one to
      // measure.
      m.Enabled = false;
    }
    if (auto text = encode(most); !text || text->size() > kMaxBookBytes) return Fail(Error(ErrBookFull));
  }
  clones_.push_back(c);
  persist();
  wake(c);
  log(fmt::format("clones: {} born for {} (by {}, parent {})", base::Quote(c.Name), c.Repo, c.BornBy, c.Parent));
  return c;
}

// The record stays in clones_ with its retirement time, so the book keeps the history. A second
// call for the same id fails with ErrNoClone, as the clone is no longer live.
Result<Clone> Registry::Retire(std::string_view id) {
  std::lock_guard lock(mu_);
  auto at = find(id);
  if (!at || !clones_[*at].Live()) return Fail(Error(ErrNoClone));
  Clone& c = clones_[*at];
  c.RetiredAt = now_();
  c.Enabled = false;
  sleep(c.ID);
  persist();
  return c;
}

// Changes the flag of the running service and leaves its task alive, so switching back on needs no
// new wake. The flag is written to the book and applied again at the next start.
Result<Clone> Registry::SetEnabled(std::string_view id, bool on) {
  std::lock_guard lock(mu_);
  auto at = find(id);
  if (!at || !clones_[*at].Live()) return Fail(Error(ErrNoClone));
  Clone& c = clones_[*at];
  c.Enabled = on;
  if (auto it = svcs_.find(c.ID); it != svcs_.end()) it->second->SetEnabled(on);
  persist();
  return c;
}

// The caller shares ownership, so the pointer stays valid if the clone is retired meanwhile; a
// later call for that id gives nullptr.
std::shared_ptr<pulse::Service> Registry::Service(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = svcs_.find(id);
  return it == svcs_.end() ? nullptr : it->second;
}

std::vector<View> Registry::List() {
  std::lock_guard lock(mu_);
  std::vector<View> out;
  for (const auto& c : clones_) {
    View v{.clone = c, .pulse = {}};
    if (auto it = svcs_.find(c.ID); it != svcs_.end()) {
      v.pulse = it->second->GetStatus();
    } else {
      // Retire removed the service, so there is no status to ask for and the view is filled in
      // from the record.
      v.pulse.On = false;
      v.pulse.State = "off";
      v.pulse.Reason = "retired";
      v.pulse.Focus = c.Repo;
    }
    out.push_back(std::move(v));
  }
  // Living clones come first, each group from oldest to newest: living ones born at 20 and 10 and
  // a retired one born at 5 are listed as 10, 20, 5. Equal birth times keep their order in the
  // book.
  std::stable_sort(out.begin(), out.end(), [](const View& a, const View& b) {
    if (a.Live() != b.Live()) return a.Live();
    return a.clone.BornAt < b.clone.BornAt;
  });
  return out;
}

}  // namespace qvl::clones
