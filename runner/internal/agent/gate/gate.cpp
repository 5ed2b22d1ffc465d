#include "runner/internal/agent/gate/gate.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "runner/internal/agent/screen/parts.hpp"
#include "platform/term/words.hpp"

namespace qvl::gate {

namespace {

// The longest answer line kept; a longer one is read on but not stored.
constexpr size_t kMaxAnswer = 4096;

}  // namespace

std::string Action::Tool() const {
  if (!By.empty()) return By;
  return Kind == "run" ? "run_command" : "edit_file";
}

bool IsYes(std::string_view answer) {
  const std::string a = base::ToLower(base::TrimSpace(answer));
  return a == "y" || a == "yes";
}

LineRead FdLines::ReadLine() {
  while (true) {
    const size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      LineRead r{buf_.substr(0, nl), std::nullopt};
      buf_.erase(0, nl + 1);
      return r;
    }
    char tmp[4096];
    const ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LineRead r{std::move(buf_), n == 0 ? Error(ErrEOF) : ErrnoError("read", errno)};
      buf_.clear();
      return r;
    }
    if (buf_.size() < kMaxAnswer) buf_.append(tmp, static_cast<size_t>(n));
  }
}

TermGate::TermGate(std::unique_ptr<LineSource> in, term::Writer* out)
    : in_(std::move(in)), out_(out), pal_(out != nullptr ? term::Colors(*out) : term::Palette{}) {
  own_marker_ = marks::NewMarker(out);
  marker_ = own_marker_.get();
}

TermGate::TermGate(std::unique_ptr<LineSource> in, term::Writer* out, term::Palette pal, const marks::Marker* marker)
    : in_(std::move(in)), out_(out), pal_(std::move(pal)), marker_(marker) {}

void TermGate::Put(std::string_view s) {
  if (out_ != nullptr) (void)out_->Write(s);
}

Result<bool> TermGate::ReadYes() {
  LineRead r = in_->ReadLine();
  if (!r.err || !r.text.empty()) {
    const std::string a = base::ToLower(base::TrimSpace(r.text));
    if (out_ != nullptr && !term::IsTerminal(*out_)) Put((a.empty() ? "no" : term::Visible(a)) + "\n");
    return a == "y" || a == "yes";
  }
  if (Is(*r.err, ErrEOF)) {
    Put("no\n");
    return false;
  }
  return Fail(*r.err);
}

Result<bool> TermGate::Confirm(const Action& a) {
  const std::string title = a.Kind == "run" ? a.Command : a.Path;
  const int64_t id = marks::Ask(marker_, a.Kind, term::Visible(title));
  if (a.Kind == "run") {
    Put(fmt::format("\n{}run{} {}\n", pal_.Tool, pal_.Reset, term::Visible(a.Command)));
    if (!a.Preview.empty()) Put(pal_.Dim + term::Visible(a.Preview) + pal_.Reset + "\n");
  } else {
    Put(fmt::format("\n{}write{} {}\n", pal_.Tool, pal_.Reset, term::Visible(a.Path)));
    if (!a.Preview.empty()) Put(a.Preview);
  }
  Put(screen::GateFace(pal_) + pal_.Prompt + "apply? type y and press Enter (anything else is no): " + pal_.Reset);
  auto yes = ReadYes();
  if (marker_ != nullptr) marks::Send(marker_, "answered", base::Json{{"id", id}, {"yes", yes && *yes}});
  return yes;
}

Result<bool> TermGate::Ask(std::string_view question) {
  const std::string q = term::Visible(question);
  const int64_t id = marks::Ask(marker_, "question", q);
  Put(screen::GateFace(pal_) + pal_.Prompt + q + " y and Enter, anything else is no: " + pal_.Reset);
  auto yes = ReadYes();
  if (marker_ != nullptr) marks::Send(marker_, "answered", base::Json{{"id", id}, {"yes", yes && *yes}});
  return yes;
}

Result<bool> AllowGate::Confirm(const Action& a) {
  const bool ok = classes_.count(a.Kind) > 0;
  std::string desc = a.Tool();
  if (!a.Path.empty()) desc += " " + a.Path;
  if (!a.Command.empty()) desc += " " + term::Squeeze(a.Command, 110);
  const std::string word = ok ? "allowed" : "refused";
  seen_.push_back(word + " " + desc);
  if (log_ != nullptr) {
    (void)log_->Write(word + " " + term::Visible(desc) + "\n");
    if (!ok) {
      const bool run = a.Kind == "run";
      (void)log_->Write(fmt::format("  (nothing was {}: `qvl -p` does this only with --allow {})\n",
                                    run ? "run" : "written", run ? "run" : "edit"));
    }
  }
  return ok;
}

}  // namespace qvl::gate
