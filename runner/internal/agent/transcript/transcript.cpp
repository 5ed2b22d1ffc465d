#include "runner/internal/agent/transcript/transcript.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/term/words.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::transcript {

Result<std::string> TranscriptHome() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  if (home->empty()) return Fail(Error(ErrNotExist));
  return base::Join(*home, ".quorvel", "qvlcode");
}

std::string Slug(std::string_view text) {
  const std::string low = base::ToLower(text);
  std::string out;
  for (size_t i = 0; i < low.size() && out.size() < 40;) {
    auto [r, n] = base::DecodeRune(std::string_view(low).substr(i));
    i += n;
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      out.push_back(static_cast<char>(r));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  while (!out.empty() && out.front() == '-') out.erase(0, 1);
  return out.empty() ? "turn" : out;
}

Result<std::unique_ptr<Transcript>> Transcript::Open(const std::string& folder, base::Time start,
                                                     std::string_view prompt) {
  if (auto mk = base::MkdirAll(folder, 0700); !mk) return Fail(mk.error());
  const std::string stem = base::FormatLocal(start, "20060102-150405") + "-" + Slug(prompt);
  for (int i = 0; i <= 51; ++i) {
    const std::string name = (i == 0 ? stem : stem + "-" + std::to_string(i)) + ".jsonl";
    const std::string path = base::Join(folder, name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<Transcript>(new Transcript(path, fd));
    if (errno != EEXIST || i == 51) return Fail(ErrnoError("open", path, errno));
  }
  return Fail(Error("unreachable"));
}

Result<std::unique_ptr<Transcript>> Transcript::Reopen(const std::string& path) {
  // Read access too: the session that wrote it may have been killed in the
  // middle of a record, and the next one must not be glued to that.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return std::unique_ptr<Transcript>(new Transcript(path, fd));
}

Transcript::~Transcript() { (void)Close(); }

void Transcript::Write(std::string_view kind, std::string_view name, std::string_view text, std::string_view args) {
  base::Json rec = base::Json::object();
  auto& o = rec.as_object();
  o.emplace_back("at", base::Json(base::FormatRFC3339(base::Time::Now().UTC())));
  o.emplace_back("kind", base::Json(kind));
  if (!name.empty()) o.emplace_back("name", base::Json(name));
  if (!text.empty()) o.emplace_back("text", base::Json(text));
  if (!base::TrimSpace(args).empty()) {
    auto v = base::Unmarshal(args);
    // Arguments a model garbled are still kept, as text, so the record of
    // the call is not lost.
    o.emplace_back("args", v ? std::move(*v) : base::Json(args));
  }
  auto line = base::MarshalChecked(rec);
  if (!line) return;
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // A record that cannot be written is dropped: the session goes on. After
  // a torn last record (its writer was killed) this one begins on a new
  // line, so only the torn one is lost.
  (void)base::AppendLineAt(fd_, path_, *line);
}

Result<> Transcript::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoError("close", path_, errno));
  return Ok();
}

std::string Transcript::ID() const {
  if (path_.empty()) return "";
  return std::string(base::TrimSuffix(base::Base(path_), ".jsonl"));
}

journal::Event HeaderEvent(base::Time start, std::string_view prompt, std::string_view root, std::string_view path) {
  journal::Event ev;
  std::string id = path.empty() ? "" : std::string(base::TrimSuffix(base::Base(path), ".jsonl"));
  if (id.empty() || id == ".") id = "qvl-code-" + base::Format(start.UTC(), "20060102T150405");
  ev.ID = id;
  ev.At = base::FormatRFC3339(start);
  ev.Source = "qvl-code";
  ev.Kind = "session";
  ev.ProjectPath = std::string(root);
  ev.Branch = term::BranchOf(std::string(root));
  // The title leaves the machine with the journal's mirror: masked whole,
  // before the cut could leave a head too short for the mask to know it.
  ev.Title = term::Squeeze(secretmask::Mask(prompt).text, 120);
  if (ev.Title.empty()) ev.Title = "qvl-code";
  if (!path.empty()) ev.Ref = journal::Ref{std::string(path), 0, ""};
  return ev;
}

}  // namespace qvl::transcript
