// Plain tar archives built byte by byte, for tests that hand a reader an
// archive no honest writer makes: names that climb out, links, devices,
// repeated names, wrong sizes.
//
//   std::string tar = testutil::Tar({{.name = "../x", .data = "boom"},
//                                    {.name = "l", .type = '2', .link = "/etc"}});
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::testutil {

// One member of a hand-made archive.
struct TarMember {
  std::string name{};
  std::string data{};
  // The ustar type flag: '0' regular, '1' hard link, '2' symbolic link,
  // '3' character device, '5' folder, ...
  char type = '0';
  std::string link{};
  unsigned mode = 0644;
  // The size the header claims; -1 for the size of `data`.
  int64_t claimed = -1;
};

// The 512-byte ustar header of `m` (a name of up to 100 bytes).
inline std::string TarHeader(const TarMember& m) {
  std::string h(512, '\0');
  const auto put = [&](size_t at, size_t width, std::string_view v) {
    std::memcpy(h.data() + at, v.data(), std::min(width, v.size()));
  };
  const auto octal = [&](size_t at, size_t width, uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
    put(at, width - 1, buf);
  };
  put(0, 100, m.name);
  octal(100, 8, m.mode);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, static_cast<uint64_t>(m.claimed >= 0 ? m.claimed : int64_t(m.data.size())));
  octal(136, 12, 0);
  h[156] = m.type;
  put(157, 100, m.link);
  put(257, 6, std::string_view("ustar\0", 6));
  put(263, 2, "00");
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  std::memcpy(h.data() + 148, chk, 7);
  h[155] = ' ';
  return h;
}

// The archive of `members` in order, closed by two empty blocks.
inline std::string Tar(const std::vector<TarMember>& members) {
  std::string out;
  for (const auto& m : members) {
    out += TarHeader(m);
    out += m.data;
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace qvl::testutil
