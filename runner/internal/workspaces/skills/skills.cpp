#include "runner/internal/workspaces/skills/skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/yaml/yaml.hpp"
#include "runner/internal/core/pathrule/pathrule.hpp"

namespace qvl::skills {

namespace {

using base::Json;

// The largest SKILL.md the list reads to take its digest; a bigger one is
// not a skill anyone wrote by hand.
constexpr size_t kMaxSkillFile = size_t{4} << 20;
// The largest plugin list or settings file read from the home folder.
constexpr size_t kMaxConfigFile = size_t{1} << 20;
// Folders below a source's folder that are searched for skills.
constexpr int kMaxDepth = 4;
// Folders one listing looks into, over every source: a tree of links or a
// huge folder costs a bounded time. A look for one skill goes on past it,
// so a skill that exists is never answered as missing.
constexpr size_t kMaxFolders = 5000;
// Entries the file listing of one skill looks at.
constexpr size_t kMaxFolderEntries = 20000;
// Held by every write from its look at the file on disk to its rename: a
// write whose `ifDigest` was right when it looked could otherwise land
// over another write made in between, and the person who made that one
// would be told it was written while it was gone.
std::mutex& writeMu() {
  static std::mutex mu;
  return mu;
}

constexpr std::string_view kNoFront = "no frontmatter: the file must start with ---";
constexpr std::string_view kNotClosed = "frontmatter is not closed with ---";
constexpr std::string_view kNoName = "no name in frontmatter: the folder name is used";
constexpr std::string_view kNoDescription = "no description: an agent cannot tell when to use this skill";

std::string digestOf(std::string_view data) { return "sha256:" + base::Sha256Hex(data); }

int rankOf(std::string_view from) {
  if (from == "project") return 0;
  if (from == "plugin") return 1;
  return 2;
}

bool skipped(std::string_view name) { return name.empty() || name[0] == '.' || name == "node_modules"; }

// One place skills are searched: a folder beneath a root that the walk
// never leaves.
struct Source {
  std::string from;
  std::string root;    // the workspace or the home folder
  std::string rel;     // the source's folder, relative to the root
  std::string shown;   // what paths relative to the root are shown after ("" or "~/")
  std::string prefix;  // of the id, after the source
  std::string plugin;
};

struct Walk {
  std::set<std::pair<dev_t, ino_t>> seen;
  size_t folders = 0;
  // The most folders looked into; 0 for no bound.
  size_t cap = kMaxFolders;
  // A folder was left unread at the cap.
  bool capped = false;
  std::vector<Skill> found;
};

void addSkill(Walk& walk, const Source& src, const std::string& rel_dir, std::string_view text) {
  // The sub-path from the source's folder to the folder above the skill's.
  std::string nested = base::Dir(std::string(base::TrimPrefix(rel_dir, src.rel + "/")));
  if (nested == ".") nested.clear();
  Front front = ParseFront(text);
  Skill s;
  s.Name = front.name.empty() ? base::Base(rel_dir) : front.name;
  s.ID = src.from + ":" + src.prefix + s.Name;
  s.Description = front.description;
  s.From = src.from;
  s.Path = src.shown + rel_dir + "/SKILL.md";
  s.Digest = digestOf(text);
  s.Plugin = src.plugin;
  s.Nested = nested;
  s.Notes = std::move(front.problems);
  s.folder = base::Join(src.root, rel_dir);
  walk.found.push_back(std::move(s));
}

void walkFolder(Walk& walk, const Source& src, const std::string& rel_dir, int depth) {
  if (walk.cap != 0 && walk.folders >= walk.cap) {
    walk.capped = true;
    return;
  }
  auto fd = base::OpenBeneath(src.root, rel_dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!walk.seen.insert({st.st_dev, st.st_ino}).second) return;
  ++walk.folders;
  if (depth > 0) {
    auto text = base::ReadFileBeneath(src.root, rel_dir + "/SKILL.md", kMaxSkillFile);
    if (text) {
      addSkill(walk, src, rel_dir, *text);
      return;
    }
  }
  if (depth >= kMaxDepth) return;
  auto entries = base::EntriesAt(fd->get());
  if (!entries) return;
  for (const auto& e : *entries) {
    if (skipped(e.name)) continue;
    if (e.type != DT_DIR && e.type != DT_LNK && e.type != DT_UNKNOWN) continue;
    walkFolder(walk, src, rel_dir + "/" + e.name, depth + 1);
  }
}

// The Claude Code plugins installed in the home folder and not switched
// off: their key and their install folder relative to the home folder.
std::vector<std::pair<std::string, std::string>> claudePlugins(const std::string& home) {
  std::vector<std::pair<std::string, std::string>> out;
  auto data = base::ReadFileBeneath(home, ".claude/plugins/installed_plugins.json", kMaxConfigFile);
  if (!data) return out;
  auto doc = base::Unmarshal(*data);
  if (!doc || !(*doc)["plugins"].is_object()) return out;
  Json enabled = Json::object();
  if (auto settings = base::ReadFileBeneath(home, ".claude/settings.json", kMaxConfigFile)) {
    if (auto s = base::Unmarshal(*settings); s && (*s)["enabledPlugins"].is_object()) enabled = (*s)["enabledPlugins"];
  }
  const std::string real_home = base::EvalSymlinks(home).value_or(base::Clean(home));
  for (const auto& [key, installs] : (*doc)["plugins"].as_object()) {
    const Json* last = nullptr;
    if (installs.is_array() && !installs.as_array().empty()) last = &installs.as_array().back();
    if (installs.is_object()) last = &installs;
    if (last == nullptr || !(*last)["installPath"].is_string()) continue;
    if (std::as_const(enabled)[key].is_bool() && !std::as_const(enabled)[key].as_bool()) continue;
    const std::string path = base::Clean((*last)["installPath"].as_string());
    if (!base::IsAbs(path)) continue;
    std::string rel;
    for (const std::string& base_dir : {base::Clean(home), real_home}) {
      auto r = base::Rel(base_dir, path);
      if (r && *r != "." && *r != ".." && !base::HasPrefix(*r, "../")) {
        rel = *r;
        break;
      }
    }
    if (rel.empty()) continue;
    out.emplace_back(key, rel);
  }
  return out;
}

std::vector<Source> sourcesOf(const std::string& ws, const std::string& home) {
  std::vector<Source> out;
  if (!ws.empty()) {
    for (const char* rel : {".claude/skills", ".agents/skills", "skills"}) {
      out.push_back({.from = "project", .root = ws, .rel = rel, .shown = "", .prefix = "", .plugin = ""});
    }
    if (auto fd = base::OpenBeneath(ws, "plugins", O_RDONLY | O_DIRECTORY)) {
      if (auto names = base::NamesAt(fd->get())) {
        for (const auto& name : *names) {
          if (name.empty() || name[0] == '.') continue;
          out.push_back({.from = "plugin",
                         .root = ws,
                         .rel = "plugins/" + name + "/skills",
                         .shown = "",
                         .prefix = name + "/",
                         .plugin = ""});
        }
      }
    }
  }
  if (!home.empty()) {
    for (const char* rel : {".claude/skills", ".agents/skills"}) {
      out.push_back({.from = "user", .root = home, .rel = rel, .shown = "~/", .prefix = "", .plugin = ""});
    }
    for (const auto& [key, rel] : claudePlugins(home)) {
      const size_t at = key.find('@');
      out.push_back({.from = "plugin",
                     .root = home,
                     .rel = rel + "/skills",
                     .shown = "~/",
                     .prefix = key.substr(0, at) + "/",
                     .plugin = key});
    }
  }
  return out;
}

// The folder above a skill's folder, as shown.
std::string parentShown(const Skill& s) { return base::Dir(base::Dir(s.Path)); }

// The skills as List gives them, from a walk that looks into at most
// `cap` folders (0: no bound), and whether it stopped there.
std::pair<std::vector<Skill>, bool> listWalked(const std::string& ws, const std::string& home, size_t cap) {
  Walk walk;
  walk.cap = cap;
  for (const auto& src : sourcesOf(ws, home)) walkFolder(walk, src, src.rel, 0);
  std::vector<Skill> out;
  for (auto& s : walk.found) {
    Skill* first = nullptr;
    for (auto& k : out) {
      if (k.Name == s.Name) {
        first = &k;
        break;
      }
    }
    if (first == nullptr) {
      out.push_back(std::move(s));
      continue;
    }
    if (first->Digest == s.Digest) continue;
    if (!s.Nested.empty() || s.From == "plugin") {
      first->Shadowed.push_back(s.Path);
      continue;
    }
    for (auto& k : out) {
      if (k.Name != s.Name) continue;
      k.Notes.push_back(fmt::format("same name as {} with different content", s.Path));
      s.Notes.push_back(fmt::format("same name as {} with different content", k.Path));
    }
    bool repeats = false;
    for (const auto& k : out) repeats = repeats || k.ID == s.ID;
    if (repeats) s.ID += "@" + parentShown(s);
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const Skill& a, const Skill& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    if (rankOf(a.From) != rankOf(b.From)) return rankOf(a.From) < rankOf(b.From);
    return a.Path < b.Path;
  });
  return {std::move(out), walk.capped};
}

// Every skill, from a walk without the folder cap (the depth bound and the
// loop guard still hold): a look for one skill may take longer, but never
// misses one.
std::vector<Skill> completeList(const std::string& ws, const std::string& home) {
  return listWalked(ws, home, 0).first;
}

std::optional<Skill> findSkill(const std::string& ws, const std::string& home, std::string_view id) {
  for (auto& s : completeList(ws, home)) {
    if (s.ID == id) return std::move(s);
  }
  return std::nullopt;
}

// A file path from outside as the reader takes it: relative, no backslash
// and no ".." segment.
bool fileShapeOK(std::string_view file) {
  if (file.empty() || file[0] == '/' || base::Contains(file, "\\")) return false;
  for (const auto& seg : base::Split(file, "/")) {
    if (seg == "..") return false;
  }
  return true;
}

// Reads up to `limit` bytes of the regular file `rel` beneath `folder`, and
// whether there was more.
Result<std::pair<std::string, bool>> readCut(const std::string& folder, std::string_view rel, size_t limit) {
  auto fd = base::OpenBeneath(folder, rel, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Error(base::ErrNotRegular));
  std::string out;
  out.resize(limit + 1);
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read {}: {}", rel, std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  const bool cut = got > limit;
  out.resize(std::min(got, limit));
  return std::make_pair(std::move(out), cut);
}

void listFiles(const std::string& folder, const std::string& rel, Listing& out, std::set<std::pair<dev_t, ino_t>>& seen,
               size_t& looked) {
  auto fd = base::OpenBeneath(folder, rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  struct stat dst{};
  if (::fstat(fd->get(), &dst) != 0 || !seen.insert({dst.st_dev, dst.st_ino}).second) return;
  auto entries = base::EntriesAt(fd->get());
  if (!entries) return;
  for (const auto& e : *entries) {
    if (out.truncated) return;
    // Past its entry bound the listing stops and says so: files may lie
    // in what it did not look at.
    if (looked >= kMaxFolderEntries) {
      out.truncated = true;
      return;
    }
    ++looked;
    if (skipped(e.name)) continue;
    const std::string sub = rel.empty() ? e.name : rel + "/" + e.name;
    // Links are followed for the test, only while they stay in the folder.
    auto child = base::OpenBeneath(folder, sub, O_RDONLY);
    if (!child) continue;
    struct stat st{};
    if (::fstat(child->get(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      child->Reset();
      listFiles(folder, sub, out, seen, looked);
    } else if (S_ISREG(st.st_mode)) {
      if (out.files.size() >= kMaxFolderFiles) {
        out.truncated = true;
        return;
      }
      out.files.push_back(File{.Path = sub, .Size = static_cast<int64_t>(st.st_size)});
    }
  }
}

}  // namespace

constexpr auto kSkillFields = base::JsonFields(
    base::Key("id", &Skill::ID), base::Key("name", &Skill::Name), base::Key("description", &Skill::Description),
    base::Key("from", &Skill::From), base::Key("path", &Skill::Path), base::Key("digest", &Skill::Digest),
    base::OmitEmpty("plugin", &Skill::Plugin), base::OmitEmpty("nested", &Skill::Nested),
    base::OmitEmpty("shadowed", &Skill::Shadowed), base::OmitEmpty("notes", &Skill::Notes));
Json ToJSON(const Skill& s) { return base::EncodeFields(s, kSkillFields); }

Json ToJSON(const File& f) { return Json{{"path", f.Path}, {"size", f.Size}}; }

constexpr auto kWritePlanFields = base::JsonFields(
    base::Key("action", &WritePlan::Action), base::Key("id", &WritePlan::ID), base::Key("path", &WritePlan::Path),
    base::Key("description", &WritePlan::Description), base::Key("digest", &WritePlan::Digest),
    base::OmitEmpty("previousDigest", &WritePlan::PreviousDigest), base::Key("bytes", &WritePlan::Bytes),
    base::OmitEmpty("refusal", &WritePlan::Refusal));
Json ToJSON(const WritePlan& p) { return base::EncodeFields(p, kWritePlanFields); }

Front ParseFront(std::string_view text) {
  Front f;
  auto lines = base::Split(text, "\n");
  auto bare = [](std::string_view l) { return base::TrimSuffix(l, "\r"); };
  if (lines.empty() || base::TrimSpaceView(bare(lines[0])) != "---") {
    f.problems.emplace_back(kNoFront);
    f.problems.emplace_back(kNoName);
    f.problems.emplace_back(kNoDescription);
    for (const auto& l : lines) f.hasBody = f.hasBody || !base::TrimSpaceView(l).empty();
    return f;
  }
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (base::TrimSpaceView(bare(lines[i])) == "---") {
      close = i;
      break;
    }
  }
  if (close == 0) {
    f.problems.emplace_back(kNotClosed);
    f.problems.emplace_back(kNoName);
    f.problems.emplace_back(kNoDescription);
    return f;
  }
  std::string yaml_text;
  for (size_t i = 1; i < close; ++i) {
    yaml_text += bare(lines[i]);
    yaml_text += '\n';
  }
  if (auto doc = yaml::Parse(yaml_text); doc && doc->IsMap()) {
    if (const yaml::Node* n = doc->Find("name"); n != nullptr && n->IsScalar()) f.name = base::TrimSpace(n->text);
    if (const yaml::Node* d = doc->Find("description"); d != nullptr && d->IsScalar()) {
      f.description = base::TrimSpace(d->text);
    }
  }
  if (f.name.empty()) f.problems.emplace_back(kNoName);
  if (f.description.empty()) f.problems.emplace_back(kNoDescription);
  for (size_t i = close + 1; i < lines.size(); ++i) f.hasBody = f.hasBody || !base::TrimSpaceView(lines[i]).empty();
  return f;
}

std::vector<Skill> List(const std::string& ws, const std::string& home, bool* truncated) {
  auto [list, capped] = listWalked(ws, home, kMaxFolders);
  if (truncated != nullptr) *truncated = capped;
  return std::move(list);
}

Result<Read> ReadFile(const std::string& ws, const std::string& home, std::string_view id, std::string_view file) {
  auto skill = findSkill(ws, home, id);
  if (!skill) return Fail(Error(ErrNotFound));
  const std::string name = file.empty() ? std::string("SKILL.md") : std::string(file);
  if (!fileShapeOK(name)) return Fail(Error(ErrOutside));
  auto got = readCut(skill->folder, name, kReadLimit);
  if (!got) {
    if (Is(got.error(), base::ErrOutsideRoot) || Is(got.error(), ErrInvalid)) return Fail(Error(ErrOutside));
    return Fail(Error(ErrNoFile));
  }
  Read out{.skill = std::move(*skill), .content = std::move(got->first), .truncated = got->second};
  if (name == "SKILL.md") {
    // The digest is of the whole file, which may go on past the cut.
    if (auto whole = base::ReadFileBeneath(out.skill.folder, "SKILL.md", kMaxSkillFile)) out.skill.Digest = digestOf(*whole);
  }
  return out;
}

Listing Folder(const std::string& ws, const std::string& home, std::string_view id) {
  Listing out;
  auto skill = findSkill(ws, home, id);
  if (!skill) return out;
  out.found = true;
  std::set<std::pair<dev_t, ino_t>> seen;
  size_t looked = 0;
  listFiles(skill->folder, "", out, seen, looked);
  std::sort(out.files.begin(), out.files.end(), [](const File& a, const File& b) { return a.Path < b.Path; });
  return out;
}

WritePlan Plan(const std::string& ws, const std::string& home, const WriteRequest& req) {
  static const base::Regex kName = base::Regex::MustCompile("^[a-z0-9][a-z0-9-]{0,63}$");
  WritePlan p;
  p.ID = req.where + ":" + req.name;
  const std::string rel = ".claude/skills/" + req.name + "/SKILL.md";
  p.Path = (req.where == "user" ? "~/" : "") + rel;
  p.Bytes = static_cast<int64_t>(req.content.size());
  p.Digest = digestOf(req.content);
  const Front front = ParseFront(req.content);
  p.Description = front.description;
  auto refuse = [&](std::string why) {
    p.Refusal = std::move(why);
    return p;
  };
  if (req.where != "project" && req.where != "user") return refuse("where must be project or user");
  if (req.where == "project" && ws.empty()) return refuse("there is no project to write the skill into");
  if (req.where == "user" && home.empty()) return refuse("the home folder is not available on this machine");
  if (!kName.Match(req.name)) {
    return refuse("name must be lowercase letters, digits and dashes, starting with a letter or digit, 1 to 64 characters");
  }
  const std::string& root = req.where == "project" ? ws : home;
  auto existing = base::ReadFileBeneath(root, rel, kMaxSkillFile);
  if (!existing) {
    p.Action = "create";
  } else if (digestOf(*existing) == p.Digest) {
    p.Action = "unchanged";
    p.PreviousDigest = p.Digest;
  } else {
    p.Action = "update";
    p.PreviousDigest = digestOf(*existing);
  }
  // The skill is read and sent back as JSON text, which holds bytes that
  // are not UTF-8 only as U+FFFD: a file with such bytes would be saved
  // with them replaced, also where the person changed nothing.
  if (existing && !base::ValidUTF8(*existing)) {
    return refuse("the skill's file is not UTF-8 text, and saving it from here would replace the bytes that are not: "
                  "change it in the file itself");
  }
  // The editor is given the first 64 KiB of a larger file, with the
  // digest of all of it: sent back, the cut text would replace the whole.
  if (existing && existing->size() > kReadLimit) {
    return refuse("the skill's file is larger than 64 KiB, and saving it from here would cut it: change it in the "
                  "file itself");
  }
  if (base::TrimSpace(req.content).empty()) return refuse("the skill is empty");
  if (req.content.size() > kReadLimit) return refuse("the skill is larger than 64 KiB");
  if (!front.problems.empty()) return refuse(front.problems.front());
  if (front.name != req.name) {
    return refuse(fmt::format("the name in the frontmatter ({}) must match the skill name ({})", front.name, req.name));
  }
  if (!front.hasBody) return refuse("the skill has no instructions after the frontmatter");
  for (const auto& s : completeList(ws, home)) {
    if (s.ID == p.ID && s.Path != p.Path) {
      return refuse(
          fmt::format("a skill named {} already exists at {}: pick another name or change that one", req.name, s.Path));
    }
  }
  return p;
}

Result<WritePlan> Write(const std::string& ws, const std::string& home, const WriteRequest& req,
                        const PathCheck& check) {
  std::lock_guard held(writeMu());
  WritePlan p = Plan(ws, home, req);
  if (!p.Refusal.empty()) return p;
  if (req.ifDigest != p.PreviousDigest) return Fail(Error(ErrChanged));
  if (p.Action == "unchanged") return p;
  const std::string rel = ".claude/skills/" + req.name;
  if (req.where == "project" && check) {
    if (auto ok = check(rel + "/SKILL.md"); !ok) return Fail(ok.error());
  }
  const std::string& root = req.where == "project" ? ws : home;
  // A skill is a person's file too: one kept as a link to a file elsewhere
  // in the same tree stays a link, and its mode and owner stay theirs.
  if (auto ok = base::WriteKeptFileBeneath(root, rel + "/SKILL.md", req.content, 0644, pathrule::hasGitSegment); !ok) {
    return Fail(ok.error());
  }
  return p;
}

}  // namespace qvl::skills
