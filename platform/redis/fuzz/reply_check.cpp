// What the reply fuzz target checks, shared with redis_test.cpp, which
// replays the corpus through it: any bytes from a server, fed in pieces,
// either give whole replies within the reader's budget or an error that
// spends the reader, never a crash or an allocation past the budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/redis/reply_reader.hpp"

namespace qvl::redis::fuzzcheck {

namespace {

size_t weight(const Reply& r, int depth) {
  if (depth > 16) std::abort();
  size_t n = sizeof(Reply) + r.str.size();
  for (const auto& e : r.elements) n += weight(e, depth + 1);
  return n;
}

}  // namespace

int ReplyOne(const uint8_t* data, size_t size) {
  constexpr size_t kBudget = 4096;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ReplyReader reader(kBudget);
  const size_t step = size % 13 + 1;
  for (size_t i = 0; i < in.size(); i += step) {
    if (!reader.Feed(in.substr(i, step))) return 0;
    for (;;) {
      auto next = reader.Next();
      if (!next) return 0;
      if (!*next) break;
      if (weight(**next, 0) > 2 * kBudget + sizeof(Reply)) std::abort();
    }
  }
  return 0;
}

}  // namespace qvl::redis::fuzzcheck
