// GET /journal/stream: the journal as server-sent events. The stream opens
// with a ready block that carries the place to resume from, sends one event
// block per journal event after the client's place, and then waits for the
// journal's change signal, a poll each second or a ping every 20 seconds.
// The blocks are written in their exact wire form (the ready block joins a
// retry, an id and a comment in one block); clients read them with any
// event-stream parser.
#include "features/qor/runner/stream.hpp"

#include <chrono>
#include <map>
#include <string>

#include "features/qor/runner/feeds.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::features::qor {

std::pair<int64_t, bool> JournalPlace(const net::Request& r) {
  std::string raw = base::TrimSpace(r.Header().Get("Last-Event-ID"));
  if (raw.empty()) raw = base::TrimSpace(r.Query("after"));
  if (raw.empty()) return {-1, false};
  auto [place, read] = ParseInt64(raw);
  if (!read || place < 0) return {-1, true};
  return {place, false};
}

void HandleJournalStream(JournalPort* port, net::ResponseWriter& w, net::Request& r) {
  using Clock = std::chrono::steady_clock;
  if (port == nullptr) {
    (void)runnerkit::WriteErr(w, 503, "journal_disabled", "journal store is not configured");
    return;
  }
  std::map<std::string, std::string> filters;
  for (const char* key : {"project", "source", "kind", "surface"}) {
    if (std::string v = r.Query(key); !v.empty()) filters[key] = std::move(v);
  }
  JournalPort::Change change = port->Changed();
  const auto [place, unreadable] = JournalPlace(r);
  auto page = port->After(place, filters);
  if (!page) {
    port->WriteErr(w, page.error());
    return;
  }
  std::string gap;
  if (unreadable) {
    gap = "place_unreadable";
  } else if (page->Next < place) {
    gap = "journal_replaced";
  }

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  std::string open = "retry: 3000\nid: " + std::to_string(gap == "journal_replaced" ? 0 : page->Next) + "\n: ready\n\n";
  if (!gap.empty()) open += "event: gap\ndata: {\"reason\":\"" + gap + "\"}\n\n";
  (void)w.Write(open);
  (void)w.Flush();

  const Context& done = r.Context();
  constexpr auto kPoll = std::chrono::seconds(1);
  constexpr auto kPing = std::chrono::seconds(20);
  auto next_ping = Clock::now() + kPing;
  for (;;) {
    std::string batch;
    for (size_t i = 0; i < page->Seqs.size() && i < page->Lines.size(); ++i) {
      batch += "id: " + std::to_string(page->Seqs[i]) + "\ndata: " + page->Lines[i] + "\n\n";
    }
    if (!batch.empty()) {
      if (!w.Write(batch) || !w.Flush()) return;
    } else {
      // Wait for the first of the change, the poll, the ping and the end
      // of the request.
      const auto now = Clock::now();
      const auto wait = std::min<Clock::duration>(kPoll, std::max<Clock::duration>(next_ping - now, {}));
      if (change) {
        auto [ctx, cancel] = WithTimeout(done, std::chrono::duration_cast<base::Duration>(wait));
        (void)change(ctx);
        cancel();
      } else {
        (void)done.WaitFor(std::chrono::duration_cast<base::Duration>(wait));
      }
      if (done.Done()) return;
      if (Clock::now() >= next_ping) {
        if (!w.Write(": ping\n\n") || !w.Flush()) return;
        next_ping = Clock::now() + kPing;
      }
    }
    change = port->Changed();
    page = port->After(page->Next, filters);
    if (!page) return;
  }
}

}  // namespace qvl::features::qor
