// Reading a descriptor to its end a piece at a time, for a caller that
// hashes, counts, limits or splits what it reads.
//
//   std::string out;
//   auto r = base::ReadPieces(fd.get(), path, [&](std::string_view piece) -> Result<> {
//     out.append(piece);
//     return Ok();
//   });
#pragma once

#include <functional>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::base {

// Reads `fd` from where it stands to its end, handing each piece read (at
// most 64 KiB) to `take`; an error from `take` ends the reading and is what
// it returns. Interrupted reads are tried again; a failed one is
// "read <what>: <reason>".
[[nodiscard]] Result<> ReadPieces(int fd, std::string_view what,
                                  const std::function<Result<>(std::string_view piece)>& take);

}  // namespace qvl::base
