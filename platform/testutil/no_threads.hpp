// Code run where the system starts no thread and no process for it, for
// tests of what code does when std::jthread, fork or vfork fail with
// EAGAIN: `fn` runs in a child process that has become an unprivileged
// user with no processes left to it (RLIMIT_NPROC 0; the limit binds only
// a user other than root), and what it returns comes back through a pipe.
//
//   auto got = testutil::RunWithoutThreads([] { return Answer(); });
//   ASSERT_TRUE(got.ran) << got.why;     // false: the child ended otherwise
//   EXPECT_EQ(got.out, "answered");
//
// The child ends with _exit, so nothing of the test program's own runs
// after `fn` (no leak check, which would need a thread of its own); one
// that has not ended after `limit` is killed.
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace qvl::testutil {

struct WithoutThreads {
  // Whether `fn` ran to its end in a child that could start no thread.
  bool ran = false;
  // What `fn` returned.
  std::string out;
  // Why it did not run (the child's end, or what could not be set up).
  std::string why;
};

inline WithoutThreads RunWithoutThreads(const std::function<std::string()>& fn,
                                        std::chrono::seconds limit = std::chrono::seconds(60)) {
  WithoutThreads res;
  int p[2];
  if (::pipe(p) != 0) {
    res.why = std::string("pipe: ") + std::strerror(errno);
    return res;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    res.why = std::string("fork: ") + std::strerror(errno);
    ::close(p[0]);
    ::close(p[1]);
    return res;
  }
  if (pid == 0) {
    ::close(p[0]);
    constexpr uid_t kNobody = 65534;
    const rlimit none{0, 0};
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) {
      ::_exit(90);
    }
    try {
      std::jthread probe([] {});
      ::_exit(91);  // a thread started after all
    } catch (const std::system_error&) {
    }
    std::string out;
    int code = 0;
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = e.what();
      code = 92;
    } catch (...) {
      code = 92;
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(p[1], out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(93);
      done += static_cast<size_t>(n);
    }
    ::_exit(code);
  }
  ::close(p[1]);
  // A child that hangs (waiting for a thread that never started) is ended
  // after `limit`, and says so.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool hung = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{p[0], POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      hung = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (hung) {
    res.why = "it did not end within " + std::to_string(limit.count()) + " s";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    res.ran = true;
  } else if (WIFEXITED(status)) {
    static constexpr const char* kWhy[] = {"could not become an unprivileged user without processes",
                                           "a thread could still be started", "an exception escaped",
                                           "the answer could not be written back"};
    const int code = WEXITSTATUS(status);
    res.why = code >= 90 && code <= 93 ? kWhy[code - 90] : "exit status " + std::to_string(code);
    if (code == 92 && !res.out.empty()) res.why += ": " + res.out;
  } else if (WIFSIGNALED(status)) {
    res.why = std::string("ended by signal ") + ::strsignal(WTERMSIG(status));
  }
  return res;
}

}  // namespace qvl::testutil
