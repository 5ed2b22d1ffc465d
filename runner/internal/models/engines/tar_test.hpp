// Test support: tar archives written by hand, so that a test can hold
// names and links that no careful packer writes, and gzipped through
// Debian's gzip.
//
//   std::string tgz = qvl::engines::tartest::TarGz({{"../x", '0', "evil"}});
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::engines::tartest {

// One member of a tar.
struct Member {
  std::string name;
  char type = '0';  // '0' file, '1' hard link, '2' symbolic link, '5' folder, '6' FIFO
  std::string data{};
  unsigned mode = 0644;
  std::string link{};
};

inline void Octal(char* field, size_t width, uint64_t v) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
}

// A ustar archive of `members`.
inline std::string Tar(const std::vector<Member>& members) {
  std::string out;
  for (const Member& m : members) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", m.name.c_str());
    Octal(h + 100, 8, m.mode);
    Octal(h + 108, 8, 0);
    Octal(h + 116, 8, 0);
    Octal(h + 124, 12, m.type == '0' ? m.data.size() : 0);
    Octal(h + 136, 12, 1700000000);
    std::memset(h + 148, ' ', 8);
    h[156] = m.type;
    std::snprintf(h + 157, 100, "%s", m.link.c_str());
    std::memcpy(h + 257, "ustar\0" "00", 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    if (m.type == '0') {
      out += m.data;
      out.append((512 - m.data.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

// `data` through `gzip -c -n`.
inline std::string Gzip(std::string data) {
  proc::Command cmd{.argv = {"gzip", "-c", "-n"}};
  cmd.stdin_data = std::move(data);
  cmd.timeout = std::chrono::seconds(60);
  auto out = proc::Run(Context::Background(), cmd);
  EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error().Message());
  return out ? out->out : "";
}

inline std::string TarGz(const std::vector<Member>& members) { return Gzip(Tar(members)); }

}  // namespace qvl::engines::tartest
