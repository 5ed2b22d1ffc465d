// What package tests and the end-to-end tests share to stay off the real
// machine: a private temporary folder, environment variables changed for a
// scope and put back afterwards, a temporary HOME made of the two, and the
// numbered output lines that tests of output across a hand-over count,
// a wait for what another thread or process brings about, and what a
// command run in a test wrote.
//
//   qvl::testutil::TempDir home("profile-test-");
//   qvl::testutil::ScopedEnv env;
//   env.Set("HOME", home.path());
//   env.Unset("QUORVEL_LLM_KEY");
//   // ... both come back as they were when `env` goes out of scope.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::testutil {

// A private temporary folder, removed with everything in it when the object
// goes. Its path has its links resolved, so it compares equal to the paths
// the code under test resolves itself.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qvl-test-") {
    auto d = base::MakeTempDir(prefix);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Message());
    if (!d) return;
    auto real = base::EvalSymlinks(*d);
    path_ = real ? *real : *d;
  }
  ~TempDir() {
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path.
  [[nodiscard]] const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  [[nodiscard]] std::string sub(std::string_view name) const { return base::Join(path_, name); }

 private:
  std::string path_;
};

// Files this process writes may grow to at most `bytes` for the life of
// the object (RLIMIT_FSIZE): a write past it fails with EFBIG ("file too
// large"), as a full disk cuts a write short. SIGXFSZ, which would end the
// test, is ignored meanwhile.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &was_), 0);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was_;
    small.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &was_);
    ::signal(SIGXFSZ, old_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  struct rlimit was_{};
  void (*old_handler_)(int) = SIG_DFL;
};

// Environment variables changed for the life of the object: each one it
// touched gets back the value it had (or its absence) at the end, in the
// reverse order of the changes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`, or removes it when `value` is empty.
  ScopedEnv(std::string name, std::optional<std::string> value) { Set(std::move(name), std::move(value)); }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or removes it when `value` is empty.
  void Set(std::string name, std::optional<std::string> value) {
    Remember(name);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Removes `name`.
  void Unset(std::string name) {
    Remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Remember(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary folder set as $HOME for the life of the object; the old HOME
// comes back at the end, and the folder goes.
class TempHome {
 public:
  explicit TempHome(std::string_view prefix = "qvl-home-") : dir_(prefix), env_("HOME", dir_.path()) {}

  // The home folder's path.
  [[nodiscard]] const std::string& path() const { return dir_.path(); }
  // The path of `name` inside the home folder.
  [[nodiscard]] std::string sub(std::string_view name) const { return dir_.sub(name); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// The permission bits of the file at `path`, links followed. A file that
// cannot be read fails the test and reads as 0.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path;
    return 0;
  }
  return st.st_mode & 0777;
}

// The numbers of the lines "<mark><k>" in `out`, in order (a line may end
// in "\r", as a terminal writes it); other lines are passed over.
inline std::vector<int> Numbered(std::string_view out, char mark) {
  std::vector<int> got;
  for (auto line : base::Split(out, "\n")) {
    line = base::TrimSuffix(line, "\r");
    if (line.size() < 2 || line[0] != mark) continue;
    int v = 0;
    auto [p, ec] = std::from_chars(line.data() + 1, line.data() + line.size(), v);
    if (ec == std::errc() && p == line.data() + line.size()) got.push_back(v);
  }
  return got;
}

// Asks `done` every `every` until it answers true or `limit` has passed;
// whether it did. For a test that waits for an event of another thread or
// process: the limit is wide because a sanitised build on a loaded machine
// is slow, and a test that passes never waits for it. A `done` that asks
// the program under test over the network asks less often.
template <class Done>
bool Eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Runs `each(i)` for every i below `n`, each on a thread of its own, all
// let go at the same moment once every thread is ready, and waits for them
// all: how a test makes writers really meet.
//
//   std::vector<int> codes(24);
//   testutil::AllAtOnce(24, [&](int i) { codes[i] = post(i).status; });
template <class Each>
void AllAtOnce(int n, Each&& each) {
  std::latch go(n);
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&go, &each, i] {
      go.arrive_and_wait();
      each(i);
    });
  }
}

// What a command run in a test gave back: its exit code and what it wrote
// to its output and error streams.
struct Ran {
  int code = -1;
  std::string out{}, err{};
};

// Calls `run(out, err)` with two fresh streams and keeps what it wrote:
//
//   Ran r = Capture([&](std::ostream& out, std::ostream& err) { return Run(args, out, err); });
template <class Run>
Ran Capture(Run&& run) {
  std::ostringstream out, err;
  const int code = run(out, err);
  return {code, out.str(), err.str()};
}

// 1, 2, ..., n.
inline std::vector<int> OneTo(int n) {
  std::vector<int> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

}  // namespace qvl::testutil
