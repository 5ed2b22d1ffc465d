#include "runner/internal/core/handover/exe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::handover {


namespace {

constexpr std::string_view kDeleted = " (deleted)";

std::mutex started_mu;
bool started_recorded = false;
std::string started_from;

// The raw path of the running image as the system reports it.
std::string ImagePath() {
#if defined(__linux__)
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "";
  return StripDeleted(std::string_view(buf, static_cast<size_t>(n)));
#elif defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  buf.resize(std::strlen(buf.c_str()));
  return buf;
#else
  return "";
#endif
}

// A relative path made absolute against the working folder, as recorded
// at start: "./" dropped, joined with "/"; kept relative when the working
// folder is unknown.
std::string Absolute(std::string path) {
  if (path.empty() || path.front() == '/') return path;
  if (path.starts_with("./")) path.erase(0, 2);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

std::string StripDeleted(std::string_view path) {
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return std::string(path);
}

void RecordStartedFrom() {
  std::lock_guard lock(started_mu);
  if (started_recorded) return;
  started_recorded = true;
  started_from = Absolute(ImagePath());
}

std::string StartedFrom() {
  std::lock_guard lock(started_mu);
  return started_from;
}

std::string CurrentExe() { return Absolute(ImagePath()); }

std::vector<std::string> CanonicalNeighbours(std::string_view path) {
  if (path.empty()) return {};
  std::string dir = base::Dir(path);
  if (dir.empty() || dir == ".") return {};
  std::vector<std::string> names(std::begin(kRunnerNames), std::end(kRunnerNames));
  if (base::Contains(base::ToLower(base::Base(path)), "node")) {
    for (size_t i = 1; i < names.size(); ++i) {
      if (base::Contains(names[i], "node")) {
        std::swap(names[0], names[i]);
        break;
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string p = base::Join(dir, n);
    if (p != path) out.push_back(std::move(p));
  }
  return out;
}

Result<> ExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Failf("{} is a directory", path);
  if ((st.st_mode & 0111) == 0) return Failf("{} is not executable", path);
  return Ok();
}

Result<std::string> PickRunnerExe(std::string_view first, std::string_view started, std::string_view current) {
  std::vector<std::string> candidates = {std::string(first), std::string(started), std::string(current)};
  for (auto& n : CanonicalNeighbours(started)) candidates.push_back(std::move(n));
  for (auto& n : CanonicalNeighbours(current)) candidates.push_back(std::move(n));
  std::set<std::string> tried;
  std::vector<std::string> reasons;
  for (const auto& c : candidates) {
    if (c.empty() || tried.contains(c)) continue;
    tried.insert(c);
    auto ok = ExecutableFile(c);
    if (ok) return c;
    reasons.push_back(fmt::format("{} ({})", c, ok.error().Message()));
  }
  if (reasons.empty()) return Failf("no runner binary to exec into");
  return Failf("no runner binary to exec into: tried {}", base::Join(reasons, "; "));
}

Result<std::string> RunnerExe(std::string_view path) {
  std::string first(path);
  if (first.empty()) first = base::TrimSpace(proc::Getenv("QUORVEL_RUNNER_EXE"));
  return PickRunnerExe(first, StartedFrom(), CurrentExe());
}

}  // namespace qvl::handover
