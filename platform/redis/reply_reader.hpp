// The reader of the server's replies: bytes in, whole replies out, within
// a byte budget per reply. Part of the client; apart only so that the
// fuzz target and the tests can feed it bytes without a server.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/redis/redis.hpp"

namespace qvl::redis {

class ReplyReader {
 public:
  // A reader that refuses a reply taking more than `max_bytes` (its wire
  // bytes and what the decoded value holds).
  explicit ReplyReader(size_t max_bytes);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Takes more bytes from the connection.
  [[nodiscard]] Result<> Feed(std::string_view data);
  // The next whole reply, nullopt when more bytes are needed. After an
  // error (a protocol error, or the budget spent) the reader is spent:
  // the connection must be closed.
  [[nodiscard]] Result<std::optional<Reply>> Next();

  struct State;

 private:
  std::unique_ptr<State> st_;
};

}  // namespace qvl::redis
