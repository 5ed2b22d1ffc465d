// Errors as values.
//
// `Error` carries a message, an optional wrapped cause and an optional kind.
// `Result<T>` is `std::expected<T, Error>`. Wrapping reads "context: cause",
// and `Is` walks the chain of causes looking for a kind, so callers can tell
// expected cases apart without comparing text:
//
//   qvl::Result<std::string> ReadProfile(const std::string& path) {
//     auto data = qvl::base::ReadFile(path);
//     if (!data) return qvl::Fail(qvl::Wrap(data.error(), "load profile"));
//     return *data;
//   }
//   ...
//   if (!r && qvl::Is(r.error(), qvl::ErrNotExist)) { /* no file yet */ }
//
// A kind is a `Sentinel`: a fixed error with its own message, declared once
// (`inline constexpr qvl::Sentinel ErrWorkMachine{"this is a work machine"};`)
// and recognised by identity. `Error(ErrWorkMachine)` is the bare sentinel;
// `Error("open x: permission denied", ErrPermission)` carries the kind under
// a message of its own, as a path error does.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace qvl {

// A fixed error that callers test for with `Is`. Compare by identity: declare
// each one once, `inline constexpr`, in the header of the package that owns it.
struct Sentinel {
  std::string_view message;
};

// Kinds the platform layer itself reports.
inline constexpr Sentinel ErrNotExist{"file does not exist"};
inline constexpr Sentinel ErrExist{"file already exists"};
inline constexpr Sentinel ErrPermission{"permission denied"};
inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr Sentinel ErrTimeout{"timeout"};
inline constexpr Sentinel ErrTooLarge{"too large"};
inline constexpr Sentinel ErrInvalid{"invalid argument"};
inline constexpr Sentinel ErrClosed{"closed"};
inline constexpr Sentinel ErrEOF{"EOF"};

class Error {
 public:
  // A leaf error with this message and no kind.
  explicit Error(std::string message);
  // A leaf error with its own message that is of kind `kind`.
  Error(std::string message, const Sentinel& kind);
  // The sentinel itself: message and kind are the sentinel's.
  Error(const Sentinel& kind);  // NOLINT(google-explicit-constructor): reads as Go's sentinel use

  // The whole message: "context: cause" down the chain.
  [[nodiscard]] const std::string& Message() const { return message_; }
  // The wrapped error, or null for a leaf.
  [[nodiscard]] const Error* Cause() const { return cause_.get(); }
  // This link's own kind, or null.
  [[nodiscard]] const Sentinel* Kind() const { return kind_; }

  friend Error Wrap(Error cause, std::string_view context);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const Sentinel* kind_ = nullptr;
};

// A value or the error that stopped it. It is std::expected in all but
// name and is [[nodiscard]] as a type, so no call that can fail has its
// failure dropped unseen: write `(void)` where dropping it is meant.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}  // NOLINT
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};

// Wraps `cause` so the message reads "context: cause". The kind of the
// cause stays reachable through `Is`.
[[nodiscard]] Error Wrap(Error cause, std::string_view context);

// Wrap with a formatted context: Wrapf(err, "open {}", path).
template <class... Args>
[[nodiscard]] Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// A leaf error with a formatted message.
template <class... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// True when `err` or any error it wraps is of kind `kind`.
[[nodiscard]] bool Is(const Error& err, const Sentinel& kind);

// The failing side of a Result: `return qvl::Fail(err);`
[[nodiscard]] inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
template <class... Args>
[[nodiscard]] std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// An error for a failed system call on a path, as Go's *PathError reads:
// "open /x: no such file or directory". ENOENT is ErrNotExist, EEXIST is
// ErrExist, EACCES and EPERM are ErrPermission.
[[nodiscard]] Error ErrnoError(std::string_view op, std::string_view path, int err);
// The same without a path: "op: strerror".
[[nodiscard]] Error ErrnoError(std::string_view op, int err);

// The success value of Result<void>.
[[nodiscard]] inline Result<> Ok() { return {}; }

}  // namespace qvl

template <>
struct fmt::formatter<qvl::Error> : fmt::formatter<std::string_view> {
  // Defined in error.cpp: formatting a string needs fmt/format.h, which
  // this header, included everywhere, leaves out.
  format_context::iterator format(const qvl::Error& e, format_context& ctx) const;
};
