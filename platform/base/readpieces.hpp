// Reading a descriptor to its end a piece at a time, for a caller that
// hashes, counts, limits or splits what it reads; and line by line, for a
// file that only grows (a ledger, a log) and so is never read whole.
//
//   std::string out;
//   auto r = base::ReadPieces(fd.get(), path, [&](std::string_view piece) -> Result<> {
//     out.append(piece);
//     return Ok();
//   });
//
//   auto r = base::ReadLines(fd.get(), path, kMaxLine, [&](std::optional<std::string_view> line) {
//     if (line) take(*line);  // nullopt: a line past kMaxLine, passed over
//     return true;            // false ends the reading
//   });
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::base {

// One read(2) of at most `n` bytes that waits for them as a blocking read
// would: interrupted reads are tried again, and a non-blocking `fd` (a
// standard input another program made so) is waited on while it is empty
// instead of ending with EAGAIN. The count read, 0 at the end, or -1 with
// errno set.
[[nodiscard]] ssize_t ReadSome(int fd, void* buf, size_t n);

// Reads `fd` from where it stands to its end, handing each piece read (at
// most 64 KiB) to `take`; an error from `take` ends the reading and is what
// it returns. Interrupted reads are tried again; a failed one is
// "read <what>: <reason>".
[[nodiscard]] Result<> ReadPieces(int fd, std::string_view what,
                                  const std::function<Result<>(std::string_view piece)>& take);

// Reads `fd` as ReadPieces does and hands `take` each line without its
// line feed, a last one without a line feed too when it is not empty. A
// line longer than `max_line` bytes is never held: `take` is told of it
// once, as nullopt, where it ends. `take` answers whether to read on; the
// reading ends without error when it answers false.
[[nodiscard]] Result<> ReadLines(int fd, std::string_view what, size_t max_line,
                                 const std::function<bool(std::optional<std::string_view> line)>& take);

}  // namespace qvl::base
