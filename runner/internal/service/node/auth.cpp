#include "runner/internal/service/node/auth.hpp"

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::node {

namespace {

// A token file is a few dozen bytes; anything near this is not one.
constexpr size_t kMaxTokenFile = size_t{1} << 20;

}  // namespace

std::string sharedTokenPath() {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return "";
  return base::Join(*home, kSharedTokenDir, kSharedTokenName);
}

std::string sharedToken(const std::string& path) {
  if (path.empty()) return "";
  auto data = base::ReadFileLimit(path, kMaxTokenFile);
  if (!data) return "";
  return base::TrimSpace(*data);
}

void rememberSharedToken(const std::string& path, const std::string& token) {
  if (path.empty() || token.empty()) return;
  if (!base::MkdirAll(base::Dir(path), 0700)) return;
  (void)base::WriteFileAtomic(path, token, 0600);
}

Result<std::string> randomLocalToken() { return base::RandomHex(32); }

Result<std::string> terminalAuth(std::string_view explicit_token, std::string_view shared,
                                 const TokenGenerator& generate, const TokenRemember& remember) {
  if (!base::TrimSpace(explicit_token).empty()) return std::string(explicit_token);
  if (std::string trimmed = base::TrimSpace(shared); !trimmed.empty()) return trimmed;
  auto made = generate();
  if (!made) return Fail(made.error());
  if (remember) remember(*made);
  return made;
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& item : base::Split(text, ",")) {
    std::string v = base::TrimSpace(item);
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> allowedOrigins(std::string_view setting) {
  if (!setting.empty()) return splitCSV(setting);
  std::vector<std::string> defaults(std::begin(kDesktopOrigins), std::end(kDesktopOrigins));
  return splitCSV(base::Join(defaults, ","));
}

}  // namespace qvl::node
