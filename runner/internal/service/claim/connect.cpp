#include "runner/internal/service/claim/connect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "chassis/chassis.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/flag/flag.hpp"
#include "platform/proc/proc.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/qvllogin/login.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/service/claim/claim.hpp"
#include "runner/internal/service/relay/relay.hpp"

namespace qvl::claim {

namespace {

// The longest answer read at the machine; a longer line is no "yes".
constexpr size_t kMaxAnswerLine = 4096;

std::string envOr(const char* name, std::string_view fallback = "") {
  std::string v = proc::Getenv(name);
  return v.empty() ? std::string(fallback) : v;
}

// One line from `fd`, without its line break; none when the input ends (or
// fails) before a line break. A line longer than kMaxAnswerLine answers
// as an empty one, read no further: a device that never sends a line
// break (/dev/zero) would otherwise hold the question for ever, and what
// is cut from the end of a long line must not leave a "y" standing.
std::optional<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    if (line.size() == kMaxAnswerLine) return std::string();
    line.push_back(c);
  }
}

// Text of the desk or the phone shown in a terminal, through the one
// visible filter: no escape sequence of theirs reaches the person's screen.
std::string visible(std::string_view s) { return term::Visible(s); }

}  // namespace

bool canAnswer(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  struct stat null_st {};
  if (::stat("/dev/null", &null_st) != 0) return true;
  return !(st.st_dev == null_st.st_dev && st.st_ino == null_st.st_ino);
}

int machineInput(bool& opened) {
  opened = false;
  if (canAnswer(STDIN_FILENO)) return STDIN_FILENO;
  const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return -1;
  opened = true;
  return tty;
}

void nobodyHere(std::ostream& out, const std::string& account) {
  out << fmt::format("\n  {} wants to connect this machine, but nobody can answer here.\n", account)
      << "  Run this in a terminal, or pass --yes if this machine is meant to accept unattended.\n";
  out.flush();
}

bool confirmAtMachine(std::ostream& out, int fd, const std::string& account) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    nobodyHere(out, account);
    return false;
  }
  out << fmt::format("\n  {} wants to connect this machine.\n", account) << "  Is that you? [y/N] ";
  out.flush();
  auto line = readLine(fd);
  if (!line) {
    nobodyHere(out, account);
    return false;
  }
  const std::string answer = base::ToLower(base::TrimSpace(*line));
  return answer == "y" || answer == "yes";
}

int RunConnect(const Context& ctx, const chassis::Service& svc, const std::vector<std::string>& args,
               const NodeFunc& run_node, ConnectOptions opts) {
  std::ostream& out = opts.out != nullptr ? *opts.out : std::cout;
  auto fatal = [&](const Error& err) {
    svc.Fatal(err);
    return 1;
  };
  flag::FlagSet fs("qvl-node connect");
  std::string* control =
      fs.String("control", envOr("QUORVEL_CONTROL_URL", qvlauth::kDefaultControlURL), "Quorvel control-plane URL");
  std::string* name_flag = fs.String("name", envOr("QUORVEL_NODE_NAME"), "device name shown in Quorvel");
  std::string* listen =
      fs.String("listen", envOr("QUORVEL_NODE_LISTEN", "127.0.0.1:7681"), "loopback runner address");
  bool* yes = fs.Bool("yes", false, "connect without asking at this machine (for unattended installs)");
  bool* no_color = fs.Bool("no-color", false, "draw the QR without colour, for terminals that show escape codes");
  if (auto r = fs.Parse(args); !r) return fatal(r.error());

  std::string name = base::TrimSpace(*name_flag);
  if (name.empty()) name = base::TrimSpace(base::HostName());

  // The desk is reached as the relay reaches the hub: TLS, verified, and
  // plain HTTP only on this machine's loopback.
  const Client desk{.BaseURL = *control, .HTTP = nullptr};
  if (auto ws = relay::relayURL(*control); !ws) return fatal(Wrapf(ws.error(), "asking {} for a code", *control));
  auto offer = desk.Start(ctx, name, std::string(base::BuildOS()), std::string(base::BuildArch()));
  if (!offer) return fatal(Wrapf(offer.error(), "asking {} for a code", *control));

  out << "\n  Connect this machine to Quorvel\n\n";
  out << qvllogin::RenderQR(offer->qr, !*no_color);
  out << fmt::format("\n  Scan it with your phone camera, or open this on any phone:\n  {}\n", visible(offer->claimUrl));
  out << fmt::format("\n  Your phone will show four characters. They must match these:\n\n      {}\n",
                     visible(offer->verify));
  out << "\n  Waiting for your phone. The code expires in ten minutes.\n";
  out.flush();

  const base::Duration tick = opts.tick;
  auto account = desk.WaitForPhone(ctx, offer->code, [tick](const Context& c) { return !c.WaitFor(tick); });
  if (!account) return fatal(account.error());
  const std::string who = visible(*account);

  if (!*yes) {
    bool opened = false;
    int fd = opts.input_fd;
    if (fd == -2) fd = machineInput(opened);
    const bool confirmed = confirmAtMachine(out, fd, who);
    if (opened) ::close(fd);
    if (!confirmed) {
      if (auto r = desk.Decline(ctx, offer->code); !r) {
        svc.Logf("connect: telling the desk about the refusal: {}", r.error().Message());
      }
      out << "\n  Not connected. Nothing was shared.\n\n";
      out.flush();
      return 0;
    }
  }

  auto granted = desk.Accept(ctx, offer->code);
  if (!granted) return fatal(granted.error());
  out << fmt::format("\n  Connected to {}. It now waits for your approval in Quorvel before it runs anything.\n\n",
                     visible(granted->account));
  out.flush();

  std::vector<std::string> node_args = {"--pair", granted->pairCode, "--listen", *listen};
  if (!granted->control.empty()) {
    node_args.push_back("--control");
    node_args.push_back(granted->control);
  }
  if (!name.empty()) {
    node_args.push_back("--name");
    node_args.push_back(name);
  }
  return run_node(node_args);
}

}  // namespace qvl::claim
