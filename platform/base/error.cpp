/*
 * Builds errors, chains them and maps errno values to kinds. Wrap leaves the new outer link
 * without a kind, so Is has to walk the causes to find one. Both ErrnoError forms go through Make,
 * which attaches a kind where KindOfErrno knows one.
 */
#include "platform/base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qvl {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, const Sentinel& kind) : message_(std::move(message)), kind_(&kind) {}

Error::Error(const Sentinel& kind) : message_(kind.message), kind_(&kind) {}

Error Wrap(Error cause, std::string_view context) {
  // The message is composed before the cause is moved from on the next line.
  Error e(fmt::format("{}: {}", context, cause.Message()));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Is(const Error& err, const Sentinel& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Kinds match by address, so two sentinels with equal text stay distinct.
    if (e->Kind() == &kind) return true;
  }
  return false;
}

namespace {
const Sentinel* KindOfErrno(int err) {
  switch (err) {
    case ENOENT: return &ErrNotExist;
    case EEXIST: return &ErrExist;
    case EACCES:
    case EPERM: return &ErrPermission;
    case ETIMEDOUT: return &ErrTimeout;
    default: return nullptr;
  }
}

// Lowers a lone leading capital, so "Is a directory" becomes "is a directory"; a text opening with
// two capitals is kept.
std::string StrError(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may not be buf).
  std::string s(strerror_r(err, buf, sizeof buf));
  // Go's system error texts are lower case ("no such file or directory").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

Error Make(std::string msg, int err) {
  const Sentinel* k = KindOfErrno(err);
  return k ? Error(std::move(msg), *k) : Error(std::move(msg));
}
}  // namespace

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  return Make(fmt::format("{} {}: {}", op, path, StrError(err)), err);
}

Error ErrnoError(std::string_view op, int err) { return Make(fmt::format("{}: {}", op, StrError(err)), err); }

}  // namespace qvl

fmt::format_context::iterator fmt::formatter<qvl::Error>::format(const qvl::Error& e, format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(e.Message(), ctx);
}
