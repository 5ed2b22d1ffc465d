// The icon library: the project's icons with their state, the rebuild of
// stale compiled files and the write of a new or replacing icon. Every path
// is opened beneath the project root one component at a time, so a link in
// the working copy never leads a read or a write out of it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/studio/icons/internal.hpp"

namespace qvl::icons {

namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

// Whether the regular entry `rel` exists beneath the root; a failure other
// than a missing file is returned.
Result<bool> present(std::string_view root, const std::string& rel) {
  auto fd = base::OpenBeneath(root, rel, O_RDONLY);
  if (fd) return true;
  if (Is(fd.error(), ErrNotExist)) return false;
  return Fail(fd.error());
}

std::string compiledRel(std::string_view id) { return iconDir(id) + "/" + std::string(id) + ".svg"; }

// Writes `data` as `name` in the folder `rel` beneath the root (made when missing).
Result<> writeIn(std::string_view root, const std::string& rel, std::string_view name, std::string_view data) {
  auto dir = base::MkdirAllBeneath(root, rel, kDirMode);
  if (!dir) return Fail(dir.error());
  return base::WriteFileAt(dir->get(), name, data, kFileMode);
}

// The icon folders of the project in name order; links are passed over.
Result<std::vector<std::string>> folders(std::string_view root) {
  auto dir = base::OpenBeneath(root, kIconsDir, O_RDONLY | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  auto entries = base::EntriesAt(dir->get());
  if (!entries) return Fail(entries.error());
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    bool is_dir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir || base::HasPrefix(e.name, "_")) continue;
    out.push_back(e.name);
  }
  return out;
}

}  // namespace

std::pair<std::vector<Icon>, std::vector<Error>> List(std::string_view root) {
  std::vector<Icon> icons;
  std::vector<Error> broken;
  auto names = folders(root);
  if (!names) {
    if (!Is(names.error(), ErrNotExist)) broken.push_back(names.error());
    return {icons, broken};
  }
  for (const auto& name : *names) {
    auto has = present(root, iconDir(name) + "/icon.json");
    if (has && !*has) continue;
    auto loaded = Load(root, name);
    if (!loaded) {
      broken.push_back(loaded.error());
      continue;
    }
    auto fresh = Compile(loaded->Spec, loaded->Drawings);
    if (!fresh) {
      broken.push_back(fresh.error());
      continue;
    }
    const bool stale = *fresh != loaded->Compiled;
    icons.push_back(Icon{.Spec = std::move(loaded->Spec), .Compiled = std::move(loaded->Compiled), .Stale = stale});
  }
  std::stable_sort(icons.begin(), icons.end(), [](const Icon& a, const Icon& b) { return a.Spec.ID < b.Spec.ID; });
  return {icons, broken};
}

BuildResult Build(std::string_view root, bool check) {
  BuildResult out;
  auto [all, broken] = List(root);
  if (!broken.empty()) {
    std::vector<std::string> msgs;
    for (const auto& e : broken) msgs.push_back(e.Message());
    out.Err = Error(base::Join(msgs, "\n"));
    return out;
  }
  for (const auto& icon : all) {
    if (!icon.Stale) continue;
    const std::string id = icon.Spec.ID;
    out.Stale.push_back(compiledRel(id));
    if (check) continue;
    auto loaded = Load(root, id);
    if (!loaded) {
      out.Err = loaded.error();
      return out;
    }
    auto svg = Compile(loaded->Spec, loaded->Drawings);
    if (!svg) {
      out.Err = svg.error();
      return out;
    }
    if (auto w = writeIn(root, iconDir(id), id + ".svg", *svg); !w) {
      out.Err = w.error();
      return out;
    }
  }
  return out;
}

Result<WriteResult> Write(std::string_view root, std::string_view id, std::string_view name, double w, double h,
                          const std::vector<std::string>& drawings, const std::vector<double>& holds, double fade_ms,
                          bool once, int poster, std::string_view source, bool force, std::string_view sheet) {
  if (drawings.size() != holds.size()) return Failf("{} frames but {} hold times", drawings.size(), holds.size());
  std::vector<Frame> frames;
  for (size_t i = 0; i < drawings.size(); ++i) {
    frames.push_back(Frame{.File = fmt::format("frames/{:02d}.svg", i + 1), .Hold = drawings.size() == 1 ? 0 : holds[i]});
  }
  auto spec = NewSpec(id, name, frames, !once, poster, source, w, h, fade_ms);
  if (!spec) return Fail(spec.error());
  // Every drawing is checked here, before the first file is written.
  auto svg = Compile(*spec, drawings);
  if (!svg) return Fail(svg.error());
  // What Load reads back, each within its bound: a file past one would
  // leave the icon written and reported done, and never loadable again.
  // (Each frame is held far below its bound by Compile.)
  const std::string json = spec->JSON();
  struct Bound {
    std::string_view what;
    size_t size = 0;
    size_t max = 0;
  };
  for (const Bound& b : {Bound{.what = "icon.json", .size = json.size(), .max = kMaxDescriptionBytes},
                         Bound{.what = "the compiled svg", .size = svg->size(), .max = kMaxCompiledBytes}}) {
    if (b.size > b.max) {
      return Failf("{} would be {} bytes, more than the {} a reader takes: nothing is written", b.what, b.size, b.max);
    }
  }
  const std::string dir = iconDir(spec->ID);
  auto existed = present(root, dir + "/icon.json");
  if (!existed) return Fail(existed.error());
  if (*existed && !force) return Failf("{} already exists; pass --force (force:true) to replace it", dir);
  std::vector<std::string> old_files;
  if (*existed) {
    if (auto old = Load(root, spec->ID)) {
      for (const auto& f : old->Spec.Frames) old_files.push_back(base::Clean(f.File));
    }
  }
  auto frames_dir = base::MkdirAllBeneath(root, dir + "/frames", kDirMode);
  if (!frames_dir) return Fail(frames_dir.error());
  std::vector<std::string> new_files;
  for (size_t i = 0; i < drawings.size(); ++i) {
    const std::string& file = spec->Frames[i].File;
    new_files.push_back(file);
    if (auto r = base::WriteFileAt(frames_dir->get(), base::Base(file), drawings[i], kFileMode); !r) return Fail(r.error());
  }
  for (const auto& f : old_files) {
    if (std::find(new_files.begin(), new_files.end(), f) != new_files.end()) continue;
    const std::string path = base::Clean(dir + "/" + f);
    auto parent = base::OpenBeneath(root, base::Dir(path), O_PATH | O_DIRECTORY);
    if (parent) (void)base::RemoveAt(parent->get(), base::Base(path));
  }
  if (!sheet.empty()) {
    if (auto r = writeIn(root, dir, "source.svg", sheet); !r) return Fail(r.error());
  }
  if (auto r = writeIn(root, dir, "icon.json", json); !r) return Fail(r.error());
  if (auto r = writeIn(root, dir, spec->ID + ".svg", *svg); !r) return Fail(r.error());
  return WriteResult{.Dir = dir, .CompiledPath = compiledRel(spec->ID), .Spec = std::move(*spec), .Replaced = *existed};
}

}  // namespace qvl::icons
