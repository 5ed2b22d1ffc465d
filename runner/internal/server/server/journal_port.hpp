// The runner's journal as the assistant's live stream reads it: the lines
// appended after an offset, a signal for the next append, and the error
// replies of a read.
//
//   server::JournalPort port = server::JournalStream(srv);
//   auto wake = port.Changed();                     // take the signal first...
//   auto page = port.After(-1, {{"project", "app"}});  // ...then read
//   if (!page) { server::JournalPort::WriteErr(w, page.error()); return; }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/net/fwd.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::journal {
class Mirrored;
}  // namespace qvl::journal

namespace qvl::server {

class Server;

// The runner has no journal.
inline constexpr Sentinel ErrJournalOff{"journal store is not configured"};
// The journal cannot be followed (it reads, but has no offsets or signal).
inline constexpr Sentinel ErrJournalNoStream{"this journal cannot be followed"};

// The lines of one read: the offset where each line ends and the line as
// JSON, in the same order, and the offset to read on from (smaller than
// the one asked for when the file was replaced).
struct StreamPage {
  std::vector<int64_t> Ends{};
  std::vector<std::string> Lines{};
  int64_t Next = 0;
};

class JournalPort {
 public:
  explicit JournalPort(std::shared_ptr<journal::Mirrored> journal) : journal_(std::move(journal)) {}
  // The events after `offset` (negative: near the end of the file) that
  // pass the filters `project`, `source`, `kind` and `surface` (other keys
  // are not used), at most the journal's default page.
  [[nodiscard]] Result<StreamPage> After(int64_t offset, const std::map<std::string, std::string>& filters) const;
  // The signal of the next append; none without a journal.
  [[nodiscard]] std::optional<journal::Signal> Changed() const;
  // The reply for an error of After: 503 "journal_disabled", 501
  // "journal_no_stream" or 500 "journal_read", the error's text as message.
  static void WriteErr(net::ResponseWriter& w, const Error& err);

 private:
  std::shared_ptr<journal::Mirrored> journal_;
};

// The journal port over the server's journal.
[[nodiscard]] JournalPort JournalStream(const Server& srv);

}  // namespace qvl::server
