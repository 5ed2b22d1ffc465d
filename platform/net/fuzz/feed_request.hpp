// Drives the request reader over arbitrary bytes the way the server does:
// the head in pieces, the server's checks, then the body into a small
// buffer, then the next pipelined request. The fuzz target and the corpus
// replay test both call it; it aborts the process on a broken invariant.
#pragma once

#include <string_view>

namespace qvl::net::fuzz {

void FeedRequest(std::string_view data);

}  // namespace qvl::net::fuzz
