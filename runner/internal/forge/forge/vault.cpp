#include "runner/internal/forge/forge/vault.hpp"

#include <map>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

namespace qvl::forge {

namespace {

// Forge hosts and logins are both case-insensitive.
std::string keyOf(std::string_view host, std::string_view login) {
  return base::ToLower(host) + ":" + base::ToLower(login);
}

using Tokens = std::map<std::string, std::string>;

Result<Tokens> readTokens(const std::string& path) {
  Tokens out;
  auto text = base::ReadFileLimit(path, size_t{4} << 20);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return out;
    return Fail(text.error());
  }
  auto j = base::Unmarshal(*text);
  if (!j) return Fail(Wrapf(j.error(), "read {}", path));
  if (!j->is_object()) return Fail(Errorf("read {}: not an object", path));
  for (const auto& [k, v] : j->as_object()) {
    if (v.is_string()) out[k] = v.as_string();
  }
  return out;
}

Result<> writeTokens(const std::string& dir, const std::string& path, const Tokens& tokens) {
  if (auto r = base::MkdirAll(dir, 0700); !r) return r;
  // A folder that existed before keeps whatever mode it had; the file's own
  // mode is what guards the tokens.
  base::Json j = base::Json::object();
  for (const auto& [k, v] : tokens) j.as_object().emplace_back(k, base::Json(v));
  return base::WriteFileAtomic(path, base::MarshalIndent(j) + "\n", 0600);
}

}  // namespace

FileVault::FileVault(std::string dir) : dir_(std::move(dir)), path_(base::Join(dir_, "github-tokens.json")) {}

Result<> FileVault::Delete(const Context&, std::string_view host, std::string_view login) {
  std::lock_guard lock(mu_);
  auto tokens = readTokens(path_);
  if (!tokens) return Fail(tokens.error());
  tokens->erase(keyOf(host, login));
  return writeTokens(dir_, path_, *tokens);
}

Result<std::string> FileVault::Get(const Context&, std::string_view host, std::string_view login) {
  std::lock_guard lock(mu_);
  auto tokens = readTokens(path_);
  if (!tokens) return Fail(tokens.error());
  auto it = tokens->find(keyOf(host, login));
  if (it == tokens->end() || it->second.empty()) return Fail(Error(ErrTokenNotInVault));
  return it->second;
}

Result<> FileVault::Set(const Context&, std::string_view host, std::string_view login, std::string_view token) {
  std::lock_guard lock(mu_);
  auto tokens = readTokens(path_);
  if (!tokens) return Fail(tokens.error());
  (*tokens)[keyOf(host, login)] = std::string(token);
  return writeTokens(dir_, path_, *tokens);
}

std::shared_ptr<tokenVault> newTokenVault(std::string dir) { return std::make_shared<FileVault>(std::move(dir)); }

}  // namespace qvl::forge
