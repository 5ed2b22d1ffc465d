#include "runner/internal/core/handover/replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#if defined(__APPLE__)
#include <crt_externs.h>
#endif

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/base/process_end.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/core/handover/exe.hpp"

namespace qvl::handover {

namespace {

// This process's own argument list.
std::vector<std::string> OwnArgs() {
  std::vector<std::string> out;
#if defined(__linux__)
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
#elif defined(__APPLE__)
  int argc = *_NSGetArgc();
  char** argv = *_NSGetArgv();
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

}  // namespace

Error ReplaceInPlace(std::string_view exe_path, const std::string& state_path, const ListenerRef& listener,
                     const HandoverFunc& sessions) {
  auto exe = RunnerExe(exe_path);
  if (!exe) return exe.error();

  Handoff h;
  if (sessions) {
    auto got = sessions();
    if (!got) return Wrap(got.error(), "hand over sessions");
    h = std::move(*got);
  }
  h.Version = kVersion;
  for (const auto& d : h.Dropped) {
    base::Logf("upgrade: session {} ({}) did not survive the handover — {}", d.SID, d.Cmd, d.Reason);
  }

  int sock = -1;
  if (listener.fd >= 0) {
    sock = ::fcntl(listener.fd, F_DUPFD_CLOEXEC, 3);
    if (sock < 0) return Wrap(ErrnoError("dup", errno), "hand over the socket");
    if (auto r = ClearCloexec(sock); !r) {
      ::close(sock);
      return r.error();
    }
    h.ListenFd = sock;
    h.Addr = listener.addr;
  }
  auto close_sock = [&] {
    if (sock >= 0) ::close(sock);
  };

  if (auto r = h.Save(state_path); !r) {
    close_sock();
    return Wrap(r.error(), "save handover state");
  }
  // Only what the record names goes on to the new image: a descriptor a
  // library opened without close-on-exec would stay open in it for good.
  std::vector<int> keep;
  if (sock >= 0) keep.push_back(sock);
  for (const auto& s : h.Sessions) {
    if (s.Fd >= 0) keep.push_back(s.Fd);
  }
  if (auto r = proc::KeepOnlyAcrossExec(keep); !r) {
    ::unlink(state_path.c_str());
    close_sock();
    return Wrap(r.error(), "hand over only what the record names");
  }

  std::vector<std::string> args = OwnArgs();
  if (args.empty()) args.push_back(*exe);
  // The new image is this runner again: it keeps the whole environment,
  // its own token and device credential included, which no other child
  // of the runner gets.
  std::vector<std::string> env = proc::SetEnv(proc::WholeEnvironment(), kStateEnv, state_path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // exec runs no exit handlers: what this image must clean up on the way
  // out (private scratch folders) is done now.
  base::RunProcessEnd();
  ::execve(exe->c_str(), argv.data(), envp.data());
  int err = errno;
  ::unlink(state_path.c_str());
  close_sock();
  return Errorf("exec {}: {}", *exe, std::strerror(err));
}

Result<net::Listener> InheritedOrNewListener(const Handoff& h, const std::string& addr) {
  if (h.ListenFd > 0) {
    auto ln = net::ListenerFromFD(h.ListenFd);
    if (ln) return std::move(*ln);
    ::close(h.ListenFd);  // not a listening socket: do not keep it
  }
  return net::Listen(addr);
}

Result<TakenOver> TakeOver(const std::string& addr, const LineLogger& log) {
  TakenOver out;
  auto h = TakeHandoff([](std::string_view k) { return proc::LookupEnv(k); });
  if (h) {
    out.handoff = std::move(*h);
  } else if (!Is(h.error(), ErrNoHandoff) && log) {
    log(fmt::format("handover: ignoring unusable state — {}", h.error().Message()));
  }
  if (out.handoff.ListenFd > 0) {
    if (auto inherited = net::ListenerFromFD(out.handoff.ListenFd)) {
      out.listener = std::move(*inherited);
      out.inherited = true;
    } else {
      ::close(out.handoff.ListenFd);
    }
  }
  if (!out.inherited) {
    auto ln = net::Listen(addr);
    if (!ln) return Fail(ln.error());
    out.listener = std::move(*ln);
  }
  if (!out.handoff.Sessions.empty() && log) {
    log(fmt::format("handover: took over {} live shell(s) and the socket from the previous build",
                    out.handoff.Sessions.size()));
  }
  return out;
}

}  // namespace qvl::handover
