// Where forge tokens are kept, keyed by host and login. On macOS the
// keychain keeps them; elsewhere a file in the product home that only the
// person can read (0600 in a 0700 folder), and `Kind` says "file" so that
// answers can say where tokens live. Tokens never go anywhere else: not
// into the accounts file, a remote URL or a log line.
//
//   auto vault = qvl::forge::newTokenVault(product_home);
//   (void)vault->Set(ctx, "github.com", "ann", token);
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::forge {

// Nothing is stored for that host and login.
inline constexpr Sentinel ErrTokenNotInVault{"token is not in the vault"};

// The token vault.
class tokenVault {
 public:
  virtual ~tokenVault() = default;
  [[nodiscard]] virtual Result<> Delete(const Context& ctx, std::string_view host, std::string_view login) = 0;
  [[nodiscard]] virtual Result<std::string> Get(const Context& ctx, std::string_view host, std::string_view login) = 0;
  // "keychain" or "file".
  [[nodiscard]] virtual std::string Kind() const = 0;
  [[nodiscard]] virtual Result<> Set(const Context& ctx, std::string_view host, std::string_view login,
                                     std::string_view token) = 0;
};

// The file form: `github-tokens.json` in `dir`, 0600 in a 0700 folder.
class FileVault final : public tokenVault {
 public:
  explicit FileVault(std::string dir);
  Result<> Delete(const Context& ctx, std::string_view host, std::string_view login) override;
  Result<std::string> Get(const Context& ctx, std::string_view host, std::string_view login) override;
  std::string Kind() const override { return "file"; }
  Result<> Set(const Context& ctx, std::string_view host, std::string_view login, std::string_view token) override;
  // The file's path.
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::mutex mu_;
  std::string dir_;
  std::string path_;
};

// The keychain form: one generic-password item of the login keychain per
// token, service "Quorvel GitHub", account the vault key, driven through the
// `security` program at `program`. Every call is one child of at most 10 s;
// the token reaches `security` on its standard input (its interactive mode),
// never among its arguments.
class KeychainVault final : public tokenVault {
 public:
  explicit KeychainVault(std::string program) : program_(std::move(program)) {}
  Result<> Delete(const Context& ctx, std::string_view host, std::string_view login) override;
  Result<std::string> Get(const Context& ctx, std::string_view host, std::string_view login) override;
  std::string Kind() const override { return "keychain"; }
  Result<> Set(const Context& ctx, std::string_view host, std::string_view login, std::string_view token) override;

 private:
  std::string program_;
};

// The JSON object of a store file of the product home (the token file, the
// accounts file), at most 4 MiB; nullopt while the file is not there. A
// file that is no JSON object is an error naming the path.
[[nodiscard]] Result<std::optional<base::Json>> readStoreObject(const std::string& path);

// The keychain items' service name.
inline constexpr std::string_view kKeychainService = "Quorvel GitHub";

// The vault of this machine over the product home `dir`: the keychain form
// when `security` is on the search path (`path_value`, the process's PATH
// when nullopt), else the file form.
[[nodiscard]] std::shared_ptr<tokenVault> newTokenVault(std::string dir,
                                                        std::optional<std::string> path_value = std::nullopt);

}  // namespace qvl::forge
