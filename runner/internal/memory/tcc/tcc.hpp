// The places where the operating system asks the person for consent before
// a program reads them (on macOS: the desktop, documents, downloads, cloud
// drives, other apps' containers, mail and messages, external volumes,
// photo libraries). A background folder walk keeps out of them, so it never
// raises such a prompt, unless the walk was started inside one.
//
//   if (qvl::tcc::SkipInWalk(root, path)) continue;
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::tcc {

// The kind of a guarded place: "volumes", "photos", "desktop", "documents",
// "downloads", "icloud", "other-apps", "full-disk"; empty for none.
using Kind = std::string;

// The system the places are looked up for: its name ("darwin", "linux", ...)
// and how to learn the home folder (asked on each lookup).
struct System {
  std::string os;
  std::function<Result<std::string>()> home;
};

// This machine.
[[nodiscard]] System Host();

// The kind of guarded place holding `path`, empty when none does.
[[nodiscard]] Kind Guarded(std::string_view path);
[[nodiscard]] Kind Guarded(const System& sys, std::string_view path);

// The folder where the guarded place holding `path` begins, empty for none.
[[nodiscard]] std::string Root(std::string_view path);
[[nodiscard]] std::string Root(const System& sys, std::string_view path);

// Whether a walk started at `root` steps over `path`: it lies in a guarded
// place the root is not itself in.
[[nodiscard]] bool SkipInWalk(std::string_view root, std::string_view path);
[[nodiscard]] bool SkipInWalk(const System& sys, std::string_view root, std::string_view path);

}  // namespace qvl::tcc
