// The request target as a handler reads it, under libFuzzer and in the
// package's tests: the path and its escapes, the query, the router's
// patterns and the Range header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl::net::fuzz {

int FeedTarget(const uint8_t* data, size_t size);

}  // namespace qvl::net::fuzz
