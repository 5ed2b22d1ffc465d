/*
 * Stores named browser profiles as one JSON list and maps each id to its browser data folder. A
 * change runs in one order: take the mutex, read the whole list, alter that copy in memory, write
 * the whole list back. Nothing is cached between calls, so a change that fails before the write
 * leaves no trace. Slug turns names into ids, and the same rule later decides whether an id may
 * become a folder name. Removal also clears what a browser left in the temporary folder, before
 * the data folder goes.
 */
#include "platform/browserpool/profiles.hpp"

#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/browserpool/browserpool.hpp"
#include "platform/browserpool/singleton.hpp"

namespace qvl::browserpool {

namespace {

// 4 MiB, 4194304 bytes. Read and write share the limit, so a list that write accepts is never too
// long for read.
constexpr size_t kMaxProfilesFile = size_t{4} << 20;

// The sentinel goes in as the second argument as well as into the text, so callers can still test
// the error with `Is` while the message names the reference.
Error noProfile(std::string_view ref) {
  return Error(fmt::format("{}: {}", ErrNoProfile.message, base::Quote(ref)), ErrNoProfile);
}

Error exists(std::string_view name) {
  return Error(fmt::format("{}: {}", ErrProfileExists.message, base::Quote(name)), ErrProfileExists);
}

// An id the store can turn into a folder: one that its own slug rule
// could have made, so never a path.
bool folderSafe(std::string_view id) { return !id.empty() && Slug(id) == id; }

}  // namespace

// Works rune by rune, so letters outside ASCII survive. A dash is added only after a letter or
// digit, which drops leading separators and folds runs: "--A  b!!c--" builds "a", "a-", "a-b",
// "a-b-", "a-b-c", "a-b-c-" and ends as "a-b-c". A name with no letter or digit gives "".
// folderSafe needs a slug to come out unchanged when slugged again.
std::string Slug(std::string_view name) {
  const std::string lower = base::ToLower(base::TrimSpace(name));
  std::string out;
  std::string_view rest = lower;
  while (!rest.empty()) {
    auto [r, n] = base::DecodeRune(rest);
    // Steps at least one byte even when the decoder reports no width, so the loop must end.
    rest.remove_prefix(n == 0 ? 1 : n);
    if (base::IsLetter(r) || base::IsDigit(r)) {
      base::AppendRune(out, r);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  // At most one dash can be at the end, since the loop never adds two in a row.
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// These keys must stay the same as those FromJSON looks up, or a list written here would not read
// back.
constexpr auto kProfileFields = base::JsonFields(
    base::Key("id", &Profile::ID), base::Key("name", &Profile::Name), base::Key("kind", &Profile::Kind),
    base::Key("color", &Profile::Color), base::Key("shared", &Profile::Shared),
    base::Key("addedAt", &Profile::AddedAt), base::OmitEmpty("signedInAt", &Profile::SignedInAt));
Json ToJSON(const Profile& p) { return base::EncodeFields(p, kProfileFields); }

namespace {
// A missing key and a null are alike: Ok, `present` false and `out` untouched. Any other value
// that is not a string is an error.
Result<> timeField(const Json& j, std::string_view key, base::Time& out, bool& present) {
  present = false;
  const Json* v = j.find(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Failf("{}: not a time", key);
  auto t = base::ParseRFC3339(v->as_string());
  if (!t) return Fail(t.error());
  out = *t;
  present = true;
  return Ok();
}
}  // namespace

// The id is taken as it stands, even one that is a path; FolderOf is where such an id is stopped.
// On failure `out` may be partly filled, so pass a fresh Profile.
Result<> FromJSON(const Json& j, Profile& out) {
  base::ObjectMapper m(j, "Profile");
  m.Map("id", out.ID).Map("name", out.Name).Map("kind", out.Kind).Map("color", out.Color).Map("shared", out.Shared);
  if (auto r = m.Done(); !r) return r;
  bool present = false;
  if (auto r = timeField(j, "addedAt", out.AddedAt, present); !r) return r;
  base::Time signed_in;
  // Goes through a local, so that a profile without a sign-in keeps an empty optional, not a
  // default time.
  if (auto r = timeField(j, "signedInAt", signed_in, present); !r) return r;
  if (present) out.SignedInAt = signed_in;
  return Ok();
}

// A null counts as absent, so it changes nothing; to clear the colour, send "". Keys other than
// these three are ignored, so the id and kind cannot be changed this way.
Result<> FromJSON(const Json& j, ProfilePatch& out) {
  if (!j.is_object()) return Fail(base::WrongTypeError(j, "ProfilePatch", "object"));
  if (const Json* v = j.find("name"); v && !v->is_null()) {
    if (!v->is_string()) return Failf("name: not text");
    out.Name = v->as_string();
  }
  if (const Json* v = j.find("color"); v && !v->is_null()) {
    if (!v->is_string()) return Failf("color: not text");
    out.Color = v->as_string();
  }
  if (const Json* v = j.find("shared"); v && !v->is_null()) {
    if (!v->is_bool()) return Failf("shared: not a boolean");
    out.Shared = v->as_bool();
  }
  return Ok();
}

Profiles::Profiles(std::string root, std::function<base::Time()> now) : root_(std::move(root)), now_(std::move(now)) {
  if (!now_) now_ = [] { return base::Time::Now(); };
}

// Returns "" for an id that is not its own slug, so test for that before using the path.
// "../outside" slugs to "outside", differs, and gets no folder.
std::string Profiles::FolderOf(std::string_view id) const {
  if (!folderSafe(id)) return {};
  return base::Join(root_, "profiles", id);
}

// Takes no lock: the caller must hold `mu_`. Only a missing file means an empty list. Other
// failures are returned, which stops a change from replacing a file it could not read.
Result<std::vector<Profile>> Profiles::read() {
  const std::string path = base::Join(root_, "profiles.json");
  auto data = base::ReadFileLimit(path, kMaxProfilesFile);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return std::vector<Profile>{};
    return Fail(data.error());
  }
  auto j = base::Unmarshal(*data);
  if (!j) return Fail(Wrap(j.error(), path));
  std::vector<Profile> list;
  if (!j->is_object()) return Fail(Wrap(base::WrongTypeError(*j, "profileFile", "object"), path));
  const Json& ps = (*j)["profiles"];
  if (!ps.is_null() && !ps.is_array()) return Fail(Wrap(Error("json: profiles is not a list"), path));
  for (const Json& e : ps.as_array()) {
    Profile p;
    // One bad entry fails the whole read. If it were skipped, the next write would drop it from
    // the file.
    if (auto r = FromJSON(e, p); !r) return Fail(Wrap(r.error(), path));
    list.push_back(std::move(p));
  }
  return list;
}

// The caller must hold `mu_`, and `list` must be complete, since it replaces all that was stored.
Result<> Profiles::write(const std::vector<Profile>& list) {
  if (auto r = base::MkdirAll(root_, 0700); !r) return r;
  Json arr = Json::array();
  for (const auto& p : list) arr.push_back(ToJSON(p));
  Json doc = Json::object();
  doc["profiles"] = std::move(arr);
  const std::string text = base::MarshalIndent(doc) + "\n";
  // A file past what read takes fails every later List, Add and change:
  // one long name or colour (each "<" is written as six bytes) would lock
  // every profile away until the file is edited by hand.
  if (text.size() > kMaxProfilesFile) {
    return Failf("the browser profiles would be {} bytes, more than the {} a reader takes: nothing is written",
                 text.size(), kMaxProfilesFile);
  }
  const std::string path = base::Join(root_, "profiles.json");
  const std::string tmp = path + ".tmp";
  // The text is complete under the temporary name before the rename, so a reader finds the old
  // list or the new one.
  if (auto r = base::WriteFileAtomic(tmp, text, 0600); !r) return r;
  return base::Rename(tmp, path);
}

Result<std::vector<Profile>> Profiles::List() {
  std::lock_guard lock(mu_);
  return read();
}

// Exact ids are tried over the whole list first. If profile "shop" was renamed "Store" and another
// is now named "shop", Find("shop") still gives the one with that id.
Result<Profile> Profiles::Find(std::string_view ref) {
  const std::string want = base::TrimSpace(ref);
  if (want.empty()) return Fail(Error(ErrNoProfile));
  std::lock_guard lock(mu_);
  auto list = read();
  if (!list) return Fail(list.error());
  for (const auto& p : *list) {
    if (p.ID == want) return p;
  }
  const std::string slug = Slug(want);
  for (const auto& p : *list) {
    // Without the check for an empty slug, a reference such as "!!!" would match an entry whose id
    // is empty.
    if (base::EqualFold(p.Name, want) || (!slug.empty() && p.ID == slug)) return p;
  }
  return Fail(noProfile(want));
}

// The kind is matched exactly, with no trimming or case folding; only an empty one becomes
// "personal".
Result<Profile> Profiles::Add(std::string_view name, std::string_view kind, std::string_view color) {
  const std::string n = base::TrimSpace(name);
  if (n.empty()) return Failf("a browser profile needs a name");
  std::string k(kind);
  if (k.empty()) k = "personal";
  if (k != "personal" && k != "work" && k != "test") {
    return Failf("unknown profile kind {} (personal, work or test)", base::Quote(kind));
  }
  const std::string id = Slug(n);
  if (id.empty()) return Failf("the name {} leaves nothing for an id", base::Quote(n));
  std::lock_guard lock(mu_);
  auto list = read();
  if (!list) return Fail(list.error());
  for (const auto& p : *list) {
    // Both tests are needed. "Work-mail" and "Work mail" differ as names but share an id, while a
    // renamed profile can hold a name whose slug is not its id.
    if (p.ID == id || base::EqualFold(p.Name, n)) return Fail(exists(n));
  }
  Profile p{.ID = id, .Name = n, .Kind = k, .Color = base::TrimSpace(color), .Shared = false, .AddedAt = now_()};
  list->push_back(p);
  if (auto r = write(*list); !r) return Fail(r.error());
  return p;
}

// Takes an exact id only. A rename leaves the id alone, so the profile keeps its folder.
Result<Profile> Profiles::Patch(std::string_view id, const ProfilePatch& change) {
  std::lock_guard lock(mu_);
  auto list = read();
  if (!list) return Fail(list.error());
  // Points into `list`, so the vector must not grow or shrink before the write.
  Profile* hit = nullptr;
  for (auto& p : *list) {
    if (p.ID == id) hit = &p;
  }
  if (hit == nullptr) return Fail(noProfile(id));
  if (change.Name) {
    const std::string n = base::TrimSpace(*change.Name);
    if (n.empty()) return Failf("a browser profile needs a name");
    for (const auto& p : *list) {
      // Skipping `hit` itself lets a profile change just the case of its own name.
      if (&p != hit && base::EqualFold(p.Name, n)) return Fail(exists(n));
    }
    hit->Name = n;
  }
  if (change.Color) hit->Color = base::TrimSpace(*change.Color);
  if (change.Shared) hit->Shared = *change.Shared;
  Profile out = *hit;
  if (auto r = write(*list); !r) return Fail(r.error());
  return out;
}

Result<> Profiles::Touch(std::string_view id) {
  std::lock_guard lock(mu_);
  auto list = read();
  if (!list) return Fail(list.error());
  for (auto& p : *list) {
    if (p.ID == id) {
      p.SignedInAt = now_();
      return write(*list);
    }
  }
  return Fail(noProfile(id));
}

// The list is written first and the folder deleted after, so a failed write leaves the browser
// data whole. An error from the deletion comes when the entry has already gone.
Result<> Profiles::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  auto list = read();
  if (!list) return Fail(list.error());
  std::vector<Profile> kept;
  bool found = false;
  for (auto& p : *list) {
    if (p.ID == id) {
      found = true;
    } else {
      kept.push_back(std::move(p));
    }
  }
  if (!found) return Fail(noProfile(id));
  if (auto r = write(kept); !r) return r;
  const std::string folder = FolderOf(id);
  // An id that is not a slug loses its entry, but nothing on disk is deleted for it.
  if (folder.empty()) return Ok();
  // What a browser killed on the profile left in the temporary folder is
  // named only by the profile's links: it goes first.
  (void)ClearSingleton(folder);
  return base::RemoveAll(folder);
}

}  // namespace qvl::browserpool
