// Replays a fuzz target's corpus in an ordinary test: every file of the
// corpus folder (the hand-written seeds and every input that ever crashed
// the target) goes through the target's own entry point, so the normal
// build keeps what the fuzzer found from coming back.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
//
//   TEST(Json, FuzzCorpusReplays) {
//     auto n = qvl::base::ReplayCorpus(qvl::base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus/json",
//                                      LLVMFuzzerTestOneInput);
//     ASSERT_TRUE(n) << n.error().Message();
//     EXPECT_GT(*n, 0);
//   }
//
// The entry point aborts on a broken invariant, which ends the test
// program; the name of the input it was given is on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "platform/base/writeall.hpp"

namespace qvl::base {

// What a libFuzzer entry point looks like.
using FuzzEntry = int (*)(const uint8_t* data, size_t size);

// Calls `entry` once with the bytes of each regular file in `dir`, in name
// order, and returns how many it replayed. Fails when the folder or a file
// in it cannot be read, or when the entry returns anything but 0.
[[nodiscard]] inline Result<int> ReplayCorpus(const std::string& dir, FuzzEntry entry) {
  auto entries = ReadDir(dir);
  if (!entries) return Fail(entries.error());
  int replayed = 0;
  for (const auto& e : *entries) {
    if (e.is_dir || e.is_symlink) continue;
    auto data = ReadFile(Join(dir, e.name));
    if (!data) return Fail(data.error());
    std::fprintf(stderr, "corpus: %s\n", e.name.c_str());
    if (int rc = entry(reinterpret_cast<const uint8_t*>(data->data()), data->size()); rc != 0) {
      return Failf("corpus: {}: the entry point returned {}", e.name, rc);
    }
    ++replayed;
  }
  return replayed;
}

// An input split at its first NUL byte, for a target that takes more than
// one text: what stands before the byte, and what follows it (empty when
// there is no NUL).
//
//   const auto [file, rest] = qvl::base::CutAtNul(in);
[[nodiscard]] inline std::pair<std::string_view, std::string_view> CutAtNul(std::string_view in) {
  const size_t at = in.find('\0');
  if (at == std::string_view::npos) return {in, std::string_view()};
  return {in.substr(0, at), in.substr(at + 1)};
}

// Writes `input` as the whole of the file `path`, plainly: a synced atomic
// write per run would make the disk, not the code under test, what the
// fuzzer measures. Aborts when the file cannot be written.
inline void WriteFuzzInput(const std::string& path, std::string_view input, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || WriteAllOrErrno(fd, input) != 0) std::abort();
  ::close(fd);
}

// The path of a file holding `input`, for a target whose code reads a
// path: `name` in a folder made for this process the first time (under
// $TMPDIR, else /tmp, named after `prefix`), removed with the file when the
// process ends. Each call writes the file anew.
[[nodiscard]] inline const std::string& FuzzInputFile(std::string_view prefix, std::string_view name,
                                                      std::string_view input) {
  struct Folder {
    std::string dir, file;
    Folder(std::string_view prefix, std::string_view name) {
      const char* tmp = std::getenv("TMPDIR");
      dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
      if (!::mkdtemp(dir.data())) std::abort();
      file = dir + "/" + std::string(name);
    }
    ~Folder() {
      ::unlink(file.c_str());
      ::rmdir(dir.c_str());
    }
  };
  static const Folder folder(prefix, name);
  WriteFuzzInput(folder.file, input, 0600);
  return folder.file;
}

// A folder for a target whose code reads or writes files of its own:
// made under $TMPDIR (else /tmp) the first time `prefix` asks, named after
// it, and removed with everything in it when the process ends; empty when
// it could not be made. Each prefix has its own folder, so two targets in
// one test program do not meet.
[[nodiscard]] inline const std::string& FuzzScratchDir(std::string_view prefix) {
  struct Folder {
    std::string dir;
    explicit Folder(std::string_view prefix) {
      auto d = MakeTempDir(std::string(prefix) + "-");
      if (d) dir = *d;
    }
    ~Folder() {
      if (!dir.empty()) (void)RemoveAll(dir);
    }
  };
  static std::map<std::string, std::unique_ptr<Folder>, std::less<>> folders;
  auto it = folders.find(prefix);
  if (it == folders.end()) it = folders.emplace(std::string(prefix), std::make_unique<Folder>(prefix)).first;
  return it->second->dir;
}

}  // namespace qvl::base
