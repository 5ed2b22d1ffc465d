#include "runner/internal/mcp/mcplocal/notes.hpp"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/base/writeall.hpp"

namespace qvl::mcplocal {

namespace {

constinit const base::LazyRegex kTaskKeyPattern(R"(^[A-Z][A-Z0-9]*-\d+$)");
constinit const base::LazyRegex kNoteNamePattern(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,79}$)");

// Adds `data` at the end of `path` in one append-mode write, creating the
// file with mode 0600 when missing. Only a regular file is written, and
// the open never waits: a FIFO in the note's place would hold it until
// someone read the pipe.
Result<> appendTo(const std::string& path, std::string_view data) {
  return base::WriteRegular(path, data, O_WRONLY | O_APPEND | O_CREAT, 0600, /*sync=*/false);
}

Answer notesList(const base::Json& args) {
  const std::string task = str(args, "task");
  if (!task.empty()) {
    auto where = notePath(task, "");
    if (!where) return Failed("refused: " + where.error().Message());
    const std::string key = base::Base(where->first);
    std::vector<std::string> names = notesOf(where->first);
    if (names.empty()) return Answer{"no notes for " + key + " yet. Write one with notes_write."};
    return Answer{key + ": " + base::Join(names, ", ") + "\nRead one with notes_read."};
  }
  auto home = NotesHome();
  if (!home) return Failed(home.error().Message());
  std::vector<std::string> lines;
  auto entries = base::ReadDir(*home);
  if (entries) {
    std::vector<base::DirEntry> sorted = *entries;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& e : sorted) {
      if (!e.is_dir || !kTaskKeyPattern->Match(e.name)) continue;
      std::vector<std::string> names = notesOf(base::Join(*home, e.name));
      if (!names.empty()) lines.push_back(e.name + ": " + base::Join(names, ", "));
    }
  }
  if (lines.empty()) return Answer{"no task notes yet. Write one with notes_write."};
  return Answer{base::Join(lines, "\n")};
}

Answer notesRead(const base::Json& args) {
  const std::string name = str(args, "name");
  auto where = notePath(str(args, "task"), name);
  if (!where) return Failed("refused: " + where.error().Message());
  auto data = base::ReadFile(where->second);
  if (!data) {
    if (qvl::Is(data.error(), ErrNotExist)) {
      return Failed("no note " + base::Quote(name) + " for this task. notes_list names the ones there are.");
    }
    return Failed(data.error().Message());
  }
  return Answer{std::move(*data)};
}

Answer notesWrite(const base::Json& args) {
  auto where = notePath(str(args, "task"), str(args, "name"));
  if (!where) return Failed("refused: " + where.error().Message());
  const auto& [folder, file] = *where;
  std::string content = rawStr(args, "content");
  const bool append = boolArg(args, "append");
  const bool overwrite = boolArg(args, "overwrite");
  const std::string file_name = base::Base(file);
  const bool existed = base::Lstat(file).has_value();
  if (existed && !append && !overwrite) {
    return Failed("refused: note " + file_name +
                  " already exists. Pass append:true to add to it or overwrite:true to replace it.");
  }
  if (auto r = base::MkdirAll(folder, 0700); !r) return Failed(r.error().Message());
  std::string verb;
  if (append) {
    if (existed && !content.empty() && content.front() != '\n') content.insert(content.begin(), '\n');
    if (auto r = appendTo(file, content); !r) return Failed(r.error().Message());
    verb = existed ? "appended to" : "wrote";
  } else if (!existed && !overwrite) {
    // Another agent may have written the note since the look above: a new
    // note is made only where none is, so that one is never replaced by a
    // write that was not asked to replace anything.
    if (auto r = base::WriteFileExclusive(file, content, 0600); !r) {
      if (qvl::Is(r.error(), ErrExist)) {
        return Failed("refused: note " + file_name +
                      " already exists. Pass append:true to add to it or overwrite:true to replace it.");
      }
      return Failed(r.error().Message());
    }
    verb = "wrote";
  } else {
    // A replaced note goes through a temporary file and a rename, so a
    // failed write never leaves half of the old note behind.
    if (auto r = base::WriteFileAtomic(file, content, 0600); !r) return Failed(r.error().Message());
    verb = existed ? "replaced" : "wrote";
  }
  return Answer{verb + " note " + base::Base(folder) + "/" + file_name + " (" +
                humanSize(static_cast<int64_t>(content.size())) + "), outside git."};
}

}  // namespace

Result<std::string> NotesHome() {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return Fail(Error("no home folder for notes on this machine"));
  return base::Join(homedir::ProductHome(*home), "notes");
}

Result<std::pair<std::string, std::string>> notePath(std::string_view task, std::string_view name) {
  auto home = NotesHome();
  if (!home) return Fail(home.error());
  const std::string key = base::ToUpper(base::TrimSpace(task));
  if (!kTaskKeyPattern->Match(key)) {
    return Fail(Error("task key " + base::Quote(key) + " is not like ABC-780 or QVL-1119"));
  }
  std::string folder = base::Join(*home, key);
  std::string n = base::TrimSpace(name);
  if (n.empty()) return std::pair{std::move(folder), std::string()};
  if (base::HasSuffix(n, ".md")) n.resize(n.size() - 3);
  if (!kNoteNamePattern->Match(n) || base::Contains(n, "..")) {
    return Fail(Error("note name " + base::Quote(n) + ": letters, digits, dot, dash and underscore only"));
  }
  std::string file = base::Join(folder, n + ".md");
  return std::pair{std::move(folder), std::move(file)};
}

std::vector<std::string> notesOf(const std::string& folder) {
  std::vector<std::string> names;
  auto entries = base::ReadDir(folder);
  if (!entries) return names;
  for (const auto& e : *entries) {
    if (e.is_dir || !base::HasSuffix(e.name, ".md")) continue;
    names.push_back(e.name.substr(0, e.name.size() - 3));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string humanSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes <= 1048575) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::vector<Tool> NotesTools() {
  std::vector<Tool> tools;
  tools.push_back(MakeTool(
      "notes_list",
      "List the owner's personal notes for tasks: with a task key, the notes of that task; without one, every task "
      "that has notes. Notes live in Quorvel outside every repo and never reach git. Ask this when you start on a "
      "task (the key is in the branch, e.g. ABC-780).",
      ObjectSchema({{"task", StringProp("task key like ABC-780 or QVL-1119")}}), readOnlyHints(),
      [](const Context&, const base::Json& args) { return notesList(args); }));
  tools.push_back(MakeTool("notes_read", "Read one personal note of a task (see notes_list for the names).",
                           ObjectSchema({{"task", StringProp("task key like ABC-780")},
                                         {"name", StringProp("note name, e.g. plan or design")}},
                                        {"task", "name"}),
                           readOnlyHints(), [](const Context&, const base::Json& args) { return notesRead(args); }));
  {
    Tool t;
    t.Name = "notes_write";
    t.Description =
        "Write a personal note for a task: a plan, a design, findings, anything intermediate. It lives in Quorvel "
        "outside every repo, so it never reaches git and any working copy sees it. An existing note is refused unless "
        "you pass append:true (adds to the end) or overwrite:true.";
    t.InputSchema = ObjectSchema({{"task", StringProp("task key like ABC-780")},
                                  {"name", StringProp("note name, e.g. plan or design")},
                                  {"content", TypeProp("string")},
                                  {"append", BoolProp("add to the end of an existing note")},
                                  {"overwrite", BoolProp("replace an existing note")}},
                                 {"task", "name", "content"});
    t.Annotations = destructiveHints();
    t.Handle = [](const Context&, const base::Json& args) { return notesWrite(args); };
    tools.push_back(std::move(t));
  }
  return tools;
}

}  // namespace qvl::mcplocal
