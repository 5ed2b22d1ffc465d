// A private temporary folder for the length of one scope: made as
// MakeTempDir makes one, and removed with everything in it on every way out
// of the scope, an early return on an error included.
//
//   auto tmp = base::ScopedTempDir::Make("qvl-rebase-");
//   if (!tmp) return Fail(tmp.error());
//   const std::string plan = base::Join(tmp->path(), "plan.todo");
//   // ... the folder is gone when `tmp` is.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"

namespace qvl::base {

class ScopedTempDir {
 public:
  // A new private (0700) folder under $TMPDIR (or /tmp), named as
  // MakeTempDir names it from `prefix`.
  [[nodiscard]] static Result<ScopedTempDir> Make(std::string_view prefix) {
    auto made = MakeTempDir(prefix);
    if (!made) return Fail(made.error());
    return ScopedTempDir(std::move(*made));
  }

  ScopedTempDir(ScopedTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScopedTempDir& operator=(ScopedTempDir&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir() { remove(); }

  // The folder's path, as MakeTempDir gave it (links not resolved).
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit ScopedTempDir(std::string path) : path_(std::move(path)) {}
  void remove() {
    if (!path_.empty()) (void)RemoveAll(path_);
  }

  std::string path_;
};

}  // namespace qvl::base
