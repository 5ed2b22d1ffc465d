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
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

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

// The vault of this machine over the product home `dir`. The keychain form
// is macOS's; on this system it is the file form.
[[nodiscard]] std::shared_ptr<tokenVault> newTokenVault(std::string dir);

}  // namespace qvl::forge
