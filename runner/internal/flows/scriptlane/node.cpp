#include "runner/internal/flows/scriptlane/node.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::scriptlane {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(20);
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr size_t kMaxBody = size_t{1} << 20;
constexpr size_t kFailureTail = 2000;
// What a body may use: node's heap is bounded by its own flag, and the
// whole process (buffers outside the heap, node's own) by an address space
// limit. A body that reaches either is refused as out of memory long before
// the machine runs short.
constexpr int kHeapLimitMiB = 256;
constexpr uint64_t kAddressSpaceLimit = uint64_t{1} << 30;
constexpr std::string_view kOutOfMemory = "the body ran out of memory: a javascript block may use at most 256 MiB";

// Whether node's standard error says it died for want of memory: V8's
// fatal heap message, or an allocation the address space limit refused.
bool OutOfMemory(std::string_view err) {
  return err.find("heap out of memory") != std::string_view::npos ||
         err.find("Reached heap limit") != std::string_view::npos ||
         err.find("process out of memory") != std::string_view::npos ||
         err.find("Allocation failed") != std::string_view::npos ||
         err.find("std::bad_alloc") != std::string_view::npos;
}

// The harness is a CommonJS script that evaluates the body as a source
// text module of node's vm (in the harness's own context, so the body sees
// the ordinary globals), both for node's start-up under
// --disallow-code-generation-from-strings: that engine flag makes node
// refuse the compiled cache of every built-in module it loads after
// start-up, so each is compiled afresh. An ES-module harness importing
// "node:fs" pulls in node's whole stream stack (the module namespace reads
// every lazy export), and an import() of the body pulls in node's module
// loader, the promise file system and readline; a CommonJS require and a
// vm module load none of them. The body is still an ES module in a scope
// of its own: the harness's require, module and folder names are not in
// its sight, and it can link and import nothing.
constexpr std::string_view kHarness = R"js("use strict";
const { readFileSync, writeSync } = require("node:fs");
const { SourceTextModule } = require("node:vm");
const folder = __dirname;
// An allocation the sandbox's memory limits refuse surfaces as a RangeError
// (array buffers, wasm memory); it is said as what it is.
const outOfMemory = (e) =>
  e instanceof RangeError && /allocation failed|out of memory/i.test(String(e.message));
const failure = (e) =>
  outOfMemory(e) ? __OUT_OF_MEMORY__ : e && e.message !== undefined ? String(e.message) : String(e);
const cases = JSON.parse(readFileSync(folder + "/cases.json", "utf8"));
// Whether anything reached for the stdout stream (console.log does, lazily):
// its writes may still be queued when the body returns, and the result must
// come after them.
let stdoutTouched = false;
{
  const d = Object.getOwnPropertyDescriptor(process, "stdout");
  if (d && d.get && d.configurable) {
    Object.defineProperty(process, "stdout", {
      configurable: true, enumerable: d.enumerable,
      get() { stdoutTouched = true; return d.get.call(process); },
    });
  } else {
    stdoutTouched = true;
  }
}
// The sandbox clears the environment but names the working folder in PWD.
delete process.env.PWD;
for (const name of ["fetch", "WebSocket", "EventSource", "XMLHttpRequest", "navigator"]) {
  try { delete globalThis[name]; } catch {}
}
// A body whose promise never settles leaves node nothing to do: it exits
// with 13, as it does on an unsettled top-level await, and no result.
let settled = false;
process.on("exit", () => {
  if (!settled && !process.exitCode) process.exitCode = 13;
});
(async () => {
  let mod = null;
  let loadError = null;
  try {
    const body = new SourceTextModule(readFileSync(folder + "/block.mjs", "utf8"), { identifier: "block.mjs" });
    await body.link(() => {
      throw new Error("a body imports nothing");
    });
    await body.evaluate();
    mod = body.namespace;
  } catch (e) {
    loadError = failure(e);
  }
  const run = mod === null ? undefined : mod.run;
  const results = [];
  for (const c of cases) {
    if (loadError !== null) {
      results.push({ name: c.name, error: "the body does not load: " + loadError });
      continue;
    }
    if (typeof run !== "function") {
      results.push({ name: c.name, error: "the body exports no run function" });
      continue;
    }
    try {
      const out = await run(structuredClone(c.in));
      if (out === null || typeof out !== "object" || Array.isArray(out)) {
        results.push({ name: c.name, error: "run must return an object of output ports" });
        continue;
      }
      results.push({ name: c.name, outputs: JSON.parse(JSON.stringify(out)) });
    } catch (e) {
      results.push({ name: c.name, error: failure(e) });
    }
  }
  // Written to the descriptor directly when the body printed nothing:
  // process.stdout would build node's stream machinery, dozens of modules, for
  // one write. After a body that printed, the stream may hold writes not yet in
  // the pipe, so the result goes behind them through the stream. A pipe that
  // cannot take it all at once gets the rest through the stream after all.
  const bytes = Buffer.from("\n__MARK__" + JSON.stringify(results) + "\n");
  let off = 0;
  try {
    if (stdoutTouched) throw null;
    while (off < bytes.length) off += writeSync(1, bytes, off);
  } catch {
    process.stdout.write(bytes.subarray(off));
  }
  settled = true;
})();
)js";

struct Rule {
  base::Regex re;
  std::string_view message;
};

constinit const base::LazyRegex kExportRun(R"(\bexport\s+(async\s+)?function\s+run\s*\(|\bexport\s+const\s+run\s*=)");

const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = {
      {base::Regex::MustCompile(R"(\bimport\b)"), "imports are not allowed: a verified body is self-contained"},
      {base::Regex::MustCompile(R"(\brequire\s*\()"), "require is not allowed: a verified body is self-contained"},
      {base::Regex::MustCompile(R"(\bprocess\b)"), "process is not reachable from a pure body"},
      {base::Regex::MustCompile(R"(\bglobalThis\b)"), "globalThis is not reachable from a pure body"},
      {base::Regex::MustCompile(R"(\b(fetch|WebSocket|XMLHttpRequest|EventSource)\b)"),
       "network calls are effects, not pure logic"},
      {base::Regex::MustCompile(R"(\bDate\.now\b|\bnew\s+Date\s*\(\s*\)|\bperformance\.now\b)"),
       "reading the clock makes a body non-deterministic"},
      {base::Regex::MustCompile(R"(\bMath\.random\b|\bcrypto\b)"), "randomness makes a body non-deterministic"},
      {base::Regex::MustCompile(R"(\beval\s*\(|\bFunction\s*\()"), "code generation from strings is not allowed"},
      {base::Regex::MustCompile(R"(\bset(Timeout|Interval|Immediate)\b)"), "timers are not part of pure logic"},
  };
  return rules;
}

// Every number as a double, so that the digest sees the value node meant
// and not how the reader kept it.
base::Json Canonical(const base::Json& v) {
  if (v.is_integer()) return base::Json(v.as_double());
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const base::Json& e : v.as_array()) out.push_back(Canonical(e));
    return out;
  }
  if (v.is_object()) {
    // Outputs are read into a map first, so their keys are unique here.
    base::Json out = base::Json::object();
    out.as_object().reserve(v.as_object().size());
    for (const auto& [k, e] : v.as_object()) out.as_object().emplace_back(k, Canonical(e));
    return base::SortKeys(std::move(out));
  }
  return v;
}

// What the machine's node can do, probed once per program path.
struct Probe {
  std::string runtime;        // "node v20.20.2" or "node"
  NodeVersion version;        // 0.0 when unknown
  std::optional<Error> sandbox;  // why the sandbox cannot be made, if it cannot
};

std::mutex g_probe_mu;
std::map<std::string, Probe, std::less<>> g_probes;

// The folders of the read-only system the sandbox sees: /usr, the merged
// links beside it, and the node program's own tree when it lives elsewhere.
std::vector<std::string> SystemArgs(const std::string& node_real) {
  std::vector<std::string> a = {"--ro-bind", "/usr", "/usr"};
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    auto st = base::Lstat(top);
    if (!st) continue;
    if (st->is_symlink) {
      auto target = base::EvalSymlinks(top);
      if (!target) continue;
      a.insert(a.end(), {"--symlink", *target, top});
    } else if (st->is_dir) {
      a.insert(a.end(), {"--ro-bind", top, top});
    }
  }
  if (base::Exists("/etc/ld.so.cache")) a.insert(a.end(), {"--ro-bind", "/etc/ld.so.cache", "/etc/ld.so.cache"});
  if (!base::HasPrefix(node_real, "/usr/")) {
    const std::string tree = base::Dir(base::Dir(node_real));
    if (tree != "/") a.insert(a.end(), {"--ro-bind", tree, tree});
  }
  return a;
}

// Whether node warns that its permission model is experimental: it left
// that state in 22.13 and 23.5.
bool PermissionWarns(NodeVersion v) {
  return v.major < 22 || (v.major == 22 && v.minor < 13) || (v.major == 23 && v.minor < 5);
}

// Whether node can turn a kind of warning off: --disable-warning came in
// 20.11 and 21.3.
bool CanQuietWarnings(NodeVersion v) {
  return v.major >= 22 || (v.major == 21 && v.minor >= 3) || (v.major == 20 && v.minor >= 11);
}

}  // namespace

NodeVersion ParseNodeVersion(std::string_view printed) {
  const auto parts = base::Split(base::TrimPrefix(base::TrimSpace(printed), "v"), ".");
  auto number = [](std::string_view digits) {
    auto n = base::ParseInt(digits, 10);
    return n && *n >= 0 && *n < 10000 ? static_cast<int>(*n) : -1;
  };
  if (parts.size() < 2 || number(parts[0]) <= 0 || number(parts[1]) < 0) return {};
  return {.major = number(parts[0]), .minor = number(parts[1])};
}

std::vector<std::string> SandboxArgv(const std::string& bwrap, const std::string& node_real, NodeVersion v,
                                     const std::string& folder, std::vector<std::string> node_args) {
  const int major = v.major;
  std::vector<std::string> argv = {bwrap, "--unshare-all", "--die-with-parent", "--new-session", "--clearenv"};
  for (std::string& s : SystemArgs(node_real)) argv.push_back(std::move(s));
  argv.insert(argv.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  if (!folder.empty()) argv.insert(argv.end(), {"--ro-bind", folder, folder, "--chdir", folder});
  argv.push_back("--");
  argv.push_back(node_real);
  if (major > 0) {
    argv.push_back(major >= 22 ? "--permission" : "--experimental-permission");
    if (!folder.empty()) argv.push_back("--allow-fs-read=" + folder);
    argv.push_back("--disallow-code-generation-from-strings");
    if (PermissionWarns(v) && CanQuietWarnings(v)) argv.push_back("--disable-warning=ExperimentalWarning");
  }
  for (std::string& s : node_args) argv.push_back(std::move(s));
  return argv;
}

std::vector<std::string> HarnessArgs(NodeVersion v, const std::string& folder) {
  std::vector<std::string> args;
  if (v.major > 0 && !PermissionWarns(v) && CanQuietWarnings(v)) {
    args.push_back("--disable-warning=ExperimentalWarning");
  }
  args.push_back(fmt::format("--max-old-space-size={}", kHeapLimitMiB));
  args.push_back("--experimental-vm-modules");
  args.push_back(base::Join(folder, "harness.cjs"));
  return args;
}

namespace {

const Probe& ProbeNode(const Context& ctx, const std::string& node_real, const std::string& bwrap) {
  std::lock_guard lock(g_probe_mu);
  const std::string key = node_real + "\n" + bwrap;
  if (auto it = g_probes.find(key); it != g_probes.end()) return it->second;
  Probe p;
  p.runtime = "node";
  proc::Command v;
  v.argv = {node_real, "--version"};
  v.env = std::vector<std::string>{};
  v.timeout = kProbeTimeout;
  v.max_output = 4096;
  if (auto out = proc::Run(ctx, v); out && out->exit_code == 0 && !out->timed_out) {
    const std::string ver = base::TrimSpace(out->out);
    p.runtime = "node " + ver;
    p.version = ParseNodeVersion(ver);
  }
  if (bwrap.empty()) {
    p.sandbox = Error("bwrap (bubblewrap) is not installed");
  } else {
    proc::Command s;
    s.argv = SandboxArgv(bwrap, node_real, {}, "", {"--version"});
    s.env = std::vector<std::string>{};
    s.timeout = kProbeTimeout;
    s.max_output = 64 << 10;
    auto out = proc::Run(ctx, s);
    if (!out) {
      p.sandbox = out.error();
    } else if (out->exit_code != 0 || out->timed_out) {
      std::string why = base::TrimSpace(out->err);
      p.sandbox = Error(why.empty() ? proc::ExitText(*out) : why);
    }
  }
  return g_probes.emplace(key, std::move(p)).first->second;
}

// Removes the call's folder however the call ends.
struct FolderGuard {
  std::string path;
  ~FolderGuard() {
    if (!path.empty()) (void)base::RemoveAll(path);
  }
};

}  // namespace

std::string_view HarnessText() { return kHarness; }

base::Json ToJSON(const Case& c) {
  base::Json o = base::Json::object();
  o["name"] = c.name;
  o["in"] = c.in ? model::ToJSON(*c.in) : base::Json();
  return o;
}

base::Json ToJSON(const Outcome& o) {
  base::Json j = base::Json::object();
  j["name"] = o.name;
  if (!o.outputs.empty()) j["outputs"] = model::ToJSON(o.outputs);
  if (!o.error.empty()) j["error"] = o.error;
  return j;
}

constexpr auto kOutcomeFields = base::JsonFields(
    base::Key("name", &Outcome::name), base::Key("outputs", &Outcome::outputs), base::Key("error", &Outcome::error));
Result<> FromJSON(const base::Json& v, Outcome& o) { return base::DecodeFields(v, o, "Outcome", kOutcomeFields); }

Result<> CheckSource(std::string_view source) {
  if (base::TrimSpace(source).empty()) return Failf("the body is empty");
  if (!kExportRun->Match(source)) return Failf("the body must export function run(inputs)");
  for (const Rule& r : Rules()) {
    if (r.re.Match(source)) return Fail(Error(std::string(r.message)));
  }
  return Ok();
}

Result<std::vector<Outcome>> ParseOutcomes(std::string_view doc) {
  auto v = base::Unmarshal(doc);
  if (!v) return Fail(v.error());
  std::vector<Outcome> out;
  if (auto r = base::FromJSON(*v, out); !r) return Fail(r.error());
  return out;
}

std::string Digest(const std::vector<Outcome>& outcomes) {
  base::Json list = base::Json::array();
  for (const Outcome& o : outcomes) {
    base::Json j = base::Json::object();
    j["name"] = o.name;
    if (!o.outputs.empty()) j["outputs"] = Canonical(model::ToJSON(o.outputs));
    if (!o.error.empty()) j["error"] = o.error;
    list.push_back(std::move(j));
  }
  return "sha256:" + base::Sha256Hex(base::Marshal(list));
}

Result<port::Values> Node::Run(const Context& ctx, const model::BlockDef& def, const port::Values& inputs) {
  std::string_view ep = base::TrimPrefix(def.entrypoint, "./");
  const size_t hash = ep.find('#');
  const std::string_view file = ep.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : ep.substr(hash + 1);
  if (hash == std::string_view::npos || fragment != "run" || file.empty() || base::Contains(file, "..") ||
      base::HasPrefix(file, "/")) {
    return Failf("{}: a javascript block needs an entrypoint ./file.mjs#run", def.id);
  }
  // Read beneath Root only: no name, link or "." trick reaches outside it.
  auto body = base::ReadFileBeneath(Root, file, kMaxBody);
  if (!body) return Failf("{}: {}", def.id, body.error().Message());
  return RunSource(ctx, *body, inputs, def);
}

Result<port::Values> Node::RunSource(const Context& ctx, std::string_view source, const port::Values& inputs,
                                     const model::BlockDef& def) const {
  auto report = Call(ctx, source, {Case{.name = def.id, .in = inputs}});
  if (!report) return Failf("{}: {}", def.id, report.error().Message());
  if (report->outcomes.size() != 1) {
    return Failf("{}: the sandbox returned {} results for one call", def.id, report->outcomes.size());
  }
  Outcome& o = report->outcomes[0];
  if (!o.error.empty()) return Failf("{}: {}", def.id, o.error);
  return std::move(o.outputs);
}

Result<Report> Node::Call(const Context& ctx, std::string_view source, const std::vector<Case>& cases) const {
  if (auto r = CheckSource(source); !r) return Fail(r.error());
  auto node = proc::LookPath(Bin.empty() ? "node" : Bin);
  if (!node) return Failf("node is not installed on this machine; javascript blocks cannot run here");
  auto node_real = base::EvalSymlinks(*node);
  const std::string node_path = node_real ? *node_real : *node;
  std::string bwrap;
  if (auto b = proc::LookPath(Bwrap.empty() ? "bwrap" : Bwrap)) bwrap = *b;
  const Probe& probe = ProbeNode(ctx, node_path, bwrap);
  if (probe.version.major < 20) {
    return Failf("{} has no permission model (javascript blocks need node 20 or later); javascript blocks cannot run "
                 "here",
                 probe.runtime);
  }
  if (probe.sandbox) {
    return Failf("the sandbox for javascript blocks cannot be made on this machine ({}); javascript blocks cannot "
                 "run here",
                 probe.sandbox->Message());
  }

  auto made = base::MakeTempDir("qvl-block-");
  if (!made) return Fail(made.error());
  FolderGuard guard{*made};
  auto real = base::EvalSymlinks(*made);
  const std::string folder = real ? *real : *made;
  const std::string marker = "QVL-RESULT-" + base::RandomHex(16) + ":";

  base::Json list = base::Json::array();
  for (const Case& c : cases) list.push_back(ToJSON(c));
  auto cases_json = base::MarshalChecked(list);
  if (!cases_json) return Failf("test inputs do not encode as JSON: {}", cases_json.error().Message());
  const std::string harness = base::ReplaceAll(base::ReplaceAll(kHarness, "__MARK__", marker), "__OUT_OF_MEMORY__",
                                               base::Marshal(base::Json(std::string(kOutOfMemory))));
  for (const auto& [name, data] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"block.mjs", source}, {"cases.json", *cases_json}, {"harness.cjs", harness}}) {
    if (auto r = base::WriteFileExclusive(base::Join(folder, name), data, 0600); !r) return Fail(r.error());
  }

  const base::Duration limit = Timeout > base::Duration::zero() ? Timeout : base::Duration(kDefaultTimeout);
  proc::Command cmd;
  cmd.argv = SandboxArgv(bwrap, node_path, probe.version, folder, HarnessArgs(probe.version, folder));
  cmd.dir = folder;
  cmd.env = std::vector<std::string>{};
  cmd.stdin_data = "";
  cmd.timeout = limit;
  cmd.max_output = kMaxStdout;
  cmd.address_space_limit = kAddressSpaceLimit;
  auto out = proc::Run(ctx, cmd);
  if (!out) return Failf("the sandbox failed: {}", out.error().Message());
  if (out->timed_out) return Failf("the body did not finish within {}", base::FormatDuration(limit));
  if (out->exit_code != 0 && !out->canceled && OutOfMemory(out->err)) return Fail(Error(std::string(kOutOfMemory)));
  if (out->exit_code != 0 || out->canceled) {
    std::string err = base::TrimSpace(base::TruncateBytes(out->err, kMaxStderr));
    err = std::string(base::TailBytes(err, kFailureTail));
    return Failf("the sandbox failed: {}", err.empty() ? proc::ExitText(*out) : err);
  }
  // Only the call's own marker counts, and only its last occurrence: a body
  // may print anything, markers of other shapes included.
  const size_t at = out->out.rfind(marker);
  if (at == std::string::npos) return Failf("the sandbox produced no result document");
  std::string_view doc = std::string_view(out->out).substr(at + marker.size());
  if (auto nl = doc.find('\n'); nl != std::string_view::npos) doc = doc.substr(0, nl);
  auto outcomes = ParseOutcomes(doc);
  if (!outcomes) return Failf("the sandbox result does not parse: {}", outcomes.error().Message());
  Report report;
  report.digest = Digest(*outcomes);
  report.outcomes = std::move(*outcomes);
  report.runtime = probe.runtime;
  return report;
}

}  // namespace qvl::scriptlane
