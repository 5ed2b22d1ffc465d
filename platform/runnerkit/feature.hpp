// The types through which a runner feature meets the runner: `Feature`,
// `Host`, `Machine`, `Cloud`, `Methods`, the data kinds of the egress check,
// and `CloudPass`, which hands a request through to the control plane.
//
// A feature is a name, a route function and an answers table. The route
// function registers the feature's routes on the router, each behind
// `Host::Guard` (token required; a feature can never register a token-free
// route):
//
//   runnerkit::Feature TimerFeature() {
//     return {
//         .Name = "timer",
//         .Routes = [](net::Mux& mux, runnerkit::Host& host) -> Result<> {
//           return mux.Handle("/timer", host.Guard({{"GET", handleTimer}}));
//         },
//         .Answers = {{"GET /timer 200", {{TimerState{}}}}},
//     };
//   }
#pragma once

#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/fwd.hpp"

namespace qvl::base {
class Logger;
}  // namespace qvl::base

namespace qvl::runnerkit {

// An HTTP handler; the same type as net::Handler.
using Handler = std::function<void(net::ResponseWriter&, net::Request&)>;

// A route's method table: HTTP method ("GET", "POST", "PUT", "PATCH",
// "DELETE", matched exactly) to its handler; one table per route pattern,
// guarded as one route.
using Methods = std::map<std::string, Handler, std::less<>>;

// Wraps a method table in the server's route guard (token required); the
// route packages take one and register every table through it.
using Guard = std::function<Handler(Methods)>;

// Resolves the request's path value `id` to the workspace's physical folder
// (links resolved) and the id; writes 400 "bad_request" or 404 "not_found"
// itself and gives nothing then.
using WorkspaceDir =
    std::function<std::optional<std::tuple<std::string, std::string>>(net::ResponseWriter&, net::Request&)>;
// `WorkspaceDir` for a handler that needs the folder alone.
using WorkspaceFolder = std::function<std::optional<std::string>(net::ResponseWriter&, net::Request&)>;

// A kind of data asked about in `Machine::MayLeave`: one of the nine kinds
// of the egress table.
using DataKind = std::string_view;
inline constexpr DataKind kKindCode = "code";
inline constexpr DataKind kKindNotes = "notes";
inline constexpr DataKind kKindDecisions = "decisions";
inline constexpr DataKind kKindRecordings = "recordings";
inline constexpr DataKind kKindPaths = "paths";
inline constexpr DataKind kKindRepoNames = "repo_names";
inline constexpr DataKind kKindSessionTitles = "session_titles";
inline constexpr DataKind kKindMetrics = "metrics";
inline constexpr DataKind kKindPresence = "presence";

// What a `Cloud` returns when this machine holds no device token; recognised
// by identity through any wrapping (`Is`).
inline constexpr Sentinel ErrNotLinked{
    "this machine is not linked to an account: put the device token in QUORVEL_M2M_TOKEN or "
    "~/.quorvel/m2m.token"};

// The body of a control-plane call: none, bytes sent unchanged, or a value
// sent as JSON.
struct CloudBody {
  enum class Kind { kNone, kBytes, kJSON };
  Kind kind = Kind::kNone;
  std::string bytes;
  base::Json json;

  // A body sent byte for byte.
  [[nodiscard]] static CloudBody Raw(std::string data) { return {Kind::kBytes, std::move(data), {}}; }
  // A body encoded as JSON.
  [[nodiscard]] static CloudBody JSON(base::Json value) { return {Kind::kJSON, {}, std::move(value)}; }
};

// The control plane's answer to one call.
struct CloudReply {
  int status = 0;
  std::string body;
};

// Calls to the control plane, as a feature sees it.
class Cloud {
 public:
  virtual ~Cloud() = default;
  // Calls the control plane: `path` is relative to its base address;
  // `headers` may be null. Fails with (a wrap of) ErrNotLinked when the
  // machine holds no device token.
  [[nodiscard]] virtual Result<CloudReply> Do(const Context& ctx, std::string_view method, std::string_view path,
                                              const CloudBody& body, const net::Header* headers) = 0;
  // Ok when this machine is linked to an account, else ErrNotLinked.
  [[nodiscard]] virtual Result<> Linked() = 0;
};

// A background task body: runs until `ctx` ends or its work is done.
using Task = std::function<Result<>(const Context& ctx)>;

// What a feature may ask of the machine, without HTTP.
class Machine {
 public:
  virtual ~Machine() = default;
  // The control plane.
  [[nodiscard]] virtual runnerkit::Cloud& Cloud() = 0;
  // The folder of that name in the product's data home.
  [[nodiscard]] virtual std::string DataDir(std::string_view name) = 0;
  // Runs git in `folder` with the runner's git settings; the output.
  [[nodiscard]] virtual Result<std::string> Git(const Context& ctx, std::string_view folder,
                                                std::vector<std::string> args) = 0;
  // Runs `fn` as the named, panic-safe background task `name`. Its Context
  // ends with `ctx` or when the machine goes, and the machine waits for it.
  virtual void Go(const Context& ctx, std::string name, Task fn) = 0;
  // A structured logger whose records carry `module` = `module`.
  [[nodiscard]] virtual base::Logger Log(std::string_view module) = 0;
  // Whether data of `kind` about `folder` may leave the machine (only when
  // the egress verdict for the folder's zone is "allow").
  [[nodiscard]] virtual bool MayLeave(DataKind kind, std::string_view folder) = 0;
  // `path` with symbolic links resolved.
  [[nodiscard]] virtual std::string RealPath(std::string_view path) = 0;
  // The full path of a tool program, or "" when it is not found.
  [[nodiscard]] virtual std::string Tool(std::string_view name) = 0;
};

// What the runner offers a feature: the `Machine` operations plus the
// HTTP-bound ones. In slot order: Cloud, DataDir, Git, Go, Guard, Log,
// MayLeave, RealPath, Tool, Workspace, WorkspaceDir, WorkspacesRoot.
class Host : public Machine {
 public:
  // The runner's route guard around a method table (token required).
  [[nodiscard]] virtual Handler Guard(Methods methods) = 0;
  // The folder of workspace `id`; on failure the refusal (400 or 404) is
  // already written and the result is empty.
  [[nodiscard]] virtual std::optional<std::string> Workspace(net::ResponseWriter& w, std::string_view id) = 0;
  // The folder of the request's path value `id`, as `Workspace`.
  [[nodiscard]] virtual std::optional<std::string> WorkspaceDir(net::ResponseWriter& w, net::Request& r) = 0;
  // The workspaces root folder.
  [[nodiscard]] virtual std::string WorkspacesRoot() = 0;
};

// The possible answer shapes of one answers-table entry: one empty value per
// answer type (a single-shape entry holds one).
struct AnyOf {
  std::vector<base::Json> shapes;
};

// A feature's answers table: "METHOD /pattern STATUS" (for example
// "GET /browser/sessions 200") to the shapes it may answer with.
using Answers = std::map<std::string, AnyOf>;

// One runner feature.
struct Feature {
  // The feature's name.
  std::string Name;
  // Registers the feature's routes on the router, every one behind
  // `Host::Guard`.
  std::function<Result<>(net::Mux& mux, Host& host)> Routes;
  // The answers table.
  runnerkit::Answers Answers;
};

// Registers `methods` at `pattern` behind `Host::Guard`; a pattern the
// router refuses fails as "feature <feature>: ...".
//
//   if (auto r = runnerkit::Guarded(mux, host, kName, "/timer", {{"GET", handleTimer}}); !r) return r;
[[nodiscard]] Result<> Guarded(net::Mux& mux, Host& host, std::string_view feature, std::string_view pattern,
                               Methods methods);

// A handler of the object serving the routes: one of its member functions,
// or a function that takes the object first.
template <class T>
using MemberOp = std::function<void(T&, net::ResponseWriter&, net::Request&)>;

// One route served by one object: its pattern and, per method, the member
// (or function of the object) that answers it.
template <class T>
struct MemberRoute {
  const char* pattern;
  std::vector<std::pair<const char*, MemberOp<T>>> methods;
};

// The method table of `row`, every method calling its member on `obj`,
// which lives as long as the handlers that hold it.
template <class T>
[[nodiscard]] Methods MemberMethods(const std::shared_ptr<T>& obj, const MemberRoute<T>& row) {
  Methods methods;
  for (const auto& [method, op] : row.methods) {
    methods[method] = [obj, op](net::ResponseWriter& w, net::Request& r) { op(*obj, w, r); };
  }
  return methods;
}

// Registers `rows` in order with `Guarded`, every method calling its member
// on `obj`, which lives as long as the routes that hold it.
//
//   return runnerkit::Members(mux, host, kName, port, std::span(kRows));
template <class T>
[[nodiscard]] Result<> Members(net::Mux& mux, Host& host, std::string_view feature, const std::shared_ptr<T>& obj,
                               std::span<const MemberRoute<T>> rows) {
  for (const MemberRoute<T>& row : rows) {
    if (auto r = Guarded(mux, host, feature, row.pattern, MemberMethods(obj, row)); !r) return r;
  }
  return Ok();
}

// One route of a feature whose service is off: its pattern, its methods
// (space-separated), and the code and message of its 503 answer.
struct OffRoute {
  std::string_view pattern;
  std::string_view methods;
  std::string_view code;
  std::string_view message;
};

// Registers `routes` in order behind `Host::Guard`, every method answering
// 503 with the route's code and message. Fails at the first pattern the
// router refuses, with the error wrapped as "feature <feature>: ...".
[[nodiscard]] Result<> RegisterOff(net::Mux& mux, Host& host, std::string_view feature,
                                   std::span<const OffRoute> routes);

// The names of `methods` (a `Methods` table, or the method list of a
// `MemberRoute`), space-separated, in their order ("GET PUT").
template <class Pairs>
[[nodiscard]] std::string MethodList(const Pairs& methods) {
  std::string out;
  for (const auto& [method, handler] : methods) out += (out.empty() ? "" : " ") + std::string(method);
  return out;
}

// The methods of `row`, space-separated, in table order ("GET PUT").
template <class T>
[[nodiscard]] std::string MethodList(const MemberRoute<T>& row) {
  return MethodList(row.methods);
}

// The off table of a feature that serves `rows` while its service is on:
// the same patterns and methods in the same order, every route answering
// 503 with `code` and `message`, so the two tables cannot drift apart.
// The routes point into the table, which therefore is neither copied nor
// moved.
//
//   static const runnerkit::OffTable off(liveRows(), kOffCode, kOffMessage);
//   return runnerkit::RegisterOff(mux, host, kName, off.Routes());
class OffTable {
 public:
  // `rows`: the member routes (an array or a vector of `MemberRoute`).
  template <class Rows>
  OffTable(const Rows& rows, std::string_view code, std::string_view message) {
    methods_.reserve(std::size(rows));
    for (const auto& row : rows) methods_.push_back(MethodList(row));
    size_t i = 0;
    for (const auto& row : rows) routes_.push_back({row.pattern, methods_[i++], code, message});
  }
  OffTable(const OffTable&) = delete;
  OffTable& operator=(const OffTable&) = delete;

  [[nodiscard]] std::span<const OffRoute> Routes() const { return routes_; }

 private:
  std::vector<std::string> methods_;
  std::vector<OffRoute> routes_;
};

// The routes of `first` and then those of `second`, as one table: the
// listing of a feature whose routes come from two tables.
//
//   static const std::vector<runnerkit::OffRoute> all = runnerkit::JoinRoutes(qaOff().Routes(), portOff().Routes());
[[nodiscard]] std::vector<OffRoute> JoinRoutes(std::span<const OffRoute> first, std::span<const OffRoute> second);

// Hands the request through to the control plane: calls `Do` of the
// machine's `Cloud` with the request's context, `method`, `path` and `body`
// (bytes, or none). A machine that is not linked answers 409
// "device_not_linked"; any other failure 502 "cloud_failed"; otherwise the
// control plane's status and at most the first 1 MiB of its body with
// "Content-Type: application/json". Returns the write's error.
Result<> CloudPass(net::ResponseWriter& w, net::Request& r, Machine& machine, std::string_view method,
                   std::string_view path, std::optional<std::string> body);

}  // namespace qvl::runnerkit
