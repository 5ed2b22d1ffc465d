// The engine programs that run local models: `llama-server` (the llama.cpp
// HTTP server, for chat models and adapters), `qvl-voice` (speech to text)
// and `qvl-embed` (text embeddings). `Find` says where an engine is or how
// it would be installed; `Install` fetches a missing one (llama.cpp from
// its one pinned release, our own tools from the tool store), checks the
// archive's SHA-256 before anything is unpacked, and unpacks only inside
// the engine's own folder.
//
//   qvl::engines::Engines eng{.Dir = dir, .ExeDir = exe_dir, .ToolStore = store, .GitHub = gh};
//   qvl::engines::Engine e = eng.Find("llama-server");
//   if (!e.Present) auto got = eng.Install(ctx, "llama-server", on_progress);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::net {
class Client;
}

namespace qvl::engines {

// The pinned llama.cpp release.
inline constexpr std::string_view kLlamaRelease = "b11351";
// Where the llama.cpp project publishes its releases, as host and path.
inline constexpr std::string_view kLlamaReleases = "github.com/ggml-org/llama.cpp/releases";
// The public GitHub, the default of the GitHub setting.
inline constexpr std::string_view kDefaultGitHub = "https://github.com";

// One row of the pinned llama.cpp builds.
struct LlamaBuild {
  std::string_view Key;
  std::string_view Archive;
};
[[nodiscard]] const std::vector<LlamaBuild>& PinnedBuilds();

// The operating system and processor of this build ("linux/amd64").
[[nodiscard]] std::string BuildKey();

// One engine as Find reports it.
struct Engine {
  std::string Name;
  std::string Bin;
  bool Present = false;
  // "engines", "bundle", "path" or "absent".
  std::string Source;
  // One sentence saying what an install would do.
  std::string Install;
};
[[nodiscard]] base::Json ToJSON(const Engine& e);

// Progress of an install: a label, bytes so far, the total (0 when
// unknown) and whether the transfer resumed.
using InstallProgress = std::function<void(const std::string& label, int64_t so_far, int64_t total, bool resumed)>;

// The settings of the engine finder and installer.
struct Engines {
  // The engines folder; engine <name> lives in <Dir>/<name>/.
  std::string Dir;
  // The folder of the runner's own executable (the app bundle); may be empty.
  std::string ExeDir;
  // Base address of the maker's tool store; empty: the maker's download
  // location, which is not known here, so no tool store is set.
  std::string ToolStore;
  // GitHub's web host for release downloads; empty: the public GitHub.
  std::string GitHub;
  // The client for downloads; a default one when null.
  const net::Client* HTTP = nullptr;
  // The pinned digests of the llama.cpp archives, by build key. The
  // release's published values are not known here: without one for this
  // build, llama.cpp is not installed.
  std::map<std::string, std::string, std::less<>> LlamaSHA256;
  // The pinned registry keys (32 raw bytes each) under which the tool
  // store's checksum lists must be signed.
  std::vector<std::string> ToolKeys;
  // The tool search of the last step of Find; the runner's own when unset.
  std::function<std::string(const std::string& name)> Search;

  // Where engine `name` is. Never fails.
  [[nodiscard]] Engine Find(std::string_view name) const;
  // Installs a missing engine and reports it; an engine already present is
  // returned as found.
  [[nodiscard]] Result<Engine> Install(const Context& ctx, std::string_view name,
                                       const InstallProgress& progress = nullptr) const;
  // Whether a llama.cpp build, digest and all, is pinned for this build.
  [[nodiscard]] bool LlamaBuildPinned() const;
  // The install sentence of `name`.
  [[nodiscard]] std::string DescribeInstall(std::string_view name) const;
};

// How strict one unpack is, beyond what every unpack refuses.
struct UnpackRules {
  // Refuse (ErrUnsafeEntry), rather than skip, a hard link, a link that
  // points out of the folder and any entry that is neither a folder, a
  // file nor a link.
  bool Strict = false;
  // The most file bytes in all; 0 or less is 4 GiB.
  int64_t MaxBytes = 0;
  // Folders 0700, files 0700 when the archive gives any execute bit and
  // 0600 otherwise, in place of the archive's own modes.
  bool Private = false;
};

// The kinds of an unpack's failures: an entry that would leave the folder
// (or, strictly, one that is skipped otherwise), more bytes than allowed,
// and an archive that cannot be read.
inline constexpr Sentinel ErrUnsafeEntry{"the archive holds an entry that leaves its folder"};
inline constexpr Sentinel ErrUnpackTooLarge{"the archive unpacks to more than allowed"};
inline constexpr Sentinel ErrUnreadableArchive{"the archive cannot be read"};

// Unpacks `archive` (".zip", else a gzip-compressed tar) into `folder`.
// Nothing is written outside the folder: an entry whose name leaves it
// stops the unpack, a link is made only when it points inside, no entry is
// written through a link the archive made, and modes are masked to 0777.
[[nodiscard]] Result<> Unpack(const std::string& archive, const std::string& folder, const UnpackRules& rules = {});

// The digest that a checksum list gives `archive`: the first field of the
// last line of exactly two fields whose second (one leading "*" removed)
// is the archive name; "" when none.
[[nodiscard]] std::string ChecksumFor(std::string_view list, std::string_view archive);

}  // namespace qvl::engines
