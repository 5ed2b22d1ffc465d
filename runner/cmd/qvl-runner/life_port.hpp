// The runner's ports of the qor feature: the life doors, each handed to
// the server's handler of that route, and the journal stream's reads over
// the server's journal.
#pragma once

#include <memory>

#include "features/qor/runner/qor.hpp"

namespace qvl::server {
class Server;
}  // namespace qvl::server

namespace qvl::runner {

// The life port over `srv`, which must outlive it.
[[nodiscard]] std::shared_ptr<features::qor::Life> NewLifePort(server::Server& srv);
// The journal port over the server's journal (the port answers 503
// "journal_disabled" for every read while the journal is off).
[[nodiscard]] std::shared_ptr<features::qor::JournalPort> NewJournalPort(const server::Server& srv);

}  // namespace qvl::runner
