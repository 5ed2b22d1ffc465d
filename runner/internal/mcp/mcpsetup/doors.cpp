/*
 * Speaks to MCP servers as a client and turns their replies into a one-line health check or a
 * snapshot document. For a snapshot, `docCmd` chooses between an in-memory session with the
 * program's own tools (`snapshotLocal`) and a remote address (`snapshotHTTP`); both fill a
 * `Gathered`, which `buildDoc` normalises into the `Doc` that `MarshalDoc` or `renderMarkdown`
 * writes. The session order is initialize, the initialized notification, then the lists. Remote
 * failures become problem sentences in the document instead of ending the run, so a partial
 * snapshot can still be printed.
 */
#include "runner/internal/mcp/mcpsetup/doors.hpp"

#include <chrono>
#include <ostream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/decisions/records.hpp"
#include "runner/internal/workspaces/mcpdoor/mcpdoor.hpp"
#include "runner/internal/mcp/mcplocal/serve.hpp"
#include "runner/internal/mcp/mcptools/registry.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::mcpsetup {

using base::Json;

namespace {

constexpr std::string_view kProtocol = "2025-06-18";
// Ceiling on the pages read from one list method, so a server that sends a cursor each time cannot
// keep the loop going.
constexpr int kMaxPages = 20;

std::string padName(std::string_view name) { return base::PadRight(name, 18); }

// A GET of a JSON object; none for anything else.
std::optional<Json> fetchJSON(std::string_view address) {
  // The request carries no token, so it reads only what the address gives without sign-in. A
  // failed request, another status and a body that is no object all end as the same nullopt, and
  // callers treat the result as optional.
  net::Client client;
  net::ClientRequest req;
  req.url = std::string(address);
  req.header.Set("Accept", "application/json");
  req.timeout = std::chrono::seconds(10);
  req.max_body = kMaxReply;
  auto resp = client.Do(Context::Background(), req);
  if (!resp || resp->status != 200 || resp->body.empty()) return std::nullopt;
  auto j = base::Unmarshal(resp->body);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// The scheme and host of an address, when it has a host.
std::optional<std::string> origin(std::string_view address) {
  auto sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = address.substr(sep + 3);
  // For `u@h:8443/mcp?x` after the scheme, the cut at the first of / ? # leaves `u@h:8443`, and
  // dropping everything up to the last @ leaves `h:8443`. The port stays.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty()) return std::nullopt;
  return std::string(address.substr(0, sep)) + "://" + std::string(host);
}

// The card is looked up at the root of the host, so the path of the address plays no part.
std::optional<Json> fetchCard(std::string_view address) {
  auto o = origin(address);
  if (!o) return std::nullopt;
  return fetchJSON(*o + "/.well-known/mcp-server-card");
}

DocAuth oauthAuth(std::string_view header) {
  DocAuth a;
  // The kind is set first, so each early return below still says "oauth" when the metadata cannot
  // be had.
  a.kind = "oauth";
  static const base::Regex re = base::Regex::MustCompile(R"re(resource_metadata="([^"]+)")re");
  auto m = re.FindSubmatch(header);
  if (!m || m->size() < 2) return a;
  auto meta = fetchJSON((*m)[1]);
  if (!meta) return a;
  if (const Json* servers = meta->find("authorization_servers"); servers != nullptr && servers->is_array()) {
    for (const Json& s : servers->as_array()) {
      if (s.is_string()) a.authorizationServers.push_back(s.as_string());
    }
  }
  // `servers` points into `meta`, so the move has to come after the loop.
  a.resourceMetadata = std::move(*meta);
  return a;
}

// A missing field and one of another type both read as an empty list, so callers cannot tell them
// apart.
std::vector<Json> listField(const Json& result, std::string_view key) {
  const Json* v = result.find(key);
  if (v == nullptr || !v->is_array()) return {};
  return v->as_array();
}

bool isJSONObject(const std::optional<Json>& v) { return v && v->is_object(); }

// The names of an object's members in the order they stand.
std::vector<std::string> objectKeys(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_object()) return out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// Only the name is required. An entry that is no object or has no usable name gives nullopt, which
// `buildDoc` counts as skipped.
std::optional<DocTool> docToolFromListed(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* name = v.find("name");
  if (name == nullptr || !name->is_string() || name->as_string().empty()) return std::nullopt;
  DocTool t;
  t.name = name->as_string();
  t.title = v["title"].as_string();
  t.description = v["description"].as_string();
  const Json* in = v.find("inputSchema");
  // A missing or null schema becomes {"type": "object"}, so the document has a schema for each
  // tool; other values are kept as the server sent them.
  t.inputSchema = in == nullptr || in->is_null() ? Json{{"type", "object"}} : *in;
  if (const Json* o = v.find("outputSchema"); o != nullptr && !o->is_null()) t.outputSchema = *o;
  if (const Json* a = v.find("annotations"); a != nullptr && a->is_object()) t.annotations = *a;
  // Comes after the annotations are stored, since the effect is derived from them; without
  // annotations it is "unknown".
  t.effect = effectOf(t.annotations);
  return t;
}

std::string nowISO() { return base::FormatRFC3339Milli(base::Time::Now().UTC()); }

}  // namespace

// Only a failed exchange is an error here. A reply with whatever status comes back as a `Reply`,
// so callers have to check `status` before they trust the body.
Result<Reply> rpcPostWith(std::string_view address, std::string_view token, std::string_view session,
                          std::string_view body) {
  net::Client client;
  net::ClientRequest req;
  req.method = "POST";
  req.url = std::string(address);
  req.header.Set("Content-Type", "application/json");
  // The HTTP transport of MCP lets a server answer with plain JSON or with an event stream, so
  // both are offered; `sseData` unpacks the second form.
  req.header.Set("Accept", "application/json, text/event-stream");
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + std::string(token));
  if (!session.empty()) req.header.Set("Mcp-Session-Id", std::string(session));
  req.body = std::string(body);
  req.timeout = std::chrono::seconds(10);
  req.max_body = kMaxReply;
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return Fail(resp.error());
  return Reply{.status = resp->status, .header = std::move(resp->header), .body = std::move(resp->body)};
}

Result<Reply> rpcPost(std::string_view address, std::string_view token, std::string_view body) {
  return rpcPostWith(address, token, "", body);
}

std::string firstLine(std::string_view body) {
  // Without a line feed `find` gives npos and the whole body is taken. The length limit then keeps
  // an error page from flooding a one-line message.
  std::string_view l = body.substr(0, body.find('\n'));
  l = base::TruncateBytes(l, 161);
  return std::string(l);
}

// Each path prints exactly one line, so the output for several servers stays one row per name.
void probeHTTP(std::ostream& out, std::string_view name, std::string_view address, std::string_view token) {
  const std::string who = padName(name);
  const auto start = std::chrono::steady_clock::now();
  auto r = rpcPost(address, token,
                   R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                   R"("capabilities":{},"clientInfo":{"name":"qvl-doctor","version":"1"}}})");
  // Measured before tools/list is sent, so the reported time covers the initialize call alone.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    out << who << " ✗ unreachable: " << r.error().Message() << "\n";
    return;
  }
  if (r->status == 401) {
    // A 401 with a challenge counts as success: the server is up and tells the client how to sign
    // in. Without the header there is no way on but a token.
    if (r->header.Has("WWW-Authenticate")) {
      out << who << fmt::format(" ✓ OAuth door answers ({}ms) — the agent's client signs you in on first use\n", ms);
    } else {
      out << who << " ✗ closed: 401 (export QUORVEL_MCP_TOKEN — the value lives in Doppler)\n";
    }
    return;
  }
  if (r->status != 200) {
    out << who << fmt::format(" ✗ {}: {}\n", r->status, firstLine(r->body));
    return;
  }
  auto list = rpcPost(address, token, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  if (!list) {
    out << who << " ✗ initialize ok, tools/list died: " << list.error().Message() << "\n";
    return;
  }
  auto j = base::Unmarshal(list->body);
  if (j && j->is_object()) {
    const Json& tools = (*j)["result"]["tools"];
    // An empty list is not enough for a pass; it falls through to the failure line at the end,
    // like an unreadable reply.
    if (tools.is_array() && !tools.empty()) {
      out << who << fmt::format(" ✓ {} tools ({}ms)\n", tools.size(), ms);
      return;
    }
  }
  out << who << " ✗ answered, but tools/list is empty or unreadable\n";
}

// Takes the result out of a JSON-RPC reply. The error member is looked at first and wins over a
// result, and an error of null counts as absent. A reply with code -32601 and message "no such
// method" gives "no such method (code -32601)".
Result<Json> rpcResult(std::string_view reply) {
  if (base::TrimSpaceView(reply).empty()) return Fail(Error("no reply"));
  auto j = base::Unmarshal(reply);
  if (!j || !j->is_object()) return Fail(Error("unreadable reply: " + firstLine(reply)));
  if (const Json* e = j->find("error"); e != nullptr && !e->is_null()) {
    return Fail(Errorf("{} (code {})", (*e)["message"].as_string(), (*e)["code"].as_int()));
  }
  const Json* res = j->find("result");
  // A null result is refused too, so a successful return holds a value other than null.
  if (res == nullptr || res->is_null()) return Fail(Error("reply without result"));
  return *res;
}

std::string sseData(const net::Header& header, std::string_view body) {
  const std::string ct = header.Get("Content-Type");
  // "text/event-stream" is 17 characters long, and the prefix test still matches when parameters
  // such as a charset follow. Other content types return the body unchanged.
  if (ct.size() < 17 || !base::HasPrefix(ct, "text/event-stream")) return std::string(body);
  std::string data;
  for (const std::string& l : base::Split(body, "\n")) {
    std::string_view line = l;
    // Event stream lines may end in CR LF, and splitting at the line feed leaves the CR behind.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Each `data:` line replaces the one before, so the last one is returned. A stream without any
    // gives "", which `rpcResult` reports as "no reply".
    if (base::HasPrefix(line, "data:")) data = base::TrimSpace(line.substr(5));
  }
  return data;
}

// Looks at `readOnlyHint` alone: true is "pure", false is "effect", and a missing or non-boolean
// hint is "unknown" rather than a guess. The other hints do not change the answer.
std::string effectOf(const std::optional<Json>& annotations) {
  if (!annotations || !annotations->is_object()) return "unknown";
  const Json* ro = annotations->find("readOnlyHint");
  if (ro == nullptr || !ro->is_bool()) return "unknown";
  return ro->as_bool() ? "pure" : "effect";
}

Doc buildDoc(Gathered g) {
  Doc d;
  d.format = "quorvel.mcp-doc.v1";
  // A time given by the caller is kept as it stands, which makes the document repeatable; the
  // clock is read only when there is none.
  d.takenAt = g.takenAt.empty() ? nowISO() : g.takenAt;
  d.source = std::move(g.source);
  // A reference into `g`, so `g.init` must not be moved from while the server fields are being
  // filled.
  const Json& init = g.init;
  d.server.protocolVersion = init["protocolVersion"].as_string();
  const Json& info = init["serverInfo"];
  d.server.name = info["name"].as_string().empty() ? "unknown" : info["name"].as_string();
  d.server.version = info["version"].as_string();
  d.server.title = info["title"].as_string();
  d.server.instructions = init["instructions"].as_string();
  d.capabilities = init["capabilities"].is_object() ? init["capabilities"] : Json::object();
  d.auth = std::move(g.auth);
  // Readers of the document can count on a kind being there, even when nothing was learned about
  // sign-in.
  if (d.auth.kind.empty()) d.auth.kind = "unknown";
  if (isJSONObject(g.card)) d.card = std::move(g.card);
  d.resources = std::move(g.resources);
  d.prompts = std::move(g.prompts);
  d.problems = std::move(g.problems);
  bool skipped = false;
  for (const Json& t : g.tools) {
    auto tool = docToolFromListed(t);
    if (!tool) {
      skipped = true;
      continue;
    }
    d.tools.push_back(std::move(*tool));
  }
  // One sentence covers all skipped entries, however many there were.
  if (skipped) d.problems.push_back("tools/list returned an entry without a name; it was skipped");
  return d;
}

// Runs the real server loop over string streams, so the document shows what a client would be
// told, not what the `Tool` records hold. A hidden tool is therefore absent.
Result<Doc> snapshotLocal(const std::vector<mcplocal::Tool>& tools, std::string_view taken_at) {
  // Three messages, one per line: initialize with id 1, a notification that has no id and so gets
  // no reply, and tools/list with id 2.
  std::istringstream in(
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                  R"("capabilities":{},"clientInfo":{"name":"qvl-doc","version":"1"}}})") +
      "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n");
  std::ostringstream out;
  if (auto r = mcplocal::Serve(Context::Background(), in, out, tools); !r) return Fail(r.error());
  // Replies are matched by id instead of by position. The raw line is kept because `rpcResult`
  // parses text.
  std::map<int64_t, std::string> by_id;
  for (const std::string& line : base::Split(out.str(), "\n")) {
    if (base::TrimSpaceView(line).empty()) continue;
    auto j = base::Unmarshal(line);
    if (!j || !j->is_object()) continue;
    const Json* id = j->find("id");
    if (id == nullptr || !id->is_number()) continue;
    by_id[id->as_int()] = line;
  }
  // If no reply with this id came, `[]` adds an empty string and `rpcResult` turns it into "no
  // reply".
  auto init = rpcResult(by_id[1]);
  if (!init) return Fail(Wrap(init.error(), "initialize"));
  Gathered g;
  g.source = DocSource{.url = "", .transport = "stdio", .command = "qvl mcp serve"};
  g.takenAt = std::string(taken_at);
  g.init = std::move(*init);
  g.auth.kind = "none";
  auto listed = rpcResult(by_id[2]);
  // A failed listing is noted as a problem, while a failed initialize above ends the snapshot:
  // without it there is nothing to say about the server.
  if (!listed) {
    g.problems.push_back("tools/list failed: " + listed.error().Message());
  } else {
    g.tools = listField(*listed, "tools");
  }
  return buildDoc(std::move(g));
}

// Returns a document in each case; what went wrong stands in `problems`, and `docCmd` derives the
// exit code from that.
Doc snapshotHTTP(std::string_view address, std::string_view token, std::string_view taken_at) {
  Gathered g;
  g.source = DocSource{.url = std::string(address), .transport = "http", .command = ""};
  g.takenAt = std::string(taken_at);
  // A first assumption from what is sent; the 401 branches below replace it.
  g.auth.kind = token.empty() ? "none" : "bearer";
  // Fetched apart from the session, so a card can be in the document even when the server demands
  // sign-in.
  g.card = fetchCard(address);
  auto r = rpcPostWith(address, token, "",
                       R"({"jsonrpc":"2.0","id":"initialize","method":"initialize","params":{"protocolVersion":)"
                       R"("2025-06-18","capabilities":{},"clientInfo":{"name":"qvl-doc","version":"1"}}})");
  if (!r) {
    g.problems.push_back("initialize failed: " + r.error().Message());
  } else if (r->status == 401 && r->header.Has("WWW-Authenticate")) {
    g.auth = oauthAuth(r->header.Get("WWW-Authenticate"));
    g.problems.push_back(
        "sign-in required: the door answers 401 with an OAuth challenge; tools are listed only for a signed-in client");
  } else if (r->status == 401) {
    // The earlier "none" or "bearer" is dropped, because the server refused the request without
    // saying what it wants.
    g.auth = DocAuth{.kind = "unknown", .resourceMetadata = std::nullopt, .authorizationServers = {}};
    g.problems.push_back(
        "initialize failed: 401 without an OAuth challenge (export QUORVEL_MCP_TOKEN for the owner door; the value "
        "lives in Doppler)");
  } else if (r->status == 200) {
    // Empty when the server keeps no session, and then later requests leave the header out.
    std::string session = r->header.Get("Mcp-Session-Id");
    auto init = rpcResult(sseData(r->header, r->body));
    if (!init) {
      g.problems.push_back("initialize failed: " + init.error().Message());
    } else {
      g.init = std::move(*init);
      (void)rpcPostWith(address, token, session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
      // Sends one request in the running session and returns its result. `session` is captured by
      // reference, so an id renewed by one reply is used by the next request.
      const auto call = [&](const std::string& method, const std::string& cursor) -> Result<Json> {
        Json body = Json::object();
        // The method name serves as the request id, which is enough because requests go out one at
        // a time.
        body["id"] = method;
        body["jsonrpc"] = "2.0";
        body["method"] = method;
        if (!cursor.empty()) body["params"] = Json{{"cursor", cursor}};
        auto rep = rpcPostWith(address, token, session, base::Marshal(body));
        if (!rep) return Fail(rep.error());
        if (std::string s = rep->header.Get("Mcp-Session-Id"); !s.empty()) session = s;
        if (rep->status != 200) return Fail(Errorf("{}: {}", rep->status, firstLine(rep->body)));
        return rpcResult(sseData(rep->header, rep->body));
      };
      const auto listAll = [&](const std::string& kind) {
        std::vector<Json> all;
        const std::string method = kind + "/list";
        std::string cursor;
        for (int page = 0;; ++page) {
          // The check comes before the request, so 20 pages are read and a 21st is never asked
          // for. The entries gathered so far are kept, as they are when a page fails.
          if (page == kMaxPages) {
            g.problems.push_back(
                fmt::format("{}: stopped after {} pages, the server kept sending nextCursor", method, kMaxPages));
            break;
          }
          auto res = call(method, cursor);
          if (!res) {
            g.problems.push_back(method + " failed: " + res.error().Message());
            break;
          }
          for (Json& v : listField(*res, kind)) all.push_back(std::move(v));
          cursor = (*res)["nextCursor"].as_string();
          // A missing or empty cursor marks the last page.
          if (cursor.empty()) break;
        }
        return all;
      };
      const Json& caps = g.init["capabilities"];
      // Tools are asked for in any case, but resources and prompts only when the server declares
      // them, so a server without them does not fill `problems` with failed calls.
      g.tools = listAll("tools");
      if (caps.is_object() && caps.contains("resources")) g.resources = listAll("resources");
      if (caps.is_object() && caps.contains("prompts")) g.prompts = listAll("prompts");
    }
  } else {
    g.problems.push_back(fmt::format("initialize failed: {}: {}", r->status, firstLine(r->body)));
  }
  return buildDoc(std::move(g));
}

// Members are written in the order they are set here, so moving a line changes the output. Empty
// optional texts are left out, while `capabilities`, `tools`, `resources`, `prompts` and
// `problems` are written even when empty.
std::string MarshalDoc(const Doc& d) {
  Json o = Json::object();
  o["format"] = d.format;
  o["takenAt"] = d.takenAt;
  Json src = Json::object();
  if (!d.source.url.empty()) src["url"] = d.source.url;
  src["transport"] = d.source.transport;
  if (!d.source.command.empty()) src["command"] = d.source.command;
  o["source"] = std::move(src);
  Json srv = Json::object();
  srv["name"] = d.server.name;
  if (!d.server.version.empty()) srv["version"] = d.server.version;
  if (!d.server.title.empty()) srv["title"] = d.server.title;
  srv["protocolVersion"] = d.server.protocolVersion;
  if (!d.server.instructions.empty()) srv["instructions"] = d.server.instructions;
  o["server"] = std::move(srv);
  o["capabilities"] = d.capabilities.is_object() ? d.capabilities : Json::object();
  Json auth = Json::object();
  auth["kind"] = d.auth.kind;
  if (d.auth.resourceMetadata) auth["resourceMetadata"] = *d.auth.resourceMetadata;
  if (!d.auth.authorizationServers.empty()) auth["authorizationServers"] = Json(d.auth.authorizationServers);
  o["auth"] = std::move(auth);
  if (d.card) o["card"] = *d.card;
  Json tools = Json::array();
  for (const DocTool& t : d.tools) {
    Json j = Json::object();
    j["name"] = t.name;
    if (!t.title.empty()) j["title"] = t.title;
    if (!t.description.empty()) j["description"] = t.description;
    j["inputSchema"] = t.inputSchema;
    if (t.outputSchema) j["outputSchema"] = *t.outputSchema;
    if (t.annotations) j["annotations"] = *t.annotations;
    j["effect"] = t.effect;
    tools.push_back(std::move(j));
  }
  o["tools"] = std::move(tools);
  o["resources"] = Json(Json::Array(d.resources));
  o["prompts"] = Json(Json::Array(d.prompts));
  o["problems"] = Json(d.problems);
  // Keeps the member an array when there is nothing to report.
  if (d.problems.empty()) o["problems"] = Json::array();
  return base::MarshalIndent(o) + "\n";
}

// Makes a text fit one cell of a markdown table: a bare | would end the cell and a line feed would
// end the row.
std::string cell(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c == '|') {
      s += "\\|";
    } else {
      s += c;
    }
  }
  // A run of white space that holds a line feed becomes one space.
  std::string out;
  size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    if (!space(s[i])) {
      out += s[i++];
      continue;
    }
    // Finds the run of white space from `i` to `j` and whether it holds a line feed. "a \n  b"
    // becomes "a b", while the two spaces in "a  b" are kept.
    size_t j = i;
    bool lf = false;
    while (j < s.size() && space(s[j])) lf |= s[j++] == '\n';
    out += lf ? std::string(" ") : s.substr(i, j - i);
    i = j;
  }
  return base::TrimSpace(out);
}

// Lists the argument names, with "?" after the optional ones: properties `task` and `limit` with
// `task` required give `task`, `limit?`. A required name that is not among the properties is not
// shown.
std::string argumentsOf(const Json& schema) {
  if (!schema.is_object()) return "";
  std::vector<std::string> names;
  std::set<std::string, std::less<>> required;
  // Names and required marks are collected first and joined after the loop, so it does not matter
  // which of the two members comes first in the schema.
  for (const auto& [k, v] : schema.as_object()) {
    if (k == "properties") {
      names.clear();
      std::set<std::string, std::less<>> seen;
      for (std::string& n : objectKeys(v)) {
        if (seen.insert(n).second) names.push_back(std::move(n));
      }
    } else if (k == "required" && v.is_array()) {
      required.clear();
      for (const Json& r : v.as_array()) {
        if (r.is_string()) required.insert(r.as_string());
      }
    }
  }
  std::vector<std::string> parts;
  for (const std::string& n : names) parts.push_back("`" + n + (required.contains(n) ? "" : "?") + "`");
  return base::Join(parts, ", ");
}

std::string renderMarkdown(const Doc& d) {
  int pure = 0, effect = 0, unknown = 0;
  for (const DocTool& t : d.tools) {
    if (t.effect == "pure") {
      ++pure;
    } else if (t.effect == "effect") {
      ++effect;
    } else {
      ++unknown;
    }
  }
  std::vector<std::string> parts;
  parts.push_back("server `" + d.server.name + "`" + (d.server.version.empty() ? "" : " " + d.server.version));
  parts.push_back("protocol " + d.server.protocolVersion);
  parts.push_back("auth " + d.auth.kind);
  // The address wins over the command; `snapshotHTTP` fills the first and `snapshotLocal` the
  // second.
  const std::string& where = !d.source.url.empty() ? d.source.url : d.source.command;
  if (!where.empty()) parts.push_back("`" + where + "`");
  // The bracket stays open because the unmarked count is added only when there is one, as in "5
  // tools (3 read, 1 effect, 1 unmarked)".
  std::string count = fmt::format("{} tools ({} read, {} effect", d.tools.size(), pure, effect);
  if (unknown > 0) count += fmt::format(", {} unmarked", unknown);
  parts.push_back(count + ")");
  std::vector<std::string> lines;
  lines.push_back(base::Join(parts, " · "));
  lines.push_back("");
  lines.push_back("| tool | kind | arguments | what it does |");
  lines.push_back("|---|---|---|---|");
  for (const DocTool& t : d.tools) {
    const std::string kind = t.effect == "pure" ? "read" : t.effect == "effect" ? "**effect**" : "?";
    // Argument names come from the server's schema, so they are escaped like the description.
    std::string args = cell(argumentsOf(t.inputSchema));
    if (args.empty()) args = "none";
    lines.push_back("| `" + t.name + "` | " + kind + " | " + args + " | " + cell(t.description) + " |");
  }
  if (!d.resources.empty()) {
    lines.push_back("");
    lines.push_back(fmt::format("Resources: {}.", d.resources.size()));
  }
  if (!d.prompts.empty()) {
    lines.push_back("");
    lines.push_back(fmt::format("Prompts: {}.", d.prompts.size()));
  }
  if (!d.problems.empty()) {
    lines.push_back("");
    lines.push_back("Problems while taking the snapshot:");
    lines.push_back("");
    for (const std::string& p : d.problems) lines.push_back("- " + cell(p));
  }
  return base::Join(lines, "\n") + "\n";
}

// Both the repository root and the journal path have to resolve before the tools can be built, and
// the first failure is returned.
Result<std::vector<mcplocal::Tool>> repoTools(const std::string& dir) {
  auto root = decisions::RepoRoot(dir);
  if (!root) return Fail(root.error());
  auto journal_path = journal::DefaultPath();
  if (!journal_path) return Fail(journal_path.error());
  return mcptools::Tools(*root, *journal_path);
}

int docCmd(const std::string& dir, std::string_view address, bool json, std::string_view taken_at, std::ostream& out,
           std::ostream& err) {
  // Checked before any server is contacted. A malformed time is a usage error with exit code 2,
  // while failures further down give 1.
  if (!taken_at.empty()) {
    if (auto t = base::ParseRFC3339(taken_at); !t) {
      err << "mcp doc: --taken-at must be an ISO timestamp like 2026-09-17T00:00:00.000Z: " << t.error().Message()
          << "\n";
      return 2;
    }
  }
  Doc d;
  if (!address.empty()) {
    std::string token;
    // The token is read for this one address only; other addresses are asked without it, so it is
    // not sent to a foreign host.
    if (address == mcpdoor::kOwnerDoor) {
      const char* v = std::getenv("QUORVEL_MCP_TOKEN");
      token = v == nullptr ? "" : v;
    }
    d = snapshotHTTP(address, token, taken_at);
  } else {
    auto tools = repoTools(dir);
    if (!tools) {
      err << "mcp doc: " << tools.error().Message() << "\n";
      return 1;
    }
    auto snap = snapshotLocal(*tools, taken_at);
    if (!snap) {
      err << "mcp doc: " << snap.error().Message() << "\n";
      return 1;
    }
    d = std::move(*snap);
  }
  // A door's own words are outside text: the markdown is made safe for a
  // terminal (the JSON form escapes every control character anyway).
  out << (json ? MarshalDoc(d) : term::Visible(renderMarkdown(d)));
  // Fails only when there are no tools and something went wrong. Problems beside a non-empty tool
  // list still exit with 0, as does a server that has no tools and reports no problem.
  return d.tools.empty() && !d.problems.empty() ? 1 : 0;
}

}  // namespace qvl::mcpsetup
