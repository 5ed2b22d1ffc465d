/*
 * Finds the engine programs on this machine and installs missing ones. Find tries the engine's own
 * folder, then the runner's folder, then a tool search, and Install calls it first, so an engine
 * that is already there costs no download. A missing llama-server is fetched against a digest held
 * in the settings; the other tools follow a chain from stable.txt to a version, a signed checksum
 * list and the archive's digest. Both ways end in Unpack and a second Find, with a deeper search
 * by file name when Find still sees nothing.
 */
#include "runner/internal/models/engines/engines.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/base/base64.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_answer.hpp"
#include "platform/sys/toolpath.hpp"
#include "runner/internal/models/modelstore/modelstore.hpp"

namespace qvl::engines {

namespace {

constexpr size_t kTextLimit = size_t{1} << 20;
// The repository's build tool, named in the sentences that say how to
// build an engine by hand.
constexpr std::string_view kBuildTool = "cmake";

// The processor as the stores name their archives: an arm64 build, else amd64.
#if defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "amd64";
#endif

// "qvl-voice" becomes "voice", which is the folder under apps/ that the build hints name; a name
// without the prefix stays whole.
std::string_view ShortName(std::string_view name) { return base::TrimPrefix(name, "qvl-"); }

// A version from a tool store's stable.txt: a letter or digit, then
// letters, digits, ".", "+", "_" and "-"; it becomes part of a file name
// and of addresses, so nothing else is let through.
bool PlainVersion(std::string_view v) {
  if (v.empty() || !std::isalnum(static_cast<unsigned char>(v.front()))) return false;
  // A slash fails here, so "1.0/../../x" is refused although it begins with a digit. The cast
  // keeps bytes above 127 from reaching isalnum as negative values, which is undefined behaviour.
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '_' || c == '-';
  });
}

// Null when this system has no row, as on linux/arm64. The pointer stays good for the whole run,
// since it points into the static vector of PinnedBuilds.
const LlamaBuild* PinnedRow() {
  const std::string key = BuildKey();
  for (const LlamaBuild& b : PinnedBuilds()) {
    if (b.Key == key) return &b;
  }
  return nullptr;
}

// `text` of an address: a 200 answer's body, at most kTextLimit bytes.
Result<std::string> FetchText(const Context& ctx, const net::Client& client, const std::string& url) {
  net::ClientRequest req;
  req.url = url;
  auto resp = net::DoKeeping(ctx, client, std::move(req), kTextLimit);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Failf("{} answered {}", url, resp->status_text);
  return std::move(resp->body);
}

// The first file named `name` under `root`, in lexical order, folders
// entered but never through a link, and a link never taken for the file
// (its mode is changed next); "" when none.
std::string FindFile(const std::string& root, std::string_view name, int depth = 0) {
  // Bounds the recursion: a folder more than 64 levels below the first root counts as empty.
  if (depth > 64) return "";
  auto entries = base::ReadDir(root);
  if (!entries) return "";
  std::vector<base::DirEntry> sorted = std::move(*entries);
  // Sorted here so that the same tree gives the same file whatever order ReadDir lists it in.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const base::DirEntry& d : sorted) {
    const std::string p = base::Join(root, d.name);
    if (d.is_dir) {
      if (std::string hit = FindFile(p, name, depth + 1); !hit.empty()) return hit;
    } else if (d.name == name && !d.is_symlink) {
      return p;
    }
  }
  return "";
}

}  // namespace

const std::vector<LlamaBuild>& PinnedBuilds() {
  static const std::vector<LlamaBuild> kBuilds = {
      {"linux/amd64", "llama-b11351-bin-ubuntu-x64.tar.gz"},
      {"darwin/arm64", "llama-b11351-bin-macos-arm64.tar.gz"},
      {"windows/amd64", "llama-b11351-bin-win-cpu-x64.zip"},
  };
  return kBuilds;
}

std::string BuildKey() { return std::string(base::BuildOS()) + "/" + std::string(kArch); }

base::Json ToJSON(const Engine& e) {
  static constexpr auto kFields = base::JsonFields(
      base::Key("name", &Engine::Name), base::OmitEmpty("bin", &Engine::Bin), base::Key("present", &Engine::Present),
      base::Key("source", &Engine::Source), base::Key("install", &Engine::Install));
  return base::EncodeFields(e, kFields);
}

std::string ChecksumFor(std::string_view list, std::string_view archive) {
  std::string digest;
  // No early exit: a later matching line overwrites an earlier one. "aaa  x.tgz" followed by "bbb
  // *x.tgz" gives "bbb" for x.tgz.
  for (const std::string& line : base::Split(list, "\n")) {
    const std::vector<std::string> f = base::Fields(line);
    if (f.size() == 2 && base::TrimPrefix(f[1], "*") == archive) digest = f[0];
  }
  return digest;
}

// An empty digest counts as no pin. Install relies on a true answer here when it uses PinnedRow
// and the digest lookup without checking either again.
bool Engines::LlamaBuildPinned() const {
  const LlamaBuild* row = PinnedRow();
  if (row == nullptr) return false;
  auto it = LlamaSHA256.find(row->Key);
  return it != LlamaSHA256.end() && !it->second.empty();
}

std::string Engines::DescribeInstall(std::string_view name) const {
  if (name == "llama-server") {
    if (LlamaBuildPinned()) {
      return "downloads llama.cpp " + std::string(kLlamaRelease) + " (" + std::string(PinnedRow()->Archive) +
             ", about 20 MB) from " + std::string(kLlamaReleases) + " into " + base::Join(Dir, "llama-server");
    }
    return "no llama.cpp build is pinned for " + BuildKey() +
           ": build llama.cpp yourself and put llama-server under " + base::Join(Dir, "llama-server");
  }
  const std::string store = ToolStore.empty() ? std::string("the maker's tool store (none is set)") : base::TrimRightByte(ToolStore, '/');
  return "downloads " + std::string(name) + " for " + BuildKey() + " from " + store + " into " +
         base::Join(Dir, name) + ", if it is published there; otherwise build apps/" + std::string(ShortName(name)) +
         " with " + std::string(kBuildTool) + " and put the binary there yourself";
}

Engine Engines::Find(std::string_view name_in) const {
  const std::string name(name_in);
  Engine e{.Name = name, .Bin = "", .Present = false, .Source = "absent", .Install = DescribeInstall(name)};
  // Fills in the one result and returns a copy of it; the Install field keeps its sentence even
  // for an engine that is present.
  const auto hit = [&](std::string bin, std::string source) {
    e.Bin = std::move(bin);
    e.Present = true;
    e.Source = std::move(source);
    return e;
  };
  // A name that could leave the engines folder names no engine there.
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
  if (plain && !Dir.empty()) {
    const std::string home = base::Join(Dir, name);
    // The fixed places come first and in this order, so a binary placed straight in the engine
    // folder wins over any release folder below.
    for (const std::string& p :
         {base::Join(home, name), base::Join(home, "build", "bin", name), base::Join(home, "bin", name)}) {
      if (base::IsExecutable(p)) return hit(p, "engines");
    }
    std::vector<std::string> matches;
    for (const std::string& pattern :
         {base::Join(home, "*", name), base::Join(home, "*", "build", "bin", name), base::Join(home, "*", "bin", name)}) {
      if (auto g = base::Glob(pattern); g) matches.insert(matches.end(), g->begin(), g->end());
    }
    // Sorted as text and tried from the end, so llama-b11351 comes before llama-b11350; a match
    // without execute permission passes the turn to the next one.
    std::sort(matches.begin(), matches.end());
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
      if (base::IsExecutable(*it)) return hit(*it, "engines");
    }
  }
  if (plain && !ExeDir.empty()) {
    if (const std::string p = base::Join(ExeDir, name); base::IsExecutable(p)) return hit(p, "bundle");
  }
  if (plain) {
    std::string found = Search ? Search(name) : sys::toolpath::Find({name});
    if (!found.empty()) return hit(std::move(found), "path");
  }
  return e;
}

Result<Engine> Engines::Install(const Context& ctx, std::string_view name, const InstallProgress& progress) const {
  Engine found = Find(name);
  // This comes before the name check, so an engine of any name is returned when Find sees it, and
  // only a missing one can be unknown.
  if (found.Present) return found;
  if (name != "qvl-embed" && name != "qvl-voice" && name != "llama-server") {
    return Failf("unknown engine {}", base::Quote(name));
  }
  static const net::Client kDefaultClient;
  const net::Client& client = HTTP != nullptr ? *HTTP : kDefaultClient;
  const std::string folder = base::Join(Dir, name);
  std::string label;
  // Holds `label` by reference: each branch below sets the label before its download starts, and
  // the callback reads the text of that moment.
  const modelstore::Progress on_bytes = [&](int64_t so_far, int64_t total, bool resumed) {
    if (progress) progress(label, so_far, total, resumed);
  };
  // Fetches `url` into the engine folder under `archive_name`, checked
  // against `digest`, unpacks it there and deletes it.
  const auto fetch_and_unpack = [&](const std::string& url, const std::string& archive_name,
                                    const std::string& digest) -> Result<> {
    const std::string dest = base::Join(folder, archive_name);
    // The digest goes into the download, so Unpack only runs on bytes that matched it.
    auto sum = modelstore::Download(ctx, client, url, dest, digest, 0, on_bytes);
    if (!sum) return Fail(sum.error());
    if (auto r = Unpack(dest, folder); !r) return Fail(Wrapf(r.error(), "unpack {}", archive_name));
    (void)base::Remove(dest);
    return Ok();
  };

  if (name == "llama-server") {
    // Also the guard for the two lookups below, which would otherwise follow a null row or an end
    // iterator.
    if (!LlamaBuildPinned()) return Failf("{}", DescribeInstall(name));
    const LlamaBuild* row = PinnedRow();
    const std::string archive_name(row->Archive);
    const std::string gh = GitHub.empty() ? std::string(kDefaultGitHub) : base::TrimRightByte(GitHub, '/');
    const std::string url = gh + "/ggml-org/llama.cpp/releases/download/" + std::string(kLlamaRelease) + "/" + archive_name;
    label = "llama.cpp " + std::string(kLlamaRelease) + " for " + BuildKey() + " from " + std::string(kLlamaReleases);
    const std::string dest = base::Join(folder, archive_name);
    auto sum = modelstore::Download(ctx, client, url, dest, LlamaSHA256.find(row->Key)->second, 0, on_bytes);
    if (!sum) return Fail(Wrapf(sum.error(), "llama.cpp {}", kLlamaRelease));
    if (auto r = Unpack(dest, folder); !r) return Fail(Wrapf(r.error(), "unpack {}", archive_name));
    (void)base::Remove(dest);
    if (Engine e = Find(name); e.Present) return e;
    // Find knows only a few folder layouts, so an archive with a deeper one is searched by file
    // name.
    if (std::string bin = FindFile(folder, "llama-server"); !bin.empty()) {
      return Engine{.Name = "llama-server", .Bin = bin, .Present = true, .Source = "engines", .Install = ""};
    }
    return Failf("the llama.cpp archive unpacked, but no {} is in it", "llama-server");
  }

  // Our own tools come from the tool store.
  const std::string short_name(ShortName(name));
  const std::string target = base::Join(folder, name);
  const std::string store = base::TrimRightByte(ToolStore, '/');
  const std::string tool_url = store + "/" + std::string(name);
  const std::string build_hint = "cmake --build --preset dev --target " + std::string(name);
  // With no store set there is no address to ask, so a failure is made up in place and takes the
  // same way out as a failed fetch.
  Result<std::string> stable = store.empty() ? Result<std::string>(Failf("no tool store is set"))
                                             : FetchText(ctx, client, tool_url + "/stable.txt");
  if (!stable) {
    return Failf("{} is not published at {} for this system yet ({}); build apps/{} with {} and put the binary at {}",
                 name, store.empty() ? std::string("the maker's tool store") : store, stable.error().Message(),
                 short_name, build_hint, target);
  }
  // The text "v1.2.3\n" becomes 1.2.3 here. PlainVersion has to see the trimmed text, since it
  // refuses a newline.
  std::string version = base::TrimSpace(*stable);
  if (base::HasPrefix(version, "v")) version.erase(0, 1);
  if (!PlainVersion(version)) {
    return Failf("{} names version {} in {}, which is not a version: refusing to install", name,
                 base::Quote(version), tool_url + "/stable.txt");
  }
  // For version 1.2.3 on linux/amd64 this is qvl-embed_1.2.3_linux_amd64.tar.gz, and the checksum
  // list must name the archive exactly so.
  const std::string archive_name =
      std::string(name) + "_" + version + "_" + std::string(base::BuildOS()) + "_" + std::string(kArch) + ".tar.gz";
  const std::string sums_url = tool_url + "/" + std::string(name) + "_" + version + "_checksums.txt";
  auto sums = FetchText(ctx, client, sums_url);
  if (!sums) return Failf("{} {} has no checksums published: refusing to install unverified bytes", name, version);
  // The checksum list vouches for the archive only when the maker signed
  // it: a store that can change the archive could change its list too.
  auto sig_text = FetchText(ctx, client, sums_url + ".sig");
  // Stays false unless one check passes: a signature that is missing, is not base64 or is not 64
  // bytes long, the size of an Ed25519 signature, ends in the same refusal.
  bool signed_ok = false;
  if (sig_text) {
    auto sig = base::Base64Decode(base::TrimSpace(*sig_text));
    if (sig && sig->size() == 64) {
      // One matching key is enough and an empty ToolKeys matches none. The signature covers the
      // list exactly as fetched, so `sums` must not be trimmed or changed before this.
      signed_ok = std::any_of(ToolKeys.begin(), ToolKeys.end(),
                              [&](const std::string& k) { return base::Ed25519Verify(k, *sums, *sig); });
    }
  }
  if (!signed_ok) {
    return Failf("{} {} has no checksum list signed by a pinned key: refusing to install unverified bytes", name,
                 version);
  }
  const std::string digest = ChecksumFor(*sums, archive_name);
  if (digest.empty()) {
    return Failf("{} {} is not published for {}/{}; build apps/{} with {} and put the binary at {}", name, version,
                 base::BuildOS(), kArch, short_name, build_hint, target);
  }
  label = std::string(name) + " " + version + " for " + std::string(base::BuildOS()) + "/" + std::string(kArch) + " from " + store;
  if (auto r = fetch_and_unpack(tool_url + "/" + archive_name, archive_name, digest); !r) {
    // A download failure is reported as it is; an unpack failure names the archive.
    return Fail(r.error());
  }
  if (Engine e = Find(name); e.Present) return e;
  // Find skips files without execute permission. An archive that holds dist/qvl-embed with mode
  // 0644 gets here, is found by name and is made executable, after which Find sees it too.
  if (std::string bin = FindFile(folder, name); !bin.empty()) {
    if (auto r = base::Chmod(bin, 0755); !r) return Fail(r.error());
    return Engine{.Name = std::string(name), .Bin = bin, .Present = true, .Source = "engines", .Install = ""};
  }
  return Failf("the {} archive unpacked, but no {} is in it", name, name);
}

}  // namespace qvl::engines
