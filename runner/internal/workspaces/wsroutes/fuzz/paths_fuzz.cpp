// Feeds arbitrary relative paths to the shared path rules over a small tree
// full of traps (links into .git, out of the tree, to /proc, in a loop, a
// FIFO): whatever the rules accept must lie inside the tree and outside
// .git once its links are resolved, and whatever opens beneath the root
// must really be beneath it. A blocking open would hang the target, which
// the fuzzer reports as a timeout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace {

struct Tree {
  std::string top;   // removed at exit
  std::string root;  // the workspace folder, links resolved
  std::string out;   // beside it, never to be reached
};

void Must(bool ok) {
  if (!ok) std::abort();
}

const Tree& TheTree() {
  static const Tree* tree = [] {
    auto* t = new Tree;
    auto made = qvl::base::MakeTempDir("paths-fuzz-");
    Must(made.has_value());
    auto real = qvl::base::EvalSymlinks(*made);
    Must(real.has_value());
    t->top = *real;
    t->root = t->top + "/ws";
    t->out = t->top + "/out";
    Must(qvl::base::MkdirAll(t->root + "/sub/deep", 0755).has_value());
    Must(qvl::base::MkdirAll(t->root + "/.git/hooks", 0755).has_value());
    Must(qvl::base::MkdirAll(t->out, 0755).has_value());
    Must(qvl::base::WriteFileAtomic(t->root + "/a.txt", "a").has_value());
    Must(qvl::base::WriteFileAtomic(t->root + "/.git/config", "c").has_value());
    Must(qvl::base::WriteFileAtomic(t->out + "/secret", "s").has_value());
    Must(::mkfifo((t->root + "/pipe").c_str(), 0600) == 0);
    const std::pair<std::string, std::string> links[] = {
        {"sub", "in"},          {".git", "g"},           {"../out", "up"},
        {t->out, "abs"},        {"/proc/self/root", "magic"}, {"loop", "loop"},
        {".", "self"},          {"..", "sub/p"},         {"../../.git/hooks", "sub/deep/h"},
        {"../../../out", "sub/deep/far"}, {"pipe", "to-pipe"}, {".GIT", "G"},
    };
    for (const auto& [target, name] : links) Must(::symlink(target.c_str(), (t->root + "/" + name).c_str()) == 0);
    std::atexit([] { (void)qvl::base::RemoveAll(TheTree().top); });
    return t;
  }();
  return *tree;
}

bool HasGit(std::string_view rel) {
  for (const auto& seg : qvl::base::Split(rel, "/")) {
    if (qvl::base::EqualFold(seg, ".git")) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  const Tree& t = TheTree();
  const std::string rel(reinterpret_cast<const char*>(data), size);

  // The workspace rule: accepted means inside, and never into .git.
  if (auto real = qvl::workspace::checkedRealPath(t.root, rel)) {
    Must(!HasGit(*real));
    // "" is the folder itself, reached through a link such as "self". The
    // workspace rule takes any byte but NUL in a name, as git does.
    Must(real->empty() || qvl::base::CheckRelPath(*real, qvl::base::PathBytes::kAnyButNul).has_value());
    Must(rel.find('\0') == std::string::npos);
    if (auto fd = qvl::base::OpenBeneath(t.root, *real, O_RDONLY)) {
      auto where = qvl::base::RealRelative(t.root, fd->get());
      Must(where.has_value() && !HasGit(*where));
    }
  }

  // The layer below: whatever opens is beneath the root, at once.
  for (int flags : {O_PATH, O_RDONLY, O_RDONLY | O_DIRECTORY}) {
    if (auto fd = qvl::base::OpenBeneath(t.root, rel, flags)) {
      Must(qvl::base::RealRelative(t.root, fd->get()).has_value());
    }
  }
  if (auto real = qvl::base::ResolveBeneath(t.root, rel)) {
    Must(real->empty() || qvl::base::CheckRelPath(*real).has_value());
    Must(!qvl::base::HasPrefix(*real, "../"));
  }
  // The secret beside the tree is never read.
  if (auto text = qvl::base::ReadFileBeneath(t.root, rel, 16)) Must(*text != "s");
  return 0;
}
