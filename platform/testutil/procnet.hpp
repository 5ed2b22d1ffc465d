// What a process tree of this machine holds open, read from /proc, for
// tests that check a program leaves no port open and no process behind.
//
//   auto tree = qvl::testutil::ProcessTree(runner_pid);            // the pid and all below it
//   EXPECT_TRUE(qvl::testutil::ListeningPorts(tree).empty());
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qvl::testutil {

// Whether `port` is this process's to hand out, among the test programs
// that run at once on this machine: a file for each port names the process
// that took it, and a port taken by a process still alive is left to it. Two
// test programs that pick in the same moment could otherwise both find a
// port free and both be handed it; the program under the one that binds
// second would end at once. A port this process took before is not handed
// out again either. Where no such file can be kept, every port is taken.
inline bool ClaimPort(int port) {
  static const std::string dir = [] {
    const std::string d = "/tmp/qvl-test-ports";
    (void)::mkdir(d.c_str(), 0700);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  bool mine = false;
  if (::flock(fd, LOCK_EX) == 0) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    const long owner = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    const bool gone = owner <= 0 || (::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH);
    if (owner != ::getpid() && gone) {
      const std::string me = std::to_string(::getpid());
      mine = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, me.data(), me.size(), 0) == static_cast<ssize_t>(me.size());
    }
    (void)::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return mine;
}

// Binds the socket `fd` to 127.0.0.1:`port` (0: a port the kernel picks)
// and gives the port it holds; -1 when it could not be bound there.
inline int BindLoopback(int fd, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  return ntohs(a.sin_port);
}

// A port on 127.0.0.1 that nothing listens on right now, for a program
// under test to listen on. It is picked below the range the kernel hands
// out for port 0 and for the local end of a connection, so between the
// pick and the program's bind it is never taken by another test's server
// on port 0 or by a connection, and a probe of it never reaches such a
// server. 0 when no port could be bound.
inline int FreePort() {
  const auto bindable = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int got = BindLoopback(fd, port);
    ::close(fd);
    return got;
  };
  int low = 32768;  // the kernel's default start of that range
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  constexpr int kFirst = 10000;
  if (low > kFirst + 1000) {
    static std::atomic<uint64_t> seq{static_cast<uint64_t>(::getpid()) * 7919u +
                                     static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    for (int i = 0; i < 100; ++i) {
      const int port = kFirst + static_cast<int>(seq.fetch_add(104729) % static_cast<uint64_t>(low - kFirst));
      if (bindable(port) == port && ClaimPort(port)) return port;
    }
  }
  const int any = bindable(0);
  return any > 0 ? any : 0;
}

// A loopback port that refuses every connection for as long as the object
// lives: a socket is bound to it and never listens. The port a closed
// listener leaves is no such port: among the test programs that run at
// once, the kernel can hand it at once to another one's server on port 0,
// or take it as the local end of a connection.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0) port_ = std::max(BindLoopback(fd_, 0), 0);
  }
  ~RefusedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  // The port; 0 when no socket could be bound.
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A socket listening on 127.0.0.1 at a port the kernel picks, for a test
// server that speaks for itself on it; `*port` gets the port. -1 when no
// such socket could be had.
inline int ListenLoopback(int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int got = BindLoopback(fd, 0);
  if (got < 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  *port = got;
  return fd;
}

// The parent of every process now running.
inline std::map<int, int> ParentsNow() {
  std::map<int, int> parent;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return parent;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and brackets.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  ::closedir(d);
  return parent;
}

// `root` and every process below it.
inline std::vector<int> ProcessTree(int root) {
  const auto parent = ParentsNow();
  std::vector<int> out;
  for (const auto& [pid, ppid] : parent) {
    for (int p = pid; p > 1;) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
      auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
    }
  }
  return out;
}

// The command line of a process, its arguments joined by blanks.
inline std::string CommandLine(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : all) {
    if (c == '\0') c = ' ';
  }
  while (!all.empty() && all.back() == ' ') all.pop_back();
  return all;
}

// The TCP ports (IPv4 and IPv6) on which any of `pids` listens.
inline std::set<int> ListeningPorts(const std::vector<int>& pids) {
  std::set<std::string> inodes;
  for (int pid : pids) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      char target[256];
      const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string t(target, static_cast<size_t>(n));
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st != "0A" || !inodes.contains(inode)) continue;  // 0A: listening
      ports.insert(static_cast<int>(std::strtol(local.substr(local.rfind(':') + 1).c_str(), nullptr, 16)));
    }
  }
  return ports;
}

}  // namespace qvl::testutil
