#include <algorithm>
#include <istream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "platform/flag/flag.hpp"
#include "runner/cmd/qvl/entry.hpp"
#include "runner/cmd/qvl/engine.hpp"

namespace qvl::embedded {
// The built-in surface's help page, laid out at build time (help_page.cpp).
extern const std::string_view qvl_help_page;
}  // namespace qvl::embedded

namespace qvl::entry {
namespace {

bool IsVersionWord(std::string_view w) { return w == "-V" || w == "version" || w == "-version" || w == "--version"; }

// The help page of the built-in surface, as surface::Help writes it: one
// write, then a flush; write errors are ignored.
void WriteHelpPage(std::ostream& out) {
  out.write(embedded::qvl_help_page.data(), static_cast<std::streamsize>(embedded::qvl_help_page.size()));
  out.flush();
}

// Standard error as a command writes to it: what it prints goes on through
// `term::Visible`, so an escape sequence in a runner's refusal, in git's
// words, in a file or branch name or in another machine's reply is shown as
// text instead of acting on the terminal. The bytes go on at once, write by
// write; only the start of a character split between two writes waits for
// the rest of it. Like the standard error it stands in for, it may be
// written from several threads at once.
class VisibleBuf : public std::streambuf {
 public:
  explicit VisibleBuf(std::streambuf* to) : to_(to) {}
  VisibleBuf(const VisibleBuf&) = delete;
  VisibleBuf& operator=(const VisibleBuf&) = delete;

  // Writes out what still waits, a split character included.
  void Finish() {
    const std::lock_guard lock(mu_);
    pass(held_.size());
    (void)to_->pubsync();
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::lock_guard lock(mu_);
    held_.append(s, static_cast<size_t>(n));
    return pass(held_.size() - splitTail(held_)) ? n : 0;
  }

  int sync() override {
    const std::lock_guard lock(mu_);
    return to_->pubsync();
  }

 private:
  // The length of an unfinished UTF-8 sequence at the end of `text`.
  static size_t splitTail(std::string_view text) {
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      const auto b = static_cast<unsigned char>(text[text.size() - back]);
      if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      return need > back ? back : 0;
    }
    return 0;
  }

  // Sends the first `n` held bytes on, made visible.
  bool pass(size_t n) {
    if (n == 0) return true;
    const std::string shown = term::Visible(std::string_view(held_).substr(0, n));
    held_.erase(0, n);
    return to_->sputn(shown.data(), static_cast<std::streamsize>(shown.size())) ==
           static_cast<std::streamsize>(shown.size());
  }

  std::mutex mu_;
  std::streambuf* to_;
  std::string held_;
};

// Puts a `VisibleBuf` under `err` for as long as it lives, and gives the
// stream its own buffer back after.
class VisibleErr {
 public:
  explicit VisibleErr(std::ostream& err) : err_(err), buf_(err.rdbuf()) { old_ = err_.rdbuf(&buf_); }
  ~VisibleErr() {
    err_.flush();
    buf_.Finish();
    const std::ios_base::iostate state = err_.rdstate();
    err_.rdbuf(old_);
    err_.setstate(state);
  }
  VisibleErr(const VisibleErr&) = delete;
  VisibleErr& operator=(const VisibleErr&) = delete;

 private:
  std::ostream& err_;
  VisibleBuf buf_;
  std::streambuf* old_ = nullptr;
};
}  // namespace

handler lookup(std::span<const Entry> table, std::string_view word) {
  for (const Entry& e : table) {
    if (e.word == word) return e.fn;
  }
  return nullptr;
}

bool engineKnows(std::string_view word) {
  if (IsVersionWord(word)) return true;
  const auto words = engineWords();
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::vector<std::string> knownWords(const surface::Registry& reg) {
  std::vector<std::string> names;
  for (const surface::Verb& v : reg.Verbs) names.push_back(v.Name);
  std::vector<std::string> engine(engineWords().begin(), engineWords().end());
  std::sort(engine.begin(), engine.end());
  names.insert(names.end(), engine.begin(), engine.end());
  names.emplace_back("version");
  names.emplace_back("help");
  return names;
}

int run(const std::vector<std::string>& words, std::istream& in, std::ostream& out, std::ostream& err,
        bool interactive) {
  return run(words, in, out, err, interactive, commandTable(), &runEngine);
}

int run(const std::vector<std::string>& words, std::istream& in, std::ostream& out, std::ostream& err,
        bool interactive, std::span<const Entry> table, engineRun engine) {
  const handler code = lookup(table, "code");
  if (words.empty()) {
    if (interactive) return code({}, in, out, err);
    WriteHelpPage(err);
    err << "the engine itself (flows, policy tables, block graphs): qvl help\n";
    return 1;
  }
  const std::string& first = words[0];
  // The engine's answers name documents and their contents.
  const auto shownEngine = [&] {
    const VisibleErr shown(err);
    return engine("qvl", words, in, out, err);
  };
  if (const handler h = lookup(table, first)) {
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    // The conversation paints its own colours on standard error and shows
    // outside text safely itself; a session on another machine writes to a
    // raw terminal, whose lines need their carriage returns.
    if (first == "code" || first == "on") return h(rest, in, out, err);
    const VisibleErr shown(err);
    return h(rest, in, out, err);
  }
  if (flag::IsHelpWord(first)) {
    WriteHelpPage(out);
    return shownEngine();
  }
  if (engineKnows(first)) return shownEngine();
  if (!first.empty() && first[0] == '-') {
    if (surface::Default().ConvoFlag(first)) return code(words, in, out, err);
    return shownEngine();
  }
  if (words.size() < 4) {
    const std::string name = surface::NearestName(first, knownWords(surface::Default()));
    if (!name.empty()) {
      err << fmt::format("qvl: {} is not a verb. Did you mean {}?\n", base::Quote(first), base::Quote(name));
      err << fmt::format("if it was a question, ask it in full: qvl {}\n", base::Quote(base::Join(words, " ")));
      return 2;
    }
  }
  return code({"-p", base::Join(words, " ")}, in, out, err);
}

}  // namespace qvl::entry
