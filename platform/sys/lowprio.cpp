#include "platform/sys/lowprio.hpp"

#include <sys/stat.h>

#include <mutex>

namespace qvl::sys::lowprio {
namespace {

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<Wrapper> FindWrapper(const std::function<bool(const std::string&)>& is_file) {
  std::string path(kTaskPolicy);
  bool present = is_file ? is_file(path) : isFile(path);
  if (!present) return std::nullopt;
  return Wrapper{path, {"-c", "utility"}};
}

proc::Command LowerWith(proc::Command cmd, const std::optional<Wrapper>& wrapper) {
  if (!wrapper || cmd.argv.empty() || cmd.argv[0].empty()) return cmd;
  // A bare name is resolved on PATH as the command's start would; when that
  // fails the command already cannot start and is left for the caller's
  // start to report. A path is taken as it is.
  std::string program = cmd.argv[0];
  if (program.find('/') == std::string::npos) {
    auto resolved = proc::LookPath(program);
    if (!resolved) return cmd;
    program = *resolved;
  }
  std::vector<std::string> argv;
  argv.reserve(cmd.argv.size() + wrapper->args.size() + 1);
  argv.push_back(wrapper->program);
  argv.insert(argv.end(), wrapper->args.begin(), wrapper->args.end());
  argv.push_back(program);
  argv.insert(argv.end(), cmd.argv.begin() + 1, cmd.argv.end());
  cmd.argv = std::move(argv);
  return cmd;
}

proc::Command Lower(proc::Command cmd) {
  static std::once_flag once;
  static std::optional<Wrapper> wrapper;
  std::call_once(once, [] { wrapper = FindWrapper(); });
  return LowerWith(std::move(cmd), wrapper);
}

}  // namespace qvl::sys::lowprio
