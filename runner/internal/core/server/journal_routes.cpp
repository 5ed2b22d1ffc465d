// The journal group's built routes: the events of the runner's journal, read
// and appended, and their statistics. An append goes through the runner's
// mirrored journal, so a copy reaches the control plane when the runner
// mirrors. The group's other routes are not built yet.
#include "runner/internal/workspaces/projectid/projectid.hpp"
#include <map>
#include <string>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/core/server/server.hpp"
#include "runner/internal/memory/journal/mirror.hpp"

namespace qvl::server {
namespace {

using base::Json;

constexpr std::string_view kNoJournal = "journal store is not configured";
constexpr size_t kMaxEventBody = size_t{1} << 20;

// The read filter of a request's query; a `limit` that is missing or not a
// number is 0, which the journal reads as its default.
journal::Query JournalQuery(const net::Request& r) {
  journal::Query q;
  q.Project = r.Query("project");
  q.Source = r.Query("source");
  q.Kind = r.Query("kind");
  q.Status = r.Query("status");
  q.Surface = r.Query("surface");
  auto limit = base::ParseInt(r.Query("limit"), 10, 64);
  q.Limit = limit && *limit >= 0 && *limit <= (int64_t{1} << 30) ? static_cast<int>(*limit) : 0;
  return q;
}

Json EventsJSON(const std::vector<journal::Event>& events) {
  Json list = Json::array();
  for (const journal::Event& ev : events) list.push_back(journal::ToJSON(ev));
  return list;
}

// The first 1 MiB of the body; what lies past it is never read.
Result<std::string> FirstMiB(net::Request& r) {
  std::string data(kMaxEventBody, '\0');
  size_t have = 0;
  auto& body = r.Body();
  while (have < kMaxEventBody) {
    auto n = body.Read(data.data() + have, kMaxEventBody - have);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  data.resize(have);
  return data;
}

// True when `rest` holds another JSON value: anything but white space and
// the closing brackets a decoder would stop at.
bool MoreFollows(std::string_view rest) {
  for (char c : rest) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ']' && c != '}') return true;
  }
  return false;
}

}  // namespace

Result<> Server::registerJournal(net::Mux& mux) {
  auto list = [this](net::ResponseWriter& w, net::Request& r) {
    if (!journal_) {
      writeErr(w, 503, "journal_disabled", kNoJournal);
      return;
    }
    const journal::Query q = JournalQuery(r);
    auto events = r.Query("history") == "1" ? journal_->List(q) : journal_->Fold(q);
    if (!events) {
      writeErr(w, 500, "journal_read", events.error().Message());
      return;
    }
    Json out = Json::object();
    out["events"] = EventsJSON(*events);
    (void)runnerkit::WriteJSONValue(w, 200, out);
  };
  auto append = [this](net::ResponseWriter& w, net::Request& r) {
    if (!journal_) {
      writeErr(w, 503, "journal_disabled", kNoJournal);
      return;
    }
    auto data = FirstMiB(r);
    if (!data) {
      writeErr(w, 400, "bad_request", data.error().Message());
      return;
    }
    size_t end = 0;
    auto value = base::DecodeFirst(*data, kMaxEventBody, &end);
    if (!value) {
      writeErr(w, 400, "bad_request", value.error().Message());
      return;
    }
    auto ev = journal::FromJSONStrict(*value);
    if (!ev) {
      writeErr(w, 400, "bad_request", ev.error().Message());
      return;
    }
    if (MoreFollows(std::string_view(*data).substr(end))) {
      writeErr(w, 400, "bad_request", "one event per request; batch is not supported");
      return;
    }
    if (auto ok = journal_->Append(*ev); !ok) {
      const bool invalid = Is(ok.error(), journal::ErrInvalid);
      writeErr(w, invalid ? 400 : 500, invalid ? "bad_request" : "journal_write", ok.error().Message());
      return;
    }
    (void)runnerkit::WriteJSONValue(w, 201, journal::ToJSON(*ev));
  };
  auto stats = [this](net::ResponseWriter& w, net::Request& r) {
    if (!journal_) {
      writeErr(w, 503, "journal_disabled", kNoJournal);
      return;
    }
    auto events = journal_->Fold(JournalQuery(r));
    if (!events) {
      writeErr(w, 500, "journal_read", events.error().Message());
      return;
    }
    std::map<std::string, int64_t> by_status, by_path;
    for (const journal::Event& ev : *events) {
      if (!ev.Status.empty()) ++by_status[ev.Status];
      for (const journal::Anchor& a : ev.Anchors) {
        if (a.Kind == "file" && !a.Path.empty()) ++by_path[a.Path];
      }
    }
    auto counts = [](const std::map<std::string, int64_t>& m) {
      Json o = Json::object();
      for (const auto& [k, n] : m) o[k] = n;
      return o;
    };
    Json out = Json::object();
    out["byStatus"] = counts(by_status);
    out["byPath"] = counts(by_path);
    (void)runnerkit::WriteJSONValue(w, 200, out);
  };
  if (auto r = mux.Handle("/journal/events", guard({{"GET", list}, {"POST", append}})); !r) return r;
  if (auto r = mux.Handle("/journal/stats", guard({{"GET", stats}})); !r) return r;
  // The identity of the folder that holds the workspaces, not of any one.
  auto project_id = [root = m_.Root](net::ResponseWriter& w, net::Request& r) {
    const projectid::Identity id = projectid::Of(r.Context(), root);
    (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"id", id.id}, {"kind", id.kind}});
  };
  if (auto r = mux.Handle("/project/id", guard({{"GET", project_id}})); !r) return r;
  return registerUnbuilt(mux, "registerJournal");
}

}  // namespace qvl::server
