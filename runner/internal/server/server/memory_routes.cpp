// The companion's memory routes over the local memory store: the newest
// facts by kind and time, and one more fact appended.
#include <charconv>

#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/memory/memledger/memledger.hpp"

namespace qvl::server {

namespace {

using base::Json;

// A parameter that is absent or empty leaves the query's own default in place, and a malformed one
// is answered with 400 before the store is read.
void listFacts(memledger::MemoryStore& store, net::ResponseWriter& w, net::Request& r) {
  memledger::MemoryQuery q;
  q.Kind = r.Query("kind");
  if (const std::string from = r.Query("from"); !from.empty()) {
    auto t = base::ParseRFC3339(from);
    if (!t) return writeErr(w, 400, "bad_request", "from must be RFC3339");
    q.From = *t;
  }
  if (const std::string limit = r.Query("limit"); !limit.empty()) {
    auto n = base::Atoi(limit);
    // Zero is refused along with negatives and text, so limit=0 gets a 400 and does not mean "no
    // limit"; leaving the parameter out is the way to get the default.
    if (!n || *n <= 0) return writeErr(w, 400, "bad_request", "limit must be a positive integer");
    q.Limit = *n;
  }
  auto entries = store.List(q);
  if (!entries) return writeErr(w, 500, "memory_failed", entries.error().Message());
  (void)runnerkit::WriteList(w, "entries", *entries);
}

void appendFact(memledger::MemoryStore& store, net::ResponseWriter& w, net::Request& r) {
  auto body = runnerkit::DecodeObject(w, r);
  // The decoder has already answered through the writer when it fails, so writing here again would
  // give the request a second reply.
  if (!body) return;
  runnerkit::Fields f{*body};
  memledger::MemoryEntry e;
  e.Kind = f.str("kind");
  e.Fact = f.str("fact");
  e.Source = f.str("source");
  e.OrgTag = f.str("orgTag");
  // One check covers the four reads above. It stands before the blank check so that
  // {"kind":"pref","fact":1} is reported as an unreadable body and not as a missing fact.
  if (!f.ok) return writeErr(w, 400, "bad_request", "invalid JSON body");
  // Trimming serves the test alone: a fact of " tabs " is stored with its spaces.
  if (base::TrimSpace(e.Kind).empty() || base::TrimSpace(e.Fact).empty()) {
    return writeErr(w, 400, "bad_request", "kind and fact are required");
  }
  auto stored = store.Append(std::move(e));
  if (!stored) return writeErr(w, 500, "memory_failed", stored.error().Message());
  (void)runnerkit::WriteJSONValue(w, 201, memledger::ToJSON(*stored));
}

}  // namespace

Result<> Server::registerCompanionMemory(net::Mux& mux) {
  auto with_store = [this](void (*fn)(memledger::MemoryStore&, net::ResponseWriter&, net::Request&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& r) {
      // The store is looked for at each request, so the route exists without one and answers 503
      // instead of dereferencing null.
      if (!facts_) return writeErr(w, 503, "memory_unavailable", "local memory store is not configured");
      fn(*facts_, w, r);
    };
  };
  return mux.Handle("/companion/memory", guard({{"GET", with_store(listFacts)}, {"POST", with_store(appendFact)}}));
}

ServerOption WithMemory(std::shared_ptr<memledger::MemoryStore> store) {
  return [store = std::move(store)](Server& s) { s.facts_ = store; };
}

}  // namespace qvl::server
