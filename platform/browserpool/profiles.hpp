// Named browser profiles: lasting Chromium user-data folders where a
// person's cookies and site logins stay between sessions.
//
// The store keeps the list in `profiles.json` under its root (written
// indented, through a temporary file and a rename, mode 0600) and each
// profile's browser data in `profiles/<id>`. Every operation takes the
// store's lock and reads the file afresh.
//
//   browserpool::Profiles store(root);
//   auto p = store.Add("Work mail", "", "");   // p->ID == "work-mail", not shared
//   auto same = store.Find("WORK MAIL");       // by id, name (case folded) or slug
//   (void)store.Patch(p->ID, {.Shared = true});
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::browserpool {

// One named profile.
struct Profile {
  std::string ID{};     // the slug of the name when added; never changes
  std::string Name{};   // unique among profiles ignoring case
  std::string Kind{};   // "personal", "work" or "test"
  std::string Color{};
  bool Shared = false;
  base::Time AddedAt{};
  std::optional<base::Time> SignedInAt{};
};

// A change to a profile: only present fields change.
struct ProfilePatch {
  std::optional<std::string> Name{};
  std::optional<std::string> Color{};
  std::optional<bool> Shared{};
};

class Profiles {
 public:
  // A store rooted at `root`; `now` is the clock (null: the wall clock).
  explicit Profiles(std::string root, std::function<base::Time()> now = nullptr);

  [[nodiscard]] Result<std::vector<Profile>> List();
  // By exact id, else by name ignoring case or by the slug of `ref`.
  [[nodiscard]] Result<Profile> Find(std::string_view ref);
  [[nodiscard]] Result<Profile> Add(std::string_view name, std::string_view kind, std::string_view color);
  [[nodiscard]] Result<Profile> Patch(std::string_view id, const ProfilePatch& change);
  // Stamps `SignedInAt` now.
  [[nodiscard]] Result<> Touch(std::string_view id);
  // Drops the profile and deletes its folder under `profiles`.
  [[nodiscard]] Result<> Remove(std::string_view id);

  // The store's folder.
  [[nodiscard]] const std::string& Root() const { return root_; }
  // The user-data folder of profile `id` (an id the store gave).
  [[nodiscard]] std::string FolderOf(std::string_view id) const;

 private:
  [[nodiscard]] Result<std::vector<Profile>> read();
  [[nodiscard]] Result<> write(const std::vector<Profile>& list);

  std::mutex mu_;
  std::string root_;
  std::function<base::Time()> now_;
};

// The slug of a name: lower case, letters and digits kept, every run of
// anything else one "-", none at either end.
[[nodiscard]] std::string Slug(std::string_view name);

[[nodiscard]] base::Json ToJSON(const Profile& p);
[[nodiscard]] Result<> FromJSON(const base::Json& j, Profile& out);
[[nodiscard]] Result<> FromJSON(const base::Json& j, ProfilePatch& out);

}  // namespace qvl::browserpool
