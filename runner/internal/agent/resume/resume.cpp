/*
 * Finds earlier conversations by the first line of each .jsonl file in a folder and hands the
 * chosen one to the session. `Reopen` gets its candidates from `Sessions`, directly or through
 * `Latest`, and `Sessions` keeps the files whose header names the given root. Nothing is cached,
 * so each call reads the folder again. The chosen path alone reaches `Adopt`.
 */
#include "runner/internal/agent/resume/resume.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/term/words.hpp"

namespace qvl::resume {

namespace {

// Tested before each read, so a line may pass it by at most 4095 bytes. A longer line comes back
// cut, without an error.
constexpr size_t kMaxHeaderLine = 1 << 20;

Result<std::string> FirstLine(const std::string& path) {
  // A conversation log swapped for a pipe must not hang the listing.
  auto opened = base::OpenRead(path);
  if (!opened) return Fail(opened.error());
  const int fd = opened->get();
  std::string line;
  char buf[4096];
  while (line.size() < kMaxHeaderLine) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    const size_t nl = chunk.find('\n');
    // With no newline in the chunk `nl` is npos and the whole chunk is taken; otherwise the
    // newline and what follows are dropped.
    line.append(chunk.substr(0, nl));
    if (nl != std::string_view::npos) break;
  }
  return line;
}

}  // namespace

Result<HeaderInfo> ReadHeader(const std::string& path) {
  auto line = FirstLine(path);
  if (!line) return Fail(line.error());
  const std::string base = base::Base(path);
  if (line->empty()) return Failf("{} is empty", base);
  auto rec = base::Unmarshal(*line);
  if (!rec) return Fail(rec.error());
  if (!rec->is_object() || (*rec)["kind"].as_string() != "header") return Failf("{} has no header", base);
  const base::Json& args = (*rec)["args"];
  if (!args.is_object()) return Failf("{} has no header", base);
  HeaderInfo h;
  h.Root = args["root"].as_string();
  h.Branch = args["branch"].as_string();
  h.Model = args["model"].as_string();
  h.Title = (*rec)["text"].as_string();
  return h;
}

// Links are resolved only when the texts differ. A path that cannot be resolved stands for itself:
// if /w links to /data/w the two match, but once both are gone they do not.
bool SameRoot(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto ra = base::EvalSymlinks(a);
  auto rb = base::EvalSymlinks(b);
  return (ra ? *ra : a) == (rb ? *rb : b);
}

Result<std::vector<SessionInfo>> Sessions(const std::string& folder, const std::string& root) {
  auto entries = base::ReadDir(folder);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!e.is_dir && base::HasSuffix(e.name, ".jsonl")) names.push_back(e.name);
  }
  // Sorting through reverse iterators gives descending order. Names start with a time such as
  // 20060102-150405, whose text order is its time order, so the newest comes first, as `Latest`
  // and the picker's number 1 need.
  std::sort(names.rbegin(), names.rend());
  std::vector<SessionInfo> out;
  for (const auto& n : names) {
    const std::string path = base::Join(folder, n);
    auto h = ReadHeader(path);
    if (!h || !SameRoot(h->Root, root)) continue;
    // The stamp is 8 + 1 + 6 = 15 characters; a shorter name is taken whole.
    out.push_back(SessionInfo{path, h->Title, n.substr(0, 15), h->Branch});
  }
  return out;
}

Result<SessionInfo> Latest(const std::string& folder, const std::string& root) {
  auto list = Sessions(folder, root);
  if (!list) return Fail(list.error());
  if (list->empty()) return Failf("no earlier conversation in {}", root);
  return list->front();
}

int Reopen(session::Session& s, bool cont, bool resume_given, const std::string& resume_value, gate::LineSource& in,
           term::Writer& out, term::Writer& err) {
  const term::Palette& p = s.Pal;
  if (s.LogDir.empty()) {
    (void)err.Write(p.Err + "there is nowhere on this machine where conversations are kept" + p.Reset + "\n");
    return 1;
  }
  std::string path, title;
  if (cont) {
    auto latest = Latest(s.LogDir, s.Root);
    if (!latest) {
      (void)err.Write(p.Err + term::Visible(latest.error().Message()) + p.Reset + "\n");
      return 1;
    }
    path = latest->Path;
    title = latest->Title;
  } else {
    auto list = Sessions(s.LogDir, s.Root);
    if (!list || list->empty()) {
      (void)err.Write(p.Err + "no earlier conversation in " + term::Visible(s.Root) + p.Reset + "\n");
      return 1;
    }
    const int count = static_cast<int>(list->size());
    int pick = 0;
    // A blank value counts as none and leads to the picker.
    if (resume_given && !base::TrimSpace(resume_value).empty()) {
      auto n = base::Atoi(base::TrimSpace(resume_value));
      if (!n || *n < 1 || *n > count) {
        (void)err.Write(fmt::format("{}--resume takes a number from 1 to {}{}\n", p.Err, count, p.Reset));
        return 2;
      }
      pick = *n;
    } else {
      for (int i = 0; i < count; ++i) {
        const auto& e = (*list)[static_cast<size_t>(i)];
        (void)out.Write(fmt::format("{}{:2d}{}  {}  {}  {}\n", p.Prompt, i + 1, p.Reset, e.At,
                                    base::PadRight(e.Branch.empty() ? "?" : term::Visible(e.Branch), 12),
                                    term::Visible(term::Squeeze(e.Title, 60))));
      }
      (void)out.Write(p.Dim + "which one? (number, or Enter to start fresh) " + p.Reset);
      gate::LineRead line = in.ReadLine();
      const std::string answer = base::TrimSpace(line.text);
      if (answer.empty()) return 0;
      auto n = base::Atoi(answer);
      // A wrong number here starts a fresh conversation with code 0, while the same number in
      // `--resume=<n>` ends with 2.
      if (!n || *n < 1 || *n > count) {
        (void)out.Write(p.Dim + "that is not one of them; starting fresh" + p.Reset + "\n");
        return 0;
      }
      pick = *n;
    }
    // Both ways of choosing have checked the range 1 to count, so 1 gives index 0, the newest.
    path = (*list)[static_cast<size_t>(pick - 1)].Path;
    title = (*list)[static_cast<size_t>(pick - 1)].Title;
  }
  // Has to come before the closing line, whose message count is taken from the conversation just
  // adopted.
  if (auto a = s.Adopt(path); !a) {
    (void)err.Write(p.Err + a.error().Message() + p.Reset + "\n");
    return 1;
  }
  (void)out.Write(fmt::format("{}carrying on {} \u00b7 {} earlier messages \u00b7 {}{}\n", p.Dim,
                              term::Visible(base::Quote(title)), s.Conversation().size(), base::Base(path), p.Reset));
  return 0;
}

}  // namespace qvl::resume
