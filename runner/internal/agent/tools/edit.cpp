// edit_file: SEARCH/REPLACE blocks, planned into a diff for the gate.
#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "runner/internal/agent/edits/edits.hpp"
#include "runner/internal/agent/jail/jail.hpp"
#include "runner/internal/agent/tools/builtin.hpp"

namespace qvl::tools {

namespace {

// The largest file an edit reads whole.
constexpr size_t kMaxEditFile = size_t{64} << 20;

struct Prepared {
  std::string abs, shown;
  // The file the write lands on, relative to the repository, when a link
  // on the way leads somewhere other than the path the model named.
  std::string lands;
  std::optional<std::string> before;
  std::string after;
};

class EditFile : public Tool, public Planner {
 public:
  std::string Name() const override { return "edit_file"; }
  bool Effect() const override { return true; }
  message::ToolDef Schema() const override {
    return {Name(),
            "Change a file with SEARCH/REPLACE blocks. The person sees the diff and confirms it. Each block is:\n"
            "<<<<<<< SEARCH\nthe exact lines as they are in the file now\n=======\nthe lines that replace them\n"
            ">>>>>>> REPLACE\nThe SEARCH text must match the file exactly, including indentation, and must appear "
            "exactly once. Leave SEARCH empty to create a new file. Only edit a file whose current content you have "
            "read.",
            ObjectSchema({{"path", "string", "File path relative to the repository root.", {}, true},
                          {"blocks", "string", "One or more SEARCH/REPLACE blocks, in order.", {}, true}})};
  }

  Result<gate::Action> Plan(const std::string& root, std::string_view raw, const term::Palette& pal) override {
    auto p = Prepare(root, raw);
    if (!p) return Fail(p.error());
    const std::string before = p->before.value_or("");
    auto [add, del] = edits::CountChanges(before, p->after);
    gate::Action a;
    a.Kind = "write";
    // The person approves the file that will change: when a link leads the
    // named path elsewhere in the repository, the gate names both.
    const std::string named = p->lands.empty() ? p->shown : fmt::format("{} \u2192 {}", p->shown, p->lands);
    a.Path = fmt::format("{} (+{} \u2212{})", named, add, del);
    a.Preview = edits::RenderDiff(edits::DiffRows(before, p->after, 2), pal);
    return a;
  }

  Result<std::string> Call(const Context&, const std::string& root, std::string_view raw) override {
    auto p = Prepare(root, raw);
    if (!p) return Fail(p.error());
    if (auto mk = base::MkdirAll(base::Dir(p->abs), 0755); !mk) {
      return Fail(Wrapf(mk.error(), "cannot create the directory for {}", p->shown));
    }
    mode_t mode = 0644;
    if (auto st = base::Stat(p->abs); st && st->is_regular) mode = st->mode;
    // A new file next to the old one, renamed over it: a crash or a full
    // disk never leaves half a file, and the mode stays.
    if (auto w = base::WriteFileAtomic(p->abs, p->after, mode); !w) {
      return Fail(Wrapf(w.error(), "cannot write {}", p->shown));
    }
    auto [add, del] = edits::CountChanges(p->before.value_or(""), p->after);
    return fmt::format("wrote {} (+{} \u2212{})\n", p->shown, add, del);
  }

 private:
  static Result<Prepared> Prepare(const std::string& root, std::string_view raw) {
    auto got = Args::Texts(raw, {"path", "blocks"});
    if (!got) return Fail(got.error());
    const auto& [path, blocks_text] = *got;
    auto abs = jail::Inside(root, path);
    if (!abs) return Fail(abs.error());
    Prepared p;
    p.abs = *abs;
    p.shown = ShowPath(path);
    if (auto top = base::EvalSymlinks(root)) {
      auto rel = base::Rel(base::Clean(*top), p.abs);
      if (rel && *rel != base::Clean(p.shown)) p.lands = *rel;
    }
    const auto blocks = edits::ParseBlocks(p.shown, blocks_text);
    if (blocks.empty()) {
      return Fail(Error(
          "no SEARCH/REPLACE blocks in this change \u2014 each one is <<<<<<< SEARCH \u2026 ======= \u2026 >>>>>>> REPLACE"));
    }
    // A file that does not exist yet starts empty; anything else that
    // cannot be read as a file (a FIFO, a device, a folder) is refused
    // rather than replaced.
    if (auto cur = jail::ReadInside(root, p.abs, kMaxEditFile)) {
      p.before = std::move(*cur);
    } else if (!Is(cur.error(), ErrNotExist)) {
      return Fail(Wrapf(cur.error(), "cannot edit {}", p.shown));
    }
    auto applied = edits::ApplyFileEdit(p.before, p.shown, blocks);
    if (applied.outcome != edits::kApplied) return Failf("{}: {}", applied.outcome, applied.message);
    p.after = std::move(applied.text);
    return p;
  }
};

}  // namespace

std::shared_ptr<Tool> NewEditFile() { return std::make_shared<EditFile>(); }

}  // namespace qvl::tools
