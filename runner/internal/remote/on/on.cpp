#include "runner/internal/remote/on/on.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <ostream>

#include "platform/base/help.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/net/websocket.hpp"
#include "platform/safego/safego.hpp"
#include "platform/term/keptmode.hpp"
#include "platform/term/term.hpp"

namespace qvl::on {
namespace {

// The largest message taken from the far side.
constexpr size_t kReadLimit = size_t{4} << 20;
// The most of standard input sent in one message.
constexpr size_t kKeyChunk = 4096;

const std::map<std::string, std::string, std::less<>>& programs() {
  static const std::map<std::string, std::string, std::less<>> p = {
      {"shell", "shell"},   {"claude", "claude"}, {"codex", "codex"},      {"gemini", "gemini"},
      {"google", "gemini"}, {"grok", "grok"},     {"opencode", "opencode"},
  };
  return p;
}

ParseFailure usageError(std::string message) { return ParseFailure{.error = Error(std::move(message)), .code = 2}; }

std::string systemOf(const remote::Device& d) {
  if (d.OS.empty()) return "–";
  if (d.Arch.empty()) return d.OS;
  return d.OS + "/" + d.Arch;
}

// Standard input's terminal in raw mode for as long as it lives; put back
// exactly as it was found.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {}
  ~RawTerminal() { Restore(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  Result<> Enter() {
    if (::tcgetattr(fd_, &saved_) != 0) return Fail(Error(std::string(std::strerror(errno))));
    termios raw = saved_;
    ::cfmakeraw(&raw);
    if (::tcsetattr(fd_, TCSANOW, &raw) != 0) return Fail(Error(std::string(std::strerror(errno))));
    term::KeepModeForSignals(fd_, saved_);
    entered_ = true;
    return {};
  }
  void Restore() {
    if (entered_) {
      (void)::tcsetattr(fd_, TCSANOW, &saved_);
      term::ForgetModeForSignals(fd_);
    }
    entered_ = false;
  }

 private:
  int fd_;
  termios saved_{};
  bool entered_ = false;
};

std::string sizeMessage(const Deps& d) {
  int cols = 80, rows = 24;
  winsize ws{};
  if (d.interact && ::ioctl(d.size_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    cols = ws.ws_col;
    rows = ws.ws_row;
  }
  return fmt::format(R"({{"cols":{},"rows":{}}})", cols, rows);
}

int once(const Context& ctx, const remote::Client& cp, std::string_view folder, std::string_view command,
         std::ostream& out, std::ostream& err, const remote::Device& machine) {
  if (folder.empty()) {
    err << fmt::format(
        "on: --run needs a folder on {} (that is where the command runs); open one there or name it with --in\n",
        term::Visible(machine.Name));
    return 1;
  }
  // Machine and folder names come from the control plane and the other
  // machine: their control bytes are shown, never acted on by the terminal.
  err << fmt::format("on: running on {} in {}; the answer comes when it finishes\n", term::Visible(machine.Name),
                     term::Visible(folder));
  auto answer = cp.Exec(ctx, machine.ID, folder, command);
  if (!answer) return remote::SayError(err, "on", answer.error());
  // What the command printed there reaches this terminal as text.
  out << term::Visible(*answer);
  if (!answer->empty() && answer->back() != '\n') out << "\n";
  out.flush();
  return 0;
}

int session(const Context& ctx, const remote::Client& cp, const Deps& d, const remote::Device& machine,
            std::string_view folder, std::string_view program, std::ostream& out, std::ostream& err) {
  net::Header header;
  header.Set("Authorization", "Bearer " + cp.BearerToken());
  net::DialRefusal refusal;
  auto dialed = net::DialWebSocket(ctx, cp.TermURL(machine.ID, folder, program), header, &refusal);
  if (!dialed) {
    err << fmt::format("on: {} did not open a session: {}\n", term::Visible(machine.Name),
                       term::Visible(remote::Refusal(Is(dialed.error(), net::ErrRefused) ? &refusal : nullptr,
                                                     dialed.error())));
    return 1;
  }
  std::shared_ptr<net::WebSocket> ws(std::move(*dialed));
  ws->SetReadLimit(kReadLimit);
  err << fmt::format("on: {} on {}{} (exit the program to come back)\n", term::Visible(program),
                     term::Visible(machine.Name), folder.empty() ? "" : ":" + term::Visible(folder));
  err.flush();
  RawTerminal raw(d.raw_fd);
  if (d.interact) {
    if (auto r = raw.Enter(); !r) {
      err << fmt::format("on: this terminal cannot go raw: {}\n", r.error().Message());
      ws->Drop();
      return 1;
    }
  }
  auto [child, cancel] = WithCancel(ctx);
  std::mutex out_mu;
  {
    safego::Group tasks;
    // Keyboard to socket: polls so that it sees the session end between
    // reads instead of holding the process on a blocked read.
    tasks.Go(child, "on/keys", [&, cancel = cancel](const Context& c) -> Result<> {
      char buf[kKeyChunk];
      while (!c.Done()) {
        pollfd p{.fd = d.in_fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        const ssize_t n = ready < 0 ? -1 : ::read(d.in_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!ws->Write(std::string_view(buf, static_cast<size_t>(n)), true)) break;
      }
      cancel();
      return {};
    });
    // Socket to screen: binary messages as they come; text is ignored.
    tasks.Go(child, "on/screen", [&, cancel = cancel](const Context&) -> Result<> {
      while (true) {
        auto msg = ws->Read();
        if (!msg) break;
        if (!msg->binary) continue;
        std::lock_guard lock(out_mu);
        out.write(msg->data.data(), static_cast<std::streamsize>(msg->data.size()));
        out.flush();
        if (!out) break;
      }
      cancel();
      return {};
    });
    // The window size, sent when it changes.
    tasks.Go(child, "on/size", [&](const Context& c) -> Result<> {
      std::string last;
      while (!c.Done()) {
        std::string now = sizeMessage(d);
        if (now != last) {
          if (!ws->Write(now, false)) return {};
          last = std::move(now);
        }
        if (c.WaitFor(std::chrono::seconds(1))) break;
      }
      return {};
    });
    while (!child.Done()) (void)child.WaitFor(std::chrono::milliseconds(200));
    if (d.interact) err << fmt::format("\r\non: session on {} ended\n", term::Visible(machine.Name));
    cancel();
    raw.Restore();
    ws->Drop();
    (void)tasks.Wait();
  }
  return 0;
}

}  // namespace

std::expected<Options, ParseFailure> Parse(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> free;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (flag::IsHelpWord(a)) {
      o.help = true;
    } else if (a == "--in" || a == "-in") {
      if (i + 1 >= args.size()) return std::unexpected(usageError("--in needs a folder"));
      o.folder = args[++i];
    } else if (base::HasPrefix(a, "--in=")) {
      o.folder = a.substr(5);
    } else if (a == "--run" || a == "-run") {
      if (i + 1 >= args.size()) return std::unexpected(usageError("--run needs a command"));
      o.command = args[++i];
    } else if (base::HasPrefix(a, "--run=")) {
      o.command = a.substr(6);
    } else if (a == "--default" || a == "-default") {
      o.remember = true;
    } else if (base::HasPrefix(a, "-")) {
      return std::unexpected(usageError(fmt::format("unknown flag {}", base::Quote(a))));
    } else {
      free.push_back(a);
    }
  }
  if (o.help) return o;
  if (!free.empty()) o.machine = free[0];
  if (free.size() > 1) {
    const auto it = programs().find(base::ToLower(free[1]));
    if (it == programs().end()) {
      return std::unexpected(usageError(fmt::format(
          "{} is not a program this door can start; it knows shell, claude, codex, gemini, grok and opencode, and an "
          "arbitrary command goes to --run \"…\"",
          base::Quote(free[1]))));
    }
    o.program = it->second;
  }
  if (free.size() > 2) return std::unexpected(usageError(fmt::format("unexpected argument {}", base::Quote(free[2]))));
  if (!o.command.empty() && !o.program.empty()) {
    return std::unexpected(usageError("--run starts a command, a program name starts a session: pick one"));
  }
  if (o.remember && (!o.command.empty() || !o.program.empty())) {
    return std::unexpected(usageError("--default only remembers a machine; it starts nothing"));
  }
  if (o.remember && o.machine.empty()) {
    return std::unexpected(usageError("--default needs a machine (or the word `none` to forget the choice)"));
  }
  if ((!o.command.empty() || !o.program.empty()) && o.machine.empty()) {
    return std::unexpected(usageError("name the machine first: qvl on <machine> …"));
  }
  return o;
}

std::string Usage() {
  const base::HelpTable t{.column = 38};
  return "qvl on — a session on another machine of yours\n\n" +
         base::HelpRows(
             {
                 {"qvl on", "machines you can work on right now"},
                 {"qvl on <machine>", "a shell there (its only folder, or --in <folder>)"},
                 {"qvl on <machine> claude",
                  "that program's session there (shell, claude, codex, gemini, grok, opencode)"},
                 {"qvl on <machine> --run \"<command>\"",
                  "one command there; the answer comes WHOLE when it finishes, not as a stream, because the relay "
                  "is one frame per request; long work belongs in a session"},
                 {"qvl on <machine> --default",
                  "remember that machine as where work goes by default; every surface of the owner follows, because "
                  "the choice lives in the owner's hub, not in this terminal"},
                 {"qvl on none --default", "forget the choice"},
             },
             t) +
         "\n" + base::HelpRows({{"--in <folder>", "which folder on that machine, id or part of it"}}, t) + "\n" +
         base::HelpParagraph(
             "The machine is named by id or by part of its name, case ignored; two matches are refused with the "
             "list rather than picked. Nothing is opened on that machine's network: it dials out itself.");
}

int ListMachines(const std::vector<remote::Device>& machines, std::string_view preferred, std::ostream& out) {
  if (machines.empty()) {
    out << "No machines yet. Pair one by running `qvl onboard --node <code>` on it.\n";
    return 0;
  }
  std::string rows = "MACHINE\tSYSTEM\tREACHABLE\tZONE\tDEFAULT\n";
  for (const remote::Device& d : machines) {
    rows += fmt::format("{}\t{}\t{}\t{}\t{}\n", d.Name, systemOf(d), remote::Reachable(d),
                        d.Privacy.empty() ? "personal" : d.Privacy, !preferred.empty() && d.ID == preferred ? "*" : "");
  }
  out << remote::Columns(rows);
  out << "\n`qvl on <machine>` opens a shell there; `qvl on <machine> --default` sends work there by default.\n";
  return 0;
}

int RunParsed(const Context& ctx, const Options& o, std::ostream& out, std::ostream& err, const Deps& d) {
  const remote::Client cp(d.base, d.token);
  auto machines = cp.Devices(ctx);
  if (!machines) return remote::SayError(err, "on", machines.error());
  if (o.machine.empty()) return ListMachines(*machines, cp.Preferred(ctx), out);
  if (o.remember && base::EqualFold(o.machine, "none")) {
    if (auto r = cp.SetPreferred(ctx, ""); !r) return remote::SayError(err, "on", r.error());
    out << "Default compute forgotten: work goes wherever you are.\n";
    return 0;
  }
  auto machine = remote::Pick(*machines, o.machine);
  if (!machine) return remote::SayError(err, "on", machine.error());
  const std::string why = remote::Unreachable(*machine);
  if (o.remember) {
    if (auto r = cp.SetPreferred(ctx, machine->ID); !r) return remote::SayError(err, "on", r.error());
    out << fmt::format("Work goes to {} by default now, on every surface of yours.\n", term::Visible(machine->Name));
    if (!why.empty()) out << fmt::format("It {} right now.\n", why);
    return 0;
  }
  if (!why.empty()) {
    err << fmt::format("on: {} {}\n", term::Visible(machine->Name), why);
    return 1;
  }
  remote::Chosen folder = remote::ChooseFolder(ctx, cp, o.folder, out, err, *machine);
  if (folder.error) {
    err << fmt::format("on: {}\n", term::Visible(folder.error->Message()));
    return folder.code;
  }
  out.flush();
  if (!o.command.empty()) return once(ctx, cp, folder.folder, o.command, out, err, *machine);
  return session(ctx, cp, d, *machine, folder.folder, o.program.empty() ? "shell" : o.program, out, err);
}

int Run(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out, std::ostream& err) {
  auto o = Parse(args);
  if (!o) {
    (void)remote::SayUsage(err, "on", o.error().error, Usage());
    return o.error().code;
  }
  if (o->help) return remote::SayHelp(out, Usage());
  if (!remote::PerimeterAllows(!o->machine.empty(), o->remember, err)) return 1;
  auto token = remote::Token();
  if (!token) return remote::SayError(err, "on", token.error());
  const bool interact = ::isatty(STDIN_FILENO) == 1;
  const Deps d{.base = remote::ControlBase(),
               .token = std::move(*token),
               .in_fd = STDIN_FILENO,
               .raw_fd = interact ? STDIN_FILENO : -1,
               .size_fd = STDOUT_FILENO,
               .interact = interact};
  return RunParsed(SignalContext(), *o, out, err, d);
}

}  // namespace qvl::on
