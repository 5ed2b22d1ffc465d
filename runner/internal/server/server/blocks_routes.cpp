// The verified-blocks loop routes and the block shelf reads of a
// workspace. The handlers own the order of checks, the body limits, the
// answers to failures and the busy count; every decision about blocks is
// the loop's and the shelf's.
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "core/model/strict.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/busy.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/blocks/blockdraft/blockdraft.hpp"
#include "runner/internal/blocks/blockwork/blockwork.hpp"
#include "runner/internal/blocks/gorun/gorun.hpp"
#include "runner/internal/codemap/importer/service.hpp"
#include "runner/internal/flows/blockloop/blockloop.hpp"
#include "runner/internal/flows/lanecfg/lanecfg.hpp"
#include "runner/internal/server/server/decide_client.hpp"
#include "runner/internal/server/server/server.hpp"

namespace qvl::server {

namespace {

using base::Json;

constexpr size_t kLoopBodyLimit = 262144;
constexpr size_t kVerifyBodyLimit = 2097152;
constexpr std::string_view kNoLoop = "this runner was started without the verified blocks loop";
constexpr std::string_view kNoAuthoring = "authoring needs the expensive model, and this runner has none configured";
constexpr std::string_view kVerifyDoor = "ide:blocks/loop/verify";
constexpr std::string_view kRunDoor = "ide:blocks/loop/run";

// The body of a solve request.
struct SolveBody {
  blockloop::Task task{};
  bool author = false;
};

constexpr auto kSolveBodyFields =
    base::JsonFields(base::Key("task", &SolveBody::task), base::Key("author", &SolveBody::author));
Result<> FromJSON(const Json& v, SolveBody& out) { return base::DecodeFields(v, out, "solveBody", kSolveBodyFields); }

// The body of an author request.
struct AuthorBody {
  blockloop::Need need{};
};

constexpr auto kAuthorBodyFields = base::JsonFields(base::Key("need", &AuthorBody::need));
Result<> FromJSON(const Json& v, AuthorBody& out) {
  return base::DecodeFields(v, out, "authorBody", kAuthorBodyFields);
}

// The body of a loop run.
struct LoopRunBody {
  std::string name{};
  std::optional<model::Values> inputs{};
};

constexpr auto kLoopRunBodyFields =
    base::JsonFields(base::Key("name", &LoopRunBody::name), base::Key("inputs", &LoopRunBody::inputs));
Result<> FromJSON(const Json& v, LoopRunBody& out) { return base::DecodeFields(v, out, "runBody", kLoopRunBodyFields); }

// The body of a verify request, read strictly.
struct VerifyBody {
  model::BlockDef definition{};
  std::string source{};
  std::string task{};
  std::string by{};
};

Result<> FromJSON(const Json& v, VerifyBody& out) {
  base::ObjectMapper m(v, "verifyBody", model::strict::kRules);
  m.Map("definition", out.definition).Map("source", out.source).Map("task", out.task).Map("by", out.by);
  return m.Done();
}

// The body of a wrap request, read strictly.
struct WrapBody {
  model::BlockDef definition{};
};

Result<> FromJSON(const Json& v, WrapBody& out) {
  base::ObjectMapper m(v, "wrapBody", model::strict::kRules);
  m.Map("definition", out.definition);
  return m.Done();
}

constexpr size_t kWrapBodyLimit = 1048576;
// The body of a function run, and the most drafts one request lists.
constexpr size_t kRunBodyLimit = 131072;
constexpr int kMaxDraftLimit = 200;

// Reads and decodes a loop body; members outside the shape are ignored.
// Answers 400 itself and returns false on failure.
template <class T>
bool readLoopBody(net::ResponseWriter& w, net::Request& r, T& out) {
  auto body = runnerkit::ReadBodyPrefix(r, kLoopBodyLimit);
  if (!body) {
    writeErr(w, 400, "unreadable_body", body.error().Message());
    return false;
  }
  auto v = base::Unmarshal(*body);
  if (v) {
    if (auto d = FromJSON(*v, out); !d) v = Fail(d.error());
  }
  if (!v) {
    writeErr(w, 400, "bad_request", v.error().Message());
    return false;
  }
  return true;
}

// Reads a body of at most `limit` bytes strictly into `out`, by the
// blocks' own reader. Answers 400 itself (`unreadable` the code of a body
// that could not be read) and returns false on failure.
template <class T>
bool readStrictBody(net::ResponseWriter& w, net::Request& r, size_t limit, std::string_view unreadable, T& out) {
  auto data = runnerkit::ReadBodyPrefix(r, limit);
  if (!data) {
    writeErr(w, 400, unreadable, data.error().Message());
    return false;
  }
  if (auto d = blockwork::Decode(*data, out); !d) {
    writeErr(w, 400, "bad_request", d.error().Message());
    return false;
  }
  return true;
}

void reply(net::ResponseWriter& w, int status, const Json& j) { (void)runnerkit::WriteJSONValue(w, status, j); }

std::string firstQuery(const net::Request& r, std::string_view name) {
  auto values = r.QueryValues(name);
  return values.empty() ? std::string() : values.front();
}

// The node settings of the loop's sandbox, rooted at `folder`.
scriptlane::Node rootedAt(scriptlane::Node settings, const std::string& folder) {
  settings.Root = folder;
  return settings;
}

}  // namespace

std::optional<std::string> Server::loopFolder(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return std::nullopt;
  if (!blockLoop_) {
    writeErr(w, 503, "block_loop_unavailable", kNoLoop);
    return std::nullopt;
  }
  return std::move(std::get<0>(*ws));
}

std::optional<blockloop::Loop> Server::loopFor(net::ResponseWriter& w, net::Request& r) {
  auto folder = loopFolder(w, r);
  if (!folder) return std::nullopt;
  blockloop::Loop loop{.Repo = *folder,
                       .Local = nullptr,
                       .Class = "",
                       .Expensive = blockLoop_->Expensive,
                       .Node = blockLoop_->Node,
                       .Now = {}};
  // The composer is the class router of the runner's lane table, when it
  // has one.
  if (lanes_) loop.Local = std::make_shared<blockloop::RouterComposer>(lanes_->Router(), lanes_);
  // The ranker asks the decision rail about each candidate; when its
  // contract does not load the loop simply has none.
  std::string ledger;
  if (auto path = decide::LedgerPath()) ledger = *path;
  if (auto ranker = blockloop::NewRanker(decideClientFor(*folder), ledger, decide::ModeFor("block-pick"))) {
    loop.Ranker = std::make_shared<const blockloop::Ranker>(std::move(*ranker));
  }
  return loop;
}

Result<> Server::registerBlockLoop(net::Mux& mux) {
  return memberRoutes(mux, "registerBlockLoop",
                      {{"/workspaces/{id}/blocks/loop/solve", {{"POST", &Server::handleBlockLoopSolve}}},
                       {"/workspaces/{id}/blocks/loop/author", {{"POST", &Server::handleBlockLoopAuthor}}},
                       {"/workspaces/{id}/blocks/loop/verify", {{"POST", &Server::handleBlockLoopVerify}}},
                       {"/workspaces/{id}/blocks/loop/run", {{"POST", &Server::handleBlockLoopRun}}},
                       {"/workspaces/{id}/blocks/verified", {{"GET", &Server::handleBlockVerified}}}});
}

Result<> Server::registerBlockShelf(net::Mux& mux) {
  return memberRoutes(mux, "registerMap",
                      {{"/workspaces/{id}/blocks", {{"GET", &Server::handleBlocks}}},
                       {"/workspaces/{id}/blocks/shelf", {{"GET", &Server::handleBlockShelf}}},
                       {"/workspaces/{id}/blocks/drafts", {{"GET", &Server::handleBlockDrafts}}},
                       {"/workspaces/{id}/blocks/wrap", {{"POST", &Server::handleBlockWrap}}},
                       {"/workspaces/{id}/blocks/run", {{"POST", &Server::handleBlockRun}}}});
}

void Server::handleBlocks(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  if (!importer_) {
    writeErr(w, 503, "import_unavailable", "this runner was started without the import service");
    return;
  }
  auto graph = importer_->Blocks(r.Context(), std::get<0>(*ws));
  if (runnerkit::WriteFailed(w, graph, 500, "blocks_failed")) return;
  reply(w, 200, model::ToJSON(*graph));
}

void Server::handleBlockWrap(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  WrapBody body;
  if (!readStrictBody(w, r, kWrapBodyLimit, "bad_request", body)) return;
  auto entry = blockwork::Wrap(std::get<0>(*ws), body.definition);
  if (runnerkit::WriteFailed(w, entry, 422, "wrap_refused")) return;
  reply(w, 201, blockwork::ToJSON(*entry));
}

void Server::handleBlockDrafts(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  int limit = 0;
  if (auto n = base::Atoi(firstQuery(r, "limit"))) limit = std::min(*n, kMaxDraftLimit);
  auto found = blockdraft::Scan(std::get<0>(*ws), firstQuery(r, "q"), firstQuery(r, "status"), limit);
  if (runnerkit::WriteFailed(w, found, 500, "drafts_failed")) return;
  reply(w, 200, blockdraft::ToJSON(*found));
}

void Server::handleBlockRun(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  auto data = runnerkit::ReadBodyPrefix(r, kRunBodyLimit);
  if (runnerkit::WriteFailed(w, data, 400, "bad_request")) return;
  // Strictly: an object of the entry point and the inputs, nothing else.
  std::string entrypoint;
  std::map<std::string, Json> inputs;
  bool ok = false;
  if (auto v = base::Unmarshal(*data); v && v->is_object()) {
    ok = true;
    for (const auto& [key, value] : v->as_object()) {
      if (key == "entrypoint" && value.is_string()) {
        entrypoint = value.as_string();
      } else if (key == "inputs" && value.is_object()) {
        for (const auto& [port, in] : value.as_object()) inputs[port] = in;
      } else if (!(key == "inputs" && value.is_null())) {
        ok = false;
      }
    }
  }
  if (!ok || entrypoint.empty()) {
    writeErr(w, 400, "bad_request", "entrypoint and inputs are required");
    return;
  }
  const Acting acting(r.Context(), stopLife());
  auto ran = gorun::Run(acting.ctx, std::get<0>(*ws), entrypoint, inputs);
  if (!ran) {
    return runnerkit::RefuseError(w, ran.error(), {{gorun::ErrRefusal, 422, "run_refused"}}, 500, "run_failed");
  }
  reply(w, 200, gorun::ToJSON(*ran));
}

void Server::handleBlockLoopSolve(net::ResponseWriter& w, net::Request& r) {
  auto loop = loopFor(w, r);
  if (!loop) return;
  SolveBody body;
  if (!readLoopBody(w, r, body)) return;
  if (body.author && !loop->Expensive) {
    writeErr(w, 503, "no_authoring_model", kNoAuthoring);
    return;
  }
  runnerkit::BusyJob job(&jobs_);
  blockloop::SolveResult result;
  if (auto solved = loop->Solve(r.Context(), body.task, body.author, result); !solved) {
    if (Is(solved.error(), blockloop::ErrNoLocalLane)) {
      writeErr(w, 503, "no_local_lane", "composing needs a local model lane, and this runner has none");
    } else {
      writeErr(w, 422, "solve_failed", solved.error().Message());
    }
    return;
  }
  reply(w, 200, blockloop::ToJSON(result));
}

void Server::handleBlockLoopAuthor(net::ResponseWriter& w, net::Request& r) {
  auto loop = loopFor(w, r);
  if (!loop) return;
  // Checked before the body is read: a malformed body gets the same answer.
  if (!loop->Expensive) {
    writeErr(w, 503, "no_authoring_model", kNoAuthoring);
    return;
  }
  AuthorBody body;
  if (!readLoopBody(w, r, body)) return;
  runnerkit::BusyJob job(&jobs_);
  auto authored = loop->Author(r.Context(), body.need);
  if (runnerkit::WriteFailed(w, authored, 422, "author_failed")) return;
  reply(w, 200, blockloop::ToJSON(*authored));
}

void Server::handleBlockLoopVerify(net::ResponseWriter& w, net::Request& r) {
  auto at = loopFolder(w, r);
  if (!at) return;
  const std::string& folder = *at;
  VerifyBody body;
  if (!readStrictBody(w, r, kVerifyBodyLimit, "unreadable_body", body)) return;
  if (base::TrimSpace(body.by).empty()) body.by = "human";
  blockloop::NodeSandbox sandbox(rootedAt(blockLoop_->Node, folder));
  runnerkit::BusyJob job(&jobs_);
  auto verdict = blockloop::Verify(r.Context(), folder, &sandbox, body.by, kVerifyDoor, body.task, {},
                                   {.definition = std::move(body.definition), .source = std::move(body.source)});
  if (runnerkit::WriteFailed(w, verdict, 422, "verify_failed")) return;
  reply(w, 200, blockloop::ToJSON(*verdict));
}

void Server::handleBlockLoopRun(net::ResponseWriter& w, net::Request& r) {
  auto at = loopFolder(w, r);
  if (!at) return;
  const std::string& folder = *at;
  LoopRunBody body;
  if (!readLoopBody(w, r, body)) return;
  runnerkit::BusyJob job(&jobs_);
  blockloop::NodeSandbox runner(rootedAt(blockLoop_->Node, folder));
  const Acting acting(r.Context(), stopLife());
  auto ran = blockloop::RunVerified(acting.ctx, folder, body.name, body.inputs, &runner, kRunDoor, {});
  if (!ran) {
    const std::string message = ran.error().Message();
    if (base::Contains(message, "is not on the verified shelf")) {
      writeErr(w, 404, "block_not_verified", message);
    } else {
      writeErr(w, 422, "run_failed", message);
    }
    return;
  }
  reply(w, 200, blockloop::ToJSON(*ran));
}

void Server::handleBlockVerified(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  auto shelf = blockwork::Verified(std::get<0>(*ws));
  if (runnerkit::WriteFailed(w, shelf, 500, "shelf_failed")) return;
  reply(w, 200, blockwork::ToJSON(blockloop::Filter(std::move(*shelf), firstQuery(r, "q"))));
}

void Server::handleBlockShelf(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  auto catalog = blockwork::Load(std::get<0>(*ws));
  if (runnerkit::WriteFailed(w, catalog, 500, "shelf_failed")) return;
  reply(w, 200, blockwork::ToJSON(catalog->Search(firstQuery(r, "q"))));
}

}  // namespace qvl::server
