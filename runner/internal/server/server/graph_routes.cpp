// The graph and lanes routes of the flows group: the pure part of a flow
// document run on the spot, one coded block run on a fresh shell lane, the
// runner's lane table and the privacy map of a block graph.
#include <map>
#include <string>
#include <vector>

#include "core/lane/lane.hpp"
#include "core/lane/router.hpp"
#include "core/model/model.hpp"
#include "core/plan/plan.hpp"
#include "core/run/run.hpp"
#include "core/schema/laws.hpp"
#include "core/schema/schema.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/flows/execlanes/lanes.hpp"
#include "runner/internal/flows/graphbody/graphbody.hpp"
#include "runner/internal/flows/lanecfg/lanecfg.hpp"

namespace qvl::server {

namespace {

// Each handler here decodes its input, hands it to the flow, lane or graph code and gives the
// different failures their own status and code: 400 for a body that is not a usable document, 422
// for one that reads well but cannot be planned or run. The execute and invoke handlers take their
// body from one helper, which has already answered when it returns nothing. The two lane handlers
// need the server's lane table and answer 503 without it. Successful replies leave through one 200
// writer.
constexpr std::string_view kNoLanes =
    "no lanes configured on this runner — set LANES_FILE or the LOCAL_LLM_*/CLOUD_LLM_* variables";
constexpr std::string_view kBadInvoke = "body must be {block, inputs?, secrets?}";

// The result of the write is dropped: once the 200 reply has been started, there is no second
// answer to give.
void graphReply(net::ResponseWriter& w, const base::Json& j) { (void)runnerkit::WriteJSONValue(w, 200, j); }

// The whole body, at most 8 MiB: nothing when it was
// refused (the reply is written).
std::optional<std::string> limitedBody(net::ResponseWriter& w, net::Request& r, std::string_view too_large_code,
                                       std::string_view too_large_message) {
  // A body past the limit is an error here, not a cut text, so a caller never parses the first
  // part of a larger document. The privacy map below reads its body the other way.
  auto body = r.ReadBody(graphbody::kBodyLimit);
  if (body) return std::move(*body);
  // Only the size error takes the caller's code and message, so each route can name what was too
  // large; other read errors share one 400.
  if (Is(body.error(), ErrTooLarge)) {
    writeErr(w, 413, too_large_code, too_large_message);
  } else {
    writeErr(w, 400, "unreadable_body", body.error().Message());
  }
  return std::nullopt;
}

}  // namespace

Result<> Server::registerGraph(net::Mux& mux) {
  return memberRoutes(mux, "registerFlows",
                      {{"/graph/execute", {{"POST", &Server::handleGraphExecute}}},
                       {"/graph/invoke", {{"POST", &Server::handleGraphInvoke}}},
                       {"/lanes", {{"GET", &Server::handleLanes}}},
                       {"/lanes/privacy", {{"POST", &Server::handlePrivacyMap}}}});
}

void Server::handleGraphExecute(net::ResponseWriter& w, net::Request& r) {
  auto body = limitedBody(w, r, "graph_too_large", "the graph exceeds 8 MiB");
  if (!body) return;
  auto flow = schema::Parse(*body);
  if (runnerkit::WriteFailed(w, flow, 400, "not_a_flow")) return;
  // The issues are gathered into one reply, joined with "; ", so a client can mend several at
  // once. This check comes before planning, so Build gets only flows without issues.
  if (auto issues = schema::Validate(*flow); !issues.empty()) {
    std::vector<std::string> lines;
    for (const auto& i : issues) lines.push_back(schema::String(i));
    writeErr(w, 400, "invalid_flow", base::Join(lines, "; "));
    return;
  }
  // Planned, like Executed below, carries its error beside its value, so the error has to be
  // looked at before the plan is used. The flow has parsed and validated by now, hence 422 and not
  // 400.
  plan::Planned planned = plan::Build(*flow);
  if (planned.error) {
    writeErr(w, 422, "unplannable", planned.error->Message());
    return;
  }
  run::Executed ran = run::Execute(*flow, planned.plan);
  if (ran.error) {
    writeErr(w, 422, "unrunnable", ran.error->Message());
    return;
  }
  graphReply(w, base::Json::object({{"plan", plan::ToJSON(planned.plan)}, {"result", run::ToJSON(ran.result)}}));
}

void Server::handleGraphInvoke(net::ResponseWriter& w, net::Request& r) {
  auto body = limitedBody(w, r, "block_too_large", "the request exceeds 8 MiB");
  if (!body) return;
  auto req = graphbody::DecodeInvoke(*body);
  if (!req) {
    // A missing block name keeps its own message. The other decoding errors are replaced by the
    // expected shape of the body, so their details do not reach the client.
    writeErr(w, 400, "bad_request", req.error().Message() == graphbody::kNoBlockName ? graphbody::kNoBlockName : kBadInvoke);
    return;
  }
  // A lane of its own, so that this run's secrets reach no other run.
  auto router = lane::Router::New({std::make_shared<execlanes::Shell>(std::move(req->secrets))});
  if (runnerkit::WriteFailed(w, router, 500, "lane_unavailable")) return;
  // Tied to this scope, so the job is held through the run and let go on every return below, the
  // failed ones included.
  runnerkit::BusyJob job(&jobs_);
  // Built from both the request's context and the server's stop context. The run uses acting.ctx,
  // so this object must stay in scope until Run returns.
  const Acting acting(r.Context(), stopLife());
  auto out = (*router)->Run(acting.ctx, req->inputs, req->block);
  if (!out) {
    if (Is(out.error(), lane::ErrLaneNotFound)) {
      const std::string& language = req->block.language;
      // An empty language would leave a hole in the sentence, so it is shown as a pair of quotes
      // with an explanation; a language such as python is just quoted.
      std::string what = language.empty() ? "\"\" (a declarative block, no coded body)" : base::Quote(language);
      writeErr(w, 422, "no_lane", "no lane runs language " + what + " — this runner only has the shell lane");
    } else {
      writeErr(w, 422, "effect_failed", out.error().Message());
    }
    return;
  }
  graphReply(w, base::Json::object({{"block", req->block.name}, {"outputs", base::Json(*out)}}));
}

void Server::handleLanes(net::ResponseWriter& w, net::Request&) {
  if (!lanes_) {
    writeErr(w, 503, "lanes_unconfigured", kNoLanes);
    return;
  }
  // Read once, so that prefer and denyEgress in the reply come from the same preference.
  const lane::Preference pref = lanes_->Preference();
  base::Json offers = base::Json::array();
  for (const lane::Offer& o : lanes_->Offers()) offers.push_back(lane::ToJSON(o));
  graphReply(w, base::Json::object({{"name", lanes_->Name()},
                               {"prefer", pref.prefer},
                               {"denyEgress", pref.denyEgress},
                               {"lanes", std::move(offers)}}));
}

void Server::handlePrivacyMap(net::ResponseWriter& w, net::Request& r) {
  if (!lanes_) {
    writeErr(w, 503, "lanes_unconfigured", kNoLanes);
    return;
  }
  // What lies past the limit is never read: a longer graph is cut and
  // fails to decode.
  std::string body;
  char buf[64 * 1024];
  // Each read asks for no more than the room left: with 10 bytes to go it asks for 10, not 65536,
  // so the body cannot grow past the limit.
  while (body.size() < graphbody::kBodyLimit) {
    auto n = r.Body().Read(buf, std::min(sizeof buf, graphbody::kBodyLimit - body.size()));
    if (runnerkit::WriteFailed(w, n, 400, "unreadable_body")) return;
    // A read of zero bytes is the end of the body. Without this break a body shorter than the
    // limit would keep the loop running.
    if (*n == 0) break;
    body.append(buf, *n);
  }
  auto graph = graphbody::DecodeGraphLoose(body);
  if (!graph) {
    writeErr(w, 400, "not_a_graph", "body is not a block graph: " + graph.error().Message());
    return;
  }
  graphReply(w, lane::ToJSON(lanes_->Map(*graph)));
}

}  // namespace qvl::server
