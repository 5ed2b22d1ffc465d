// Borrowed MCP servers: the tools of the MCP servers a repository lists in
// its ".mcp.json", offered to the model beside the agent's own as
// "mcp__<server>__<tool>". Each server is a child process speaking JSON-RPC
// 2.0 over standard input and output, one message per line.
//
//   auto got = qvl::borrowed::MCPTools(ctx, root, ask_person);
//   for (const auto& note : got.notes) print_dim(note);
//   ... offer got.tools; a tool that is not read-only passes the gate ...
//   qvl::borrowed::CloseMCP(got.tools);
//
// A repository's file alone never starts anything: a server starts only
// once the person allowed that exact command line for that repository
// (remembered in ~/.quorvel/mcp-allowed.json). Servers get the child
// environment without any model road's credential, and a "${VAR}"
// reference to a credential variable is passed only to a server whose
// allowance named it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/agent/gate/gate.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/agent/tools/tool.hpp"
#include "runner/internal/models/message/message.hpp"

namespace qvl::borrowed {

// The most borrowed tools kept in a conversation.
inline constexpr size_t kMaxTools = 64;

// One server to start.
struct Spec {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  // Variables for the server, references already expanded; credential
  // references are not in it (see CredentialRefs).
  std::map<std::string, std::string> Env;
  // Keys of `env` whose value refers to a credential variable: key -> the
  // variable's name. Passed only when the allowance names them.
  std::map<std::string, std::string> CredentialRefs;
  std::string URL;

  // The command line as shown to the person (arguments quoted as needed),
  // with the credential variables it would receive.
  [[nodiscard]] std::string Shown() const;
};

// What ReadMCPServers found: the servers and the notes for the person.
struct Found {
  std::vector<Spec> specs;
  std::vector<std::string> notes;
};

// Reads ".mcp.json" in `root`. A missing file gives nothing at all.
[[nodiscard]] Found ReadMCPServers(const std::string& root);
// The same for the file's text.
[[nodiscard]] Found ParseMCPServers(std::string_view data);

// The variable a value refers to: "${NAME}" (blanks around it allowed).
[[nodiscard]] std::optional<std::string> VariableRef(std::string_view value);

// Expands references: returns the map and the names of referenced
// variables that were empty. References to credential variables go to
// `credential_refs` instead of being expanded.
[[nodiscard]] std::pair<std::map<std::string, std::string>, std::vector<std::string>> ExpandEnv(
    const std::map<std::string, std::string>& env, std::map<std::string, std::string>* credential_refs);

// The remembered allowances: which command lines the person let start, per
// repository.
class Allowances {
 public:
  // The store in `path` (default: ~/.quorvel/mcp-allowed.json).
  explicit Allowances(std::string path = "");
  [[nodiscard]] bool Allowed(const std::string& root, const Spec& spec) const;
  [[nodiscard]] Result<> Remember(const std::string& root, const Spec& spec);

 private:
  std::string path_;
};

// Asks the person whether a server may start; true to allow (and remember).
using AskFunc = std::function<bool(const Spec& spec)>;

// One running server.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request and its answer; a failed exchange stops the server.
  [[nodiscard]] Result<base::Json> Rpc(const Context& ctx, const std::string& method,
                                       const std::optional<base::Json>& params);
  // One notification; failures are ignored. A server that takes nothing
  // holds it until `ctx` ends.
  void Notify(const Context& ctx, const std::string& method);
  // Stops the server: its input closed and the process killed at once.
  void Close();
  [[nodiscard]] const std::string& Name() const { return name_; }

  struct Process;

 private:
  friend Result<std::pair<std::shared_ptr<Client>, std::vector<base::Json>>> StartMCP(const Context&,
                                                                                     const std::string&,
                                                                                     const Spec&, bool);
  Client() = default;
  void KillLocked();
  Result<base::Json> ReadAnswer(const Context& ctx, int64_t id, const std::string& method);

  std::string name_;
  std::unique_ptr<Process> proc_;
  std::mutex mu_;
  int64_t next_id_ = 0;
  bool dead_ = false;
  std::string buf_;
};

// Starts one server and runs the handshake (within 15 s): the client and
// the server's tool definitions. `with_credentials` passes the spec's
// credential references.
[[nodiscard]] Result<std::pair<std::shared_ptr<Client>, std::vector<base::Json>>> StartMCP(const Context& ctx,
                                                                                          const std::string& root,
                                                                                          const Spec& spec,
                                                                                          bool with_credentials);

// A borrowed tool.
struct Tool {
  std::shared_ptr<Client> client;
  std::string server;
  std::string toolName;
  // What the model sees: "mcp__<server>__<tool>", the server's description
  // and input schema ({"type":"object"} when it gave none).
  message::ToolDef def;
  bool readOnly = false;

  // A tool that is not read-only is an effect.
  [[nodiscard]] bool Effect() const { return !readOnly; }
  // The action the gate is asked about.
  [[nodiscard]] gate::Action Plan(std::string_view args) const;
  // Calls the tool (within 120 s): its text, or the tool's error text.
  [[nodiscard]] Result<std::string> Call(const Context& ctx, std::string_view args) const;
};

// The borrowed tools as the conversation's tools: each a `tools::Tool`
// that is a `tools::Planner` too.
[[nodiscard]] tools::ToolList AsTools(const std::vector<Tool>& borrowed);

// What MCPTools gathered.
struct Borrowed {
  std::vector<Tool> tools;
  std::vector<std::string> notes;
};

// Starts every allowed server of `root` concurrently and gathers their
// tools in server name order. A server not yet allowed is put to `ask`
// (in name order, before anything starts); without `ask` it is skipped
// with a note.
[[nodiscard]] Borrowed MCPTools(const Context& ctx, const std::string& root, const AskFunc& ask,
                                const Allowances& allowances = Allowances());

// The tokens the definitions add to every request: bytes of name,
// description and parameters, divided by 4.
[[nodiscard]] int BorrowedCost(const std::vector<Tool>& tools);
// Stops each distinct server behind the tools once.
void CloseMCP(const std::vector<Tool>& tools);
// The distinct server names, sorted, joined by ", ".
[[nodiscard]] std::string ServerNames(const std::vector<Tool>& tools);
// "%s· %d tools borrowed from %s · ~%d tokens in every request (--no-mcp
// turns it off)%s\n", or "" when nothing was borrowed.
[[nodiscard]] std::string BorrowedLine(const std::vector<Tool>& tools, const term::Palette& pal);

// The MCP state of a session.
struct MCPState {
  std::vector<std::string> configured;
  std::set<std::string> started;
  bool off = false;
};
[[nodiscard]] MCPState StateOf(const std::string& root, const std::vector<Tool>& tools);

}  // namespace qvl::borrowed
