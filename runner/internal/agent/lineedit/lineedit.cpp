/*
 * Edits one line of input key by key and redraws it on the terminal, with completion, history and
 * bracketed paste. A buffering reader turns bytes into whole characters; the main loop acts on
 * each one or hands over to a paste, search or escape routine that takes more from the same
 * reader. Drawing rests on the terminal's saved cursor position: a redraw goes back there, clears
 * what follows and writes the line again, so a list printed in between has to save a new position
 * below itself. Raw mode is set separately, around the reading.
 */
#include "runner/internal/agent/lineedit/lineedit.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/term/keptmode.hpp"

namespace qvl::lineedit {

namespace {

constexpr size_t kReadBuffer = 4096;
// How long a partly arrived escape sequence may take to arrive whole. A
// terminal sends a key's sequence in one piece, so this only matters on a
// slow link; it keeps a lone ESC key from waiting for more keystrokes.
constexpr int kLookaheadMillis = 30;
constexpr size_t kMaxCandidates = 200;

// The length a UTF-8 sequence should have, judged by its first byte: 0xE2 gives 3. A stray
// continuation byte such as 0x80, or 0xF8 and above, gives 1, so no further bytes are waited for.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool Skipped(const std::string& name) {
  static const char* const kSkip[] = {".git", "dist", ".next", ".turbo", "target", "vendor", "node_modules"};
  for (const char* s : kSkip) {
    if (name == s) return true;
  }
  return !name.empty() && name[0] == '.';
}

}  // namespace

// Splits `partial` at its last slash: "src/ma" lists the folder "src/" for names beginning with
// "ma". The folder part is put back in front of each name, so a candidate extends exactly what was
// typed. An unreadable folder gives no candidates.
std::vector<std::string> RepoFiles::Paths(std::string_view partial) const {
  if (root_.empty()) return {};
  const size_t slash = partial.rfind('/');
  const std::string dir = slash == std::string_view::npos ? "" : std::string(partial.substr(0, slash + 1));
  const std::string_view name = slash == std::string_view::npos ? partial : partial.substr(slash + 1);
  auto entries = base::ReadDir(dir.empty() ? root_ : base::Join(root_, dir));
  if (!entries) return {};
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (Skipped(e.name) || !base::HasPrefix(e.name, name)) continue;
    bool is_dir = e.is_dir;
    // A link is judged by its target; when that cannot be read, the link is listed as a file.
    if (e.is_symlink) {
      auto st = base::Stat(base::Join(root_, dir, e.name));
      is_dir = st && st->is_dir;
    }
    out.push_back(dir + e.name + (is_dir ? "/" : ""));
  }
  // Cut to the first candidates and the last one: a sorted list's common
  // prefix is that of its first and last member, so Tab completes the kept
  // ones exactly as far as it would complete them all.
  if (out.size() > kMaxCandidates + 1) {
    // The added slash can change the order: "a" sorts before "a.b", but "a/" sorts after it.
    std::sort(out.begin(), out.end());
    out[kMaxCandidates] = std::move(out.back());
    out.resize(kMaxCandidates + 1);
  }
  return out;
}

// Makes sure that at least `n` unread bytes are buffered, blocking until they are. Bytes already
// read are thrown away first, which moves the buffer, so a view into it does not survive this
// call. On failure, what did arrive stays buffered.
Result<> Reader::Fill(size_t n) {
  while (buf_.size() - pos_ < n) {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char tmp[kReadBuffer];
    const ssize_t got = ::read(fd_, tmp, sizeof tmp);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (got == 0) return Fail(Error(ErrEOF));
    buf_.append(tmp, static_cast<size_t>(got));
  }
  return Ok();
}

Result<char32_t> Reader::ReadRune() {
  if (auto f = Fill(1); !f) return Fail(f.error());
  const size_t want = SequenceLength(static_cast<unsigned char>(buf_[pos_]));
  if (want > 1) (void)Fill(want);  // a cut sequence decodes as U+FFFD
  auto [r, n] = base::DecodeRune(std::string_view(buf_).substr(pos_));
  // Moves on by at least one byte, so undecodable input cannot hold the reader in place.
  pos_ += n == 0 ? 1 : n;
  return r;
}

// Takes `want` if it comes next, and otherwise takes nothing, leaving the bytes to be read as
// ordinary characters. A byte that differs ends it at once; only a matching prefix is waited on.
bool Reader::Consume(std::string_view want) {
  while (true) {
    const std::string_view have = std::string_view(buf_).substr(pos_);
    const size_t k = std::min(have.size(), want.size());
    if (have.substr(0, k) != want.substr(0, k)) return false;
    if (k == want.size()) {
      pos_ += k;
      return true;
    }
    // A prefix arrived: wait briefly for the rest without blocking on a
    // person's next keystroke.
    struct pollfd p {
      fd_, POLLIN, 0
    };
    if (::poll(&p, 1, kLookaheadMillis) <= 0) return false;
    // Filling may move the buffer under `have`, which is why each round takes the view anew.
    if (!Fill(have.size() + 1)) return false;
  }
}

// `out` and `hist` are kept as plain pointers and have to outlive the editor; a null `hist` is
// replaced by the editor's own history.
Editor::Editor(int in, term::Writer* out, std::vector<surface::Slash> slash, std::unique_ptr<Completer> files,
               history::History* hist, std::vector<std::string> prefixes)
    : in_(in),
      out_(out),
      slash_(std::move(slash)),
      files_(std::move(files)),
      hist_(hist != nullptr ? hist : &own_hist_),
      prefixes_(std::move(prefixes)) {
  std::sort(prefixes_.begin(), prefixes_.end());
}

void Editor::Put(std::string_view s) {
  if (out_ != nullptr) (void)out_->Write(s);
}

std::string Editor::Rewound() {
  std::string s;
  if (!saved_) {
    // The literal is split because a hexadecimal escape takes every hex digit that follows: the 7
    // would become part of it.
    s += "\x1b" "7";
    saved_ = true;
  }
  return s + "\x1b" "8\x1b[J";
}

void Editor::Redraw() {
  std::string s = Rewound();
  s += term::Visible(base::EncodeRunes(line_));
  // One step left for each character after the cursor: with five characters and the cursor at 3,
  // two steps.
  for (size_t i = pos_; i < line_.size(); ++i) s += "\x1b[D";
  Put(s);
}

// `pos_` counts characters of the decoded line, not bytes.
void Editor::Insert(std::u32string_view s) {
  line_.insert(pos_, s);
  pos_ += s.size();
}

void Editor::SetLine(std::string_view s) {
  line_ = base::DecodeRunes(s);
  pos_ = line_.size();
}

Result<std::string> Editor::Read() {
  line_.clear();
  pending_.clear();
  browsing_ = false;
  pos_ = 0;
  // The next redraw then saves the current cursor position as the start of this line, not that of
  // the line before.
  saved_ = false;
  hist_->Rewind();
  while (true) {
    auto r = in_.ReadRune();
    if (!r) {
      // Input that ends without a newline still gives its text as a last line, which is not added
      // to the history.
      if (line_.empty()) return Fail(r.error());
      return base::EncodeRunes(line_);
    }
    const char32_t c = *r;
    switch (c) {
      case 0x01:
        pos_ = 0;
        Redraw();
        break;
      case 0x03:
        // Raw mode delivers Ctrl-C as this byte instead of raising a signal.
        return Fail(Error(ErrInterrupted));
      case 0x04:
        // Ctrl-D ends the input only on an empty line and is ignored otherwise.
        if (line_.empty()) return Fail(Error(ErrEOF));
        break;
      case 0x05:
        pos_ = line_.size();
        Redraw();
        break;
      case 0x08:
      case 0x7F:
        if (pos_ > 0) {
          line_.erase(pos_ - 1, 1);
          --pos_;
          Redraw();
        }
        break;
      case '\t':
        Complete();
        break;
      case '\n':
      case '\r': {
        Put("\n");
        std::string text = base::EncodeRunes(line_);
        // The history trims and filters its own copy; the caller gets the text as typed.
        hist_->Add(text);
        return text;
      }
      case 0x12:
        Search();
        break;
      case 0x15:
        line_.clear();
        pos_ = 0;
        Redraw();
        break;
      case 0x1B:
        Escape();
        break;
      default:
        if (c == '/') {
          Insert(U"/");
          // Only a slash that is the whole line opens the command list; in a path or later in the
          // text it is an ordinary character.
          if (line_.size() == 1) {
            Menu();
          } else {
            Redraw();
          }
        } else if (base::IsPrint(c) || c == ' ') {
          const char32_t one[1] = {c};
          Insert(std::u32string_view(one, 1));
          Redraw();
        }
        break;
    }
  }
}

void Editor::Escape() {
  auto r = in_.ReadRune();
  if (!r || *r != '[') return;
  // Tried before a single character is read, which would take the "2" of the marker. For an arrow
  // key the first byte differs, so nothing is taken or waited for.
  if (in_.Consume("200~")) {
    Paste();
    return;
  }
  auto k = in_.ReadRune();
  if (!k) return;
  switch (*k) {
    case 'A': {
      // Only the first Up keeps the unfinished line; later ones would overwrite it with a history
      // entry.
      if (!browsing_) {
        pending_ = base::EncodeRunes(line_);
        browsing_ = true;
      }
      const std::string prev = hist_->Prev();
      if (!prev.empty()) {
        SetLine(prev);
        Redraw();
      }
      break;
    }
    case 'B': {
      // Without an Up before it, Down would replace the typed line with the empty `pending_`.
      if (!browsing_) break;
      const std::string next = hist_->Next();
      if (!next.empty()) {
        SetLine(next);
      } else {
        // Past the newest entry, the line that was being typed comes back.
        SetLine(pending_);
        pending_.clear();
        browsing_ = false;
      }
      Redraw();
      break;
    }
    case 'C':
      if (pos_ < line_.size()) ++pos_;
      Redraw();
      break;
    case 'D':
      if (pos_ > 0) --pos_;
      Redraw();
      break;
    default:
      break;
  }
}

// Gathers everything up to the end marker as text, so a newline in the paste goes into the line
// instead of submitting it. If the input ends first, what came so far is kept.
void Editor::Paste() {
  std::u32string got;
  bool after_cr = false;
  while (true) {
    auto r = in_.ReadRune();
    if (!r) break;
    const char32_t c = *r;
    if (c == 0x1B) {
      // An ESC that does not begin the end marker is dropped, and the characters after it are kept
      // as text.
      if (in_.Consume("[201~")) break;
      after_cr = false;
      continue;
    }
    if (c == '\r') {
      got.push_back('\n');
      after_cr = true;
      continue;
    }
    // The CR already gave a newline, so "a", CR, LF, "b" holds one and not two.
    if (c == '\n' && after_cr) {
      after_cr = false;
      continue;
    }
    after_cr = false;
    got.push_back(c);
  }
  Insert(got);
  Redraw();
}

// Looks only at the text before the cursor and picks one of three: a command name, the argument of
// a command that takes a model, or a path after "@". Text beginning with a slash never reaches the
// path case.
void Editor::Complete() {
  const std::string prefix = base::EncodeRunes(std::u32string_view(line_).substr(0, pos_));
  if (base::HasPrefix(prefix, "/") && prefix.find(' ') == std::string::npos) {
    std::vector<std::string> cands;
    for (const auto& s : slash_) {
      if (base::HasPrefix(s.Name, prefix)) cands.push_back(s.Name);
    }
    Offer(prefix, std::move(cands));
    return;
  }
  const size_t space = prefix.find(' ');
  if (space != std::string::npos && base::HasPrefix(prefix, "/")) {
    const std::string cmd = prefix.substr(0, space);
    const std::string rest = prefix.substr(space + 1);
    for (const auto& s : slash_) {
      if (s.Name == cmd && s.Arg == "model") {
        std::vector<std::string> cands;
        for (const auto& p : prefixes_) {
          if (base::HasPrefix(p, rest)) cands.push_back(p);
        }
        Offer(rest, std::move(cands));
        return;
      }
    }
    return;
  }
  const size_t at = prefix.rfind('@');
  if (at == std::string::npos || !files_) return;
  const std::string part = prefix.substr(at + 1);
  // A blank after the last "@" means the path is finished: "@src/ma" is completed, "@src/main.cpp
  // and" is not.
  if (part.find_first_of(" \t") != std::string::npos) return;
  Offer(part, files_->Paths(part));
}

// `typed` has to be the text right before the cursor, since only the remainder of a candidate is
// inserted there. With "/model" and "/more", typing "/m" and Tab inserts "o"; the next Tab can add
// nothing and lists both.
void Editor::Offer(std::string_view typed, std::vector<std::string> cands) {
  if (cands.empty()) return;
  std::sort(cands.begin(), cands.end());
  if (cands.size() == 1) {
    if (!base::HasPrefix(cands[0], typed)) return;
    Insert(base::DecodeRunes(cands[0].substr(typed.size()) + " "));
    Redraw();
    return;
  }
  size_t n = 0;
  while (true) {
    bool same = true;
    for (const auto& c : cands) {
      // The first candidate is checked against its own length before the others, so indexing it
      // for them stays in range.
      if (n >= c.size() || c[n] != cands[0][n]) {
        same = false;
        break;
      }
    }
    if (!same) break;
    ++n;
  }
  // The common prefix ends on a whole character, as the candidates do.
  const std::string common(base::TruncateBytes(cands[0].substr(0, n), n));
  if (common.size() > typed.size() && base::HasPrefix(common, typed)) {
    Insert(base::DecodeRunes(common.substr(typed.size())));
    Redraw();
    return;
  }
  std::vector<std::string> shown;
  for (const auto& c : cands) shown.push_back(term::Visible(c));
  // Saving the position below the list makes the redraw start there, where it leaves the list on
  // screen.
  Put("\n  " + base::Join(shown, "  ") + "\n\x1b" "7");
  saved_ = true;
  Redraw();
}

void Editor::Menu() {
  std::string s = "\n";
  for (const auto& c : slash_) s += "  " + base::PadRight(c.Name, 10) + " " + c.Summary + "\n";
  s += "\x1b" "7";
  Put(s);
  saved_ = true;
  Redraw();
}

// Shows only the query while it is typed; the history is searched once, on Enter or ESC. The line
// being edited stays as it was until a match replaces it, and Ctrl-C leaves it alone.
void Editor::Search() {
  std::u32string query;
  while (true) {
    Put(Rewound() + "(search) " + term::Visible(base::EncodeRunes(query)));
    auto r = in_.ReadRune();
    if (!r) return;
    const char32_t c = *r;
    if (c == 0x03) {
      Redraw();
      return;
    }
    if (c == 0x08 || c == 0x7F) {
      if (!query.empty()) query.pop_back();
      continue;
    }
    if (c == '\n' || c == '\r' || c == 0x1B) {
      // Starts from the history cursor, so a second search for the same text on this line finds an
      // older entry.
      const std::string m = hist_->Search(base::EncodeRunes(query));
      if (!m.empty()) SetLine(m);
      Redraw();
      return;
    }
    if (base::IsPrint(c) || c == ' ') query.push_back(c);
  }
}

// Runs `action` with the terminal in raw mode and then puts the saved mode back. When `fd` is no
// terminal, or its mode cannot be read or set, `action` runs all the same, so piped input works.
Result<std::string> WithRawMode(int fd, const std::function<Result<std::string>()>& action) {
  struct termios saved {};
  if (!term::IsTerminalFd(fd) || ::tcgetattr(fd, &saved) != 0) return action();
  struct termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return action();
  // Anyone's LF still starts a new line at column 0.
  struct termios cooked_out {};
  if (::tcgetattr(fd, &cooked_out) == 0) {
    cooked_out.c_oflag |= OPOST | ONLCR;
    (void)::tcsetattr(fd, TCSANOW, &cooked_out);
  }
  term::KeepModeForSignals(fd, saved);
  Result<std::string> r = action();
  (void)::tcsetattr(fd, TCSANOW, &saved);
  // Comes after the saved mode is set again: dropped earlier, a signal between the two steps would
  // find nothing kept while the terminal is still raw.
  term::ForgetModeForSignals(fd);
  return r;
}

}  // namespace qvl::lineedit
