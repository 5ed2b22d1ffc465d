// Clones of the assistant: each watches one repository with a pulse of its
// own (own state file, own small ceiling), born by the person or from an
// accepted clone proposal, at most eight alive, retired for good.
//
//   clones::Registry reg(ctx, home + "/clones.json", factory, logf, nullptr);
//   auto c = reg.Create("", "qor", "app", {}, "person");   // "QOR of app"
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/pulse/pulse.hpp"

namespace qvl::clones {

struct Clone {
  std::string ID{};
  std::string Name{};
  std::string Parent{};
  std::string BornBy{};
  base::Time BornAt{};
  std::string Repo{};
  std::vector<std::string> Kinds{};
  bool Enabled = false;
  std::optional<base::Time> RetiredAt{};
  [[nodiscard]] bool Live() const { return !RetiredAt.has_value(); }
};
[[nodiscard]] base::Json ToJSON(const Clone& c);

struct View {
  Clone clone{};
  pulse::Status pulse{};
  [[nodiscard]] bool Live() const { return clone.Live(); }
};
[[nodiscard]] base::Json ToJSON(const View& v);

using Factory = std::function<std::shared_ptr<pulse::Service>(const Clone&)>;

inline constexpr Sentinel ErrNoRepo{"clones: a clone watches one repository; name it"};
inline constexpr Sentinel ErrBadParent{"clones: the parent must be the QOR or a living clone"};
inline constexpr Sentinel ErrWider{"clones: a child watches its parent's repository, not a wider one"};
inline constexpr Sentinel ErrRepoTaken{"clones: a clone already watches that repository"};
inline constexpr Sentinel ErrTooMany{"clones: eight clones are already alive on this machine; retire one first"};
inline constexpr Sentinel ErrNoClone{"clones: no such clone"};
inline constexpr Sentinel ErrBookFull{
    "clones: the book would be larger than it is read back; nothing is written (a shorter name or repository fits)"};

inline constexpr size_t kMaxAlive = 8;
inline constexpr size_t kMaxBookBytes = size_t{4} << 20;

class Registry {
 public:
  Registry(const Context& ctx, std::string path, Factory factory, std::function<void(std::string_view)> logf,
           std::function<base::Time()> now);
  // Ends every clone's pulse task and waits for it.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  [[nodiscard]] bool HasRepo(std::string_view repo);
  [[nodiscard]] Result<Clone> Create(std::string_view name, std::string_view parent, std::string_view repo,
                                     const std::vector<std::string>& kinds, std::string_view born_by);
  [[nodiscard]] Result<Clone> Retire(std::string_view id);
  [[nodiscard]] Result<Clone> SetEnabled(std::string_view id, bool on);
  [[nodiscard]] std::shared_ptr<pulse::Service> Service(std::string_view id);
  [[nodiscard]] std::vector<View> List();

 private:
  void load();
  // The book's text for `list`, or none when it does not encode.
  [[nodiscard]] static std::optional<std::string> encode(const std::vector<Clone>& list);
  void persist();
  // Moves an unreadable book out of the way (say why in the log); when it
  // cannot be moved, no change is written over it.
  void setAside(std::string_view why);
  void wake(const Clone& c);
  void sleep(const std::string& id);
  [[nodiscard]] bool hasRepo(std::string_view repo) const;
  [[nodiscard]] std::optional<size_t> find(std::string_view id) const;
  [[nodiscard]] size_t liveCount() const;
  void log(std::string_view line) const;

  std::string path_;
  bool keep_book_ = false;
  Factory factory_;
  std::function<void(std::string_view)> logf_;
  std::function<base::Time()> now_;
  Context ctx_;
  std::mutex mu_;
  std::vector<Clone> clones_;
  std::map<std::string, std::shared_ptr<pulse::Service>, std::less<>> svcs_;
  std::map<std::string, std::function<void()>, std::less<>> cancels_;
  safego::Group tasks_;
};

}  // namespace qvl::clones
