#include "runner/internal/models/bought/bought.hpp"

#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::bought {

namespace {

// The keychain entry of a bought key: this service, the access id as account.
constexpr std::string_view kKeychainService = "quorvel-bought-access";
constexpr const char* kSecurity = "/usr/bin/security";
// The store is small; anything larger is not ours.
constexpr size_t kMaxStore = size_t{1} << 20;

std::string Home() {
  auto h = base::UserHomeDir();
  return h ? *h : std::string();
}

struct Store {
  std::vector<Access> items;
  std::string active;
};

Result<> FromJSON(const base::Json& v, Store& s) {
  base::ObjectMapper m(v, "bought-access store");
  m.Map("items", s.items).Map("active", s.active);
  return m.Done();
}

}  // namespace

Result<> FromJSON(const base::Json& v, Access& a) {
  base::ObjectMapper m(v, "Access");
  m.Map("id", a.ID)
      .Map("label", a.Label)
      .Map("baseUrl", a.BaseURL)
      .Map("auth", a.Auth)
      .Map("model", a.Model)
      .Map("rpm", a.RPM)
      .Map("addedAt", a.AddedAt);
  return m.Done();
}

std::string Access::Host() const {
  std::string_view s = BaseURL;
  size_t scheme = s.find("://");
  if (scheme == std::string_view::npos) return BaseURL;
  std::string_view rest = s.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);  // never show userinfo
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close != std::string_view::npos) rest = rest.substr(1, close - 1);
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return BaseURL;
  return std::string(rest);
}

std::optional<Access> Active() {
  std::string home = Home();
  if (home.empty()) return std::nullopt;
  auto data = base::ReadFile(base::Join(home, ".quorvel/bought-access.json"));
  if (!data) return std::nullopt;
  return ActiveIn(*data);
}

std::optional<Access> ActiveIn(std::string_view store) {
  if (store.size() > kMaxStore) return std::nullopt;
  auto v = base::Unmarshal(store);
  if (!v) return std::nullopt;
  Store s;
  if (!FromJSON(*v, s) || s.active.empty()) return std::nullopt;
  for (auto& item : s.items) {
    if (item.ID == s.active) return std::move(item);
  }
  return std::nullopt;
}

base::Json Views() {
  base::Json list = base::Json::array();
  const std::string home = Home();
  if (home.empty()) return list;
  auto data = base::ReadFileLimit(base::Join(home, ".quorvel/bought-access.json"), kMaxStore);
  if (!data) return list;
  auto v = base::Unmarshal(*data);
  Store s;
  if (!v || !FromJSON(*v, s)) return list;
  for (const auto& a : s.items) {
    list.push_back(base::Json::object({{"id", a.ID},
                                       {"label", a.Label},
                                       {"host", a.Host()},
                                       {"model", a.Model},
                                       {"rpm", a.RPM},
                                       {"active", !s.active.empty() && a.ID == s.active}}));
  }
  return list;
}

Result<> Release() {
  const std::string home = Home();
  if (home.empty()) return {};
  const std::string path = base::Join(home, ".quorvel/bought-access.json");
  auto data = base::ReadFileLimit(path, kMaxStore);
  if (!data) return Is(data.error(), ErrNotExist) ? Result<>{} : Fail(data.error());
  auto v = base::Unmarshal(*data);
  if (!v || !v->is_object()) return Fail(Error("bought-access store: not a store"));
  const base::Json* active = v->find("active");
  if (active == nullptr || !active->is_string() || active->as_string().empty()) return {};
  (*v)["active"] = "";
  return base::WriteFileAtomic(path, base::MarshalIndent(*v) + "\n", 0600);
}

Result<std::string> Key(const Context& ctx, std::string_view id) {
  static const base::Regex kID = base::Regex::MustCompile("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  if (!kID.Match(id)) return Fail(Error("bad id"));
  if (base::Exists(kSecurity)) {
    proc::Command cmd;
    cmd.argv = {kSecurity, "find-generic-password", "-s", std::string(kKeychainService), "-a", std::string(id), "-w"};
    cmd.timeout = std::chrono::seconds(10);
    auto out = proc::Run(ctx, cmd);
    if (!out) return Fail(out.error());
    if (out->exit_code != 0) return Failf("the keychain has no key for {}", id);
    return base::TrimSpace(out->out);
  }
  std::string home = Home();
  if (home.empty()) return Fail(Error("no home folder for the bought keys"));
  auto data = base::ReadFile(base::Join(home, ".quorvel/bought-keys/" + std::string(id)));
  if (!data) return Fail(data.error());
  return base::TrimSpace(*data);
}

}  // namespace qvl::bought
