// The journal stream's handler and its reading of the client's place.
#pragma once

#include <cstdint>
#include <utility>

#include "features/qor/runner/qor.hpp"

namespace qvl::features::qor {

// The client's place: the header Last-Event-ID, else the query `after`,
// both trimmed; -1 when neither is given, and -1 with `true` when the one
// given is not a number of zero or more.
[[nodiscard]] std::pair<int64_t, bool> JournalPlace(const net::Request& r);

// GET /journal/stream over `port` (null: 503 "journal_disabled").
void HandleJournalStream(JournalPort* port, net::ResponseWriter& w, net::Request& r);

}  // namespace qvl::features::qor
