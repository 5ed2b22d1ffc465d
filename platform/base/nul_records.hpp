// Program output whose fields are parted by NUL. Git keeps NUL out of
// commit messages, names, trailers and ref names, which may hold any other
// byte (0x1E, 0x1F and line feeds among them), so NUL alone can part what
// it prints of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvl::base {

// The records of output in which every field ends with a NUL, `fields`
// fields to a record, as git writes "--format=%H%x00%b%x00". The line feed
// git puts after each record is dropped from the front of the next; what
// follows the last NUL (a record cut short) and a last record short of
// fields are not kept.
[[nodiscard]] inline std::vector<std::vector<std::string>> NulRecords(std::string_view out, size_t fields) {
  std::vector<std::vector<std::string>> records;
  if (fields == 0) return records;
  std::vector<std::string> cur;
  size_t pos = 0;
  for (size_t nul = out.find('\0'); nul != std::string_view::npos; nul = out.find('\0', pos)) {
    std::string_view f = out.substr(pos, nul - pos);
    pos = nul + 1;
    if (cur.empty() && f.starts_with('\n')) f.remove_prefix(1);
    cur.emplace_back(f);
    if (cur.size() == fields) records.push_back(std::exchange(cur, {}));
  }
  return records;
}

}  // namespace qvl::base
