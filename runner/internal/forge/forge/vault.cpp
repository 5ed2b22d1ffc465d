#include "runner/internal/forge/forge/vault.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::forge {

namespace {

// Forge hosts and logins are both case-insensitive.
std::string keyOf(std::string_view host, std::string_view login) {
  return base::ToLower(host) + ":" + base::ToLower(login);
}

using Tokens = std::map<std::string, std::string>;

Result<Tokens> readTokens(const std::string& path) {
  Tokens out;
  auto j = readStoreObject(path);
  if (!j) return Fail(j.error());
  if (!*j) return out;
  // Anything but strings means the file is not ours to rewrite: refusing it
  // here keeps a later Set from writing over what it holds.
  for (const auto& [k, v] : (*j)->as_object()) {
    if (!v.is_string()) return Fail(Errorf("read {}: the member {} is not a string", path, base::Quote(k)));
    out[k] = v.as_string();
  }
  return out;
}

Result<> writeTokens(const std::string& dir, const std::string& path, const Tokens& tokens) {
  if (auto r = base::MkdirAll(dir, 0700); !r) return r;
  // The folder is the product home: private to the person, made so when
  // someone loosened it.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(Errorf("chmod {}: {}", dir, std::strerror(errno)));
  base::Json j = base::Json::object();
  for (const auto& [k, v] : tokens) j.as_object().emplace_back(k, base::Json(v));
  // A temporary file and a rename, created 0600 whatever the umask.
  return base::WriteFileAtomic(path, base::Marshal(j), 0600);
}

}  // namespace

Result<std::optional<base::Json>> readStoreObject(const std::string& path) {
  auto text = base::ReadFileLimit(path, size_t{4} << 20);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::optional<base::Json>();
    return Fail(text.error());
  }
  auto j = base::Unmarshal(*text);
  if (!j) return Fail(Wrapf(j.error(), "read {}", path));
  if (!j->is_object()) return Fail(Errorf("read {}: not an object", path));
  return std::optional<base::Json>(std::move(*j));
}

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

namespace {

using namespace std::chrono_literals;

// The keychain program ends with 44 for an item it does not hold; its
// message is in the language of the person's system, so the English words
// count only for a program that ends otherwise.
bool notFound(const proc::Output& out) {
  return !out.timed_out && (out.exit_code == 44 || base::Contains(out.err, "could not be found"));
}

// The tool's standard error, trimmed, then the process's end.
Error toolError(const proc::Output& out) {
  std::string what = out.timed_out ? "timed out after 10s" : proc::ExitText(out);
  const std::string err = base::TrimSpace(out.err);
  return Error(err.empty() ? what : err + ": " + what);
}

Result<proc::Output> runSecurity(const Context& ctx, const std::string& program, std::vector<std::string> args,
                                 std::optional<std::string> input = std::nullopt) {
  proc::Command cmd{.argv = {program}, .stdin_data = std::move(input), .timeout = 10s, .max_output = size_t{1} << 20};
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  return proc::Run(ctx, cmd);
}

// One word of a `security -i` line, double-quoted. Refused are the bytes its
// line reader cannot carry inside quotes (controls, a quote, a backslash), so
// that a token can never end the word and add words of its own.
Result<std::string> quotedWord(std::string_view what, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      return Fail(Errorf("the {} holds a character the keychain cannot take", what));
    }
  }
  return "\"" + std::string(s) + "\"";
}

}  // namespace

Result<std::string> KeychainVault::Get(const Context& ctx, std::string_view host, std::string_view login) {
  auto out = runSecurity(ctx, program_,
                         {"find-generic-password", "-s", std::string(kKeychainService), "-a", keyOf(host, login), "-w"});
  if (!out) return Fail(out.error());
  if (out->exit_code != 0 || out->timed_out) {
    if (notFound(*out)) return Fail(Error(ErrTokenNotInVault));
    return Fail(toolError(*out));
  }
  std::string token = out->out;
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) return Fail(Error(ErrTokenNotInVault));
  return token;
}

Result<> KeychainVault::Set(const Context& ctx, std::string_view host, std::string_view login, std::string_view token) {
  auto account = quotedWord("account", keyOf(host, login));
  if (!account) return Fail(account.error());
  auto password = quotedWord("token", token);
  if (!password) return Fail(password.error());
  // -U updates an item that is already there instead of adding a second.
  std::string line = "add-generic-password -U -s \"" + std::string(kKeychainService) + "\" -a " + *account + " -w " +
                     *password + "\n";
  auto out = runSecurity(ctx, program_, {"-i"}, std::move(line));
  if (!out) return Fail(out.error());
  // The interactive mode reports a failed command on standard error and may
  // still leave with 0.
  if (out->exit_code != 0 || out->timed_out || !base::TrimSpace(out->err).empty()) return Fail(toolError(*out));
  return Ok();
}

Result<> KeychainVault::Delete(const Context& ctx, std::string_view host, std::string_view login) {
  auto out =
      runSecurity(ctx, program_, {"delete-generic-password", "-s", std::string(kKeychainService), "-a", keyOf(host, login)});
  if (!out) return Fail(out.error());
  if (out->exit_code == 0 && !out->timed_out) return Ok();
  if (notFound(*out)) return Ok();
  return Fail(toolError(*out));
}

std::shared_ptr<tokenVault> newTokenVault(std::string dir, std::optional<std::string> path_value) {
  auto security = path_value ? proc::LookPathIn("security", *path_value) : proc::LookPath("security");
  if (security) return std::make_shared<KeychainVault>(*security);
  return std::make_shared<FileVault>(std::move(dir));
}

}  // namespace qvl::forge
