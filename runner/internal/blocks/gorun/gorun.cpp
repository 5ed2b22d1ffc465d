/*
 * Turns an entry point such as ./num/num.go#Sum and a set of JSON inputs into one call of that Go
 * function, and hands back its outputs. Run parses the name, asks blockdraft whether the function
 * is pure, reads the signature into a CallShape and checks the inputs against its ports, all
 * before it looks in the process-wide cache. On a miss, execute writes the main package generated
 * by source into a temporary folder, overlays it onto the module and reads one marked JSON line
 * back from the program's stdout. That line's keys are an agreement between source and execute, so
 * a change to one needs the other. Reasons for not running carry ErrRefusal, which CLI words
 * differently from other errors.
 */
#include "runner/internal/blocks/gorun/gorun.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <ostream>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/scoped_temp_dir.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/gosyntax/gosyntax.hpp"
#include "platform/proc/proc.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/blocks/blockdraft/blockdraft.hpp"

namespace qvl::gorun {

namespace {

using base::Json;
using gosyntax::File;

// Predeclared types that plain accepts by name. A named type of the repository, even one over int,
// is not in the list and so is refused.
constexpr std::string_view kPlain[] = {"string", "bool",  "byte",   "rune",   "any",    "int",
                                       "int8",   "int16", "int32",  "int64",  "uint",   "uint8",
                                       "uint16", "uint32", "uint64", "float32", "float64"};
// Covers the build as well as the run, since both happen inside one `go run`. The refusal in
// execute spells this value out as "1m30s", so the two change together.
constexpr auto kLimit = std::chrono::seconds(90);
constexpr size_t kMaxStdout = size_t{1} << 20;
constexpr size_t kMaxStderr = size_t{64} << 10;
// A longer build error keeps its last 600 bytes behind an ellipsis: of 700 bytes the first 100 are
// dropped.
constexpr size_t kMaxShownError = 600;

// Marks a message as a refusal, which callers test for with Is(error, ErrRefusal). Errors passed
// on from file access keep their own kind.
Error refuse(std::string why) { return Error(std::move(why), ErrRefusal); }

bool identifierStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Accepts ASCII names only, although Go itself allows Unicode letters. The name is later pasted
// unquoted into the generated source, so nothing but an identifier may get through.
bool goIdentifier(std::string_view s) {
  if (s.empty() || !identifierStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return identifierStart(c) || (c >= '0' && c <= '9'); });
}

struct Entry {
  std::string path, name;
};

// Splits "./num/clamp.go#Clamp" into path "num/clamp.go" and name "Clamp". The answer is spelled
// qvl::Result because a plain Result in this namespace is the outcome of a run.
qvl::Result<Entry> parseEntrypoint(std::string_view entrypoint) {
  if (!base::HasPrefix(entrypoint, "./")) {
    return Fail(refuse(fmt::format("entrypoint must be ./relative/file.go#Func, got {}", base::Quote(entrypoint))));
  }
  const std::string_view rest = entrypoint.substr(2);
  const size_t hash = rest.find('#');
  // Cleaning comes before the segment check below, so that check judges the path that will really
  // be opened. Without a '#', find gives npos and the whole rest is taken as the path.
  const std::string path = base::Clean(rest.substr(0, hash));
  const std::string name(hash == std::string_view::npos ? "" : rest.substr(hash + 1));
  // The order matters: goIdentifier turns away an empty name before name[0] is read. The capital
  // letter is Go's rule for export, and the harness calls from another package.
  if (hash == std::string_view::npos || !goIdentifier(name) || !(name[0] >= 'A' && name[0] <= 'Z') ||
      !base::HasSuffix(path, ".go")) {
    return Fail(refuse(fmt::format("entrypoint must name a Go file and an exported function, got {}",
                                   base::Quote(entrypoint))));
  }
  for (const auto& seg : base::Split(path, "/")) {
    // A ".." still present after cleaning leads out of the root. The prefix test also covers
    // hidden files and folders, and a path that cleans to ".hidden/x.go" is refused here.
    if (seg == ".." || base::HasPrefix(seg, ".") || seg == "vendor" || seg == "node_modules" ||
        seg.find('\0') != std::string::npos) {
      return Fail(refuse(fmt::format("{} is outside the project source surface", base::Quote(path))));
    }
  }
  return Entry{.path = path, .name = name};
}

// Whether a type expression can be typed in as JSON and shown back.
bool plain(const File& f, int t) {
  // Field gives a negative index for a part that is absent, and such a type counts as not plain.
  if (t < 0) return false;
  const std::string_view k = f.Kind(t);
  if (k == "type_identifier") return std::find(std::begin(kPlain), std::end(kPlain), f.Text(t)) != std::end(kPlain);
  if (k == "slice_type") return plain(f, f.Field(t, "element"));
  // Keys must be written as string because JSON object keys are strings. For map[string][]any the
  // check goes on to []any and then to any, and passes; map[int]string stops at its key.
  if (k == "map_type") {
    const int key = f.Field(t, "key");
    return key >= 0 && f.Text(key) == "string" && plain(f, f.Field(t, "value"));
  }
  // Only the empty interface{} passes, being the long form of any; one that lists methods or types
  // has children.
  if (k == "interface_type") return f.Children(t).empty();
  if (k == "parenthesized_type") {
    auto kids = f.Children(t);
    return kids.size() == 1 && plain(f, kids[0]);
  }
  // Pointers, fixed-size arrays, structs, channels, functions and qualified names such as
  // time.Duration all end here.
  return false;
}

// Reads the signature from the syntax tree alone, without resolving types, and fills the CallShape
// that source prints from. It refuses whatever could not be fed from JSON or shown as JSON, so
// such a function never reaches the toolchain.
qvl::Result<CallShape> readCall(const std::string& root, const Entry& e) {
  auto data = base::ReadFileBeneath(root, e.path, blockdraft::kMaxFileBytes);
  if (!data) return Fail(refuse(fmt::format("{} does not parse: {}", e.path, data.error().Message())));
  const File f = File::Parse(std::move(*data));
  if (f.FirstError()) return Fail(refuse(fmt::format("{} does not parse: {}", e.path, *f.FirstError())));
  int fn = -1;
  for (int top : f.Children(f.Root())) {
    if (f.Kind(top) == "package_clause") {
      for (int c : f.Children(top)) {
        // Go does not let a main package be imported, and the harness reaches its target by
        // import.
        if (f.Text(c) == "main") return Fail(refuse(e.path + " is package main: an entry point is not a seam"));
      }
    }
    if (f.Kind(top) == "function_declaration" && f.Text(f.Field(top, "name")) == e.name) fn = top;
  }
  if (fn < 0) return Fail(refuse(fmt::format("{} holds no top-level function {}", e.path, e.name)));
  if (f.Field(fn, "type_parameters") >= 0) {
    return Fail(refuse(e.path + " is generic: a type argument cannot be inferred from JSON"));
  }
  CallShape shape;
  shape.path = e.path;
  shape.name = e.name;
  shape.dir = base::Dir(e.path);
  int index = 0;
  // One declaration can hold several names: `a, b int` is a single field with two names and
  // becomes two params of the same type.
  for (int field : f.Children(f.Field(fn, "parameters"))) {
    const int type = f.Field(field, "type");
    const bool variadic = f.Kind(field) == "variadic_parameter_declaration";
    const std::string written(f.Text(type));
    std::vector<std::string> names;
    for (int n : f.Fields(field, "name")) names.emplace_back(f.Text(n));
    // An unnamed parameter gets one empty name, so the loop below still runs once for it.
    if (names.empty()) names.emplace_back();
    for (const auto& n : names) {
      Param p;
      // Matched by its written text, so a context package imported under another name is not
      // recognised and falls to the plain check, which refuses it.
      if (written == "context.Context" && !variadic) {
        p.context = true;
        p.goType = written;
      } else {
        // The index counts context parameters too: in `func F(context.Context, int)` the second
        // one becomes port "arg1".
        p.port = n.empty() || n == "_" ? fmt::format("arg{}", index) : n;
        // Inside a Go function `xs ...int` is a []int, so the harness declares that slice and
        // passes it on with "..." after it.
        p.goType = variadic ? "[]" + written : written;
        p.spread = variadic;
        if (!plain(f, type)) {
          return Fail(refuse(fmt::format("input {} has type {}: only plain values (string, numbers, bool, lists and "
                                         "string-keyed maps of those) can be typed in from here",
                                         base::Quote(p.port), variadic ? "..." + written : written)));
        }
      }
      shape.params.push_back(std::move(p));
      ++index;
    }
  }
  // Collects name and type node for each result, in order. `(v int, err error)` gives two entries,
  // and a bare `int` gives one with an empty name.
  std::vector<std::pair<std::string, int>> results;
  if (const int result = f.Field(fn, "result"); result >= 0) {
    if (f.Kind(result) == "parameter_list") {
      for (int field : f.Children(result)) {
        const auto names = f.Fields(field, "name");
        if (names.empty()) results.emplace_back("", f.Field(field, "type"));
        for (int n : names) results.emplace_back(std::string(f.Text(n)), f.Field(field, "type"));
      }
    } else {
      results.emplace_back("", result);
    }
  }
  size_t values = 0;
  // Counted ahead of the naming loop, because a lone unnamed value is called "result" while
  // several are numbered.
  for (const auto& [n, type] : results) values += f.Text(type) == "error" ? 0 : 1;
  size_t position = 0;
  for (const auto& [n, type] : results) {
    if (f.Text(type) == "error") {
      // isError has an entry for each result, but results has one for the values only. source
      // relies on both keeping declaration order.
      shape.isError.push_back(true);
      continue;
    }
    if (!plain(f, type)) {
      return Fail(refuse(fmt::format("{} returns {}: only plain values can be shown from here", e.name, f.Text(type))));
    }
    shape.isError.push_back(false);
    // The number skips errors: `(int, error, string)` gives "result0" and "result1".
    shape.results.push_back(n.empty() || n == "_" ? (values == 1 ? "result" : fmt::format("result{}", position)) : n);
    ++position;
  }
  if (shape.results.empty()) return Fail(refuse(e.name + " returns no value to show"));
  return shape;
}

// The Go text of a string.
std::string goString(std::string_view s) { return base::Marshal(Json(std::string(s))); }

// Gives the last non-empty line. The harness prints its answer last, so earlier stdout text is
// passed over.
std::string lastLine(std::string_view out) {
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  const size_t nl = out.rfind('\n');
  return std::string(nl == std::string_view::npos ? out : out.substr(nl + 1));
}

// Guards cache, which is shared by the whole process and lives as long as it does.
std::mutex cacheMu;
std::unordered_map<std::string, Result> cache;

// Hashes the package's Go files together with the function and the encoded inputs. Any edit in the
// folder, even to another file, therefore gives a new key and a new run.
qvl::Result<std::string> cacheKey(const std::string& root, const CallShape& shape, const std::string& inputs) {
  const std::string folder = shape.dir == "." ? root : base::Join(root, shape.dir);
  auto entries = base::ReadDir(folder);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    // Test files are left out since `go run` does not compile them; editing one keeps cached
    // answers valid.
    if (e.is_dir || !base::HasSuffix(e.name, ".go") || base::HasSuffix(e.name, "_test.go")) continue;
    names.push_back(e.name);
  }
  // Sorted so that the key does not depend on the order in which the folder is listed.
  std::sort(names.begin(), names.end());
  base::Sha256Stream h;
  for (const auto& n : names) {
    auto body = base::ReadFileBeneath(root, shape.dir == "." ? n : shape.dir + "/" + n, blockdraft::kMaxFileBytes);
    if (!body) return Fail(body.error());
    // Each file goes in as name, NUL, size, NUL, body. The size marks where a body ends, so two
    // different sets of files cannot run together into the same byte sequence.
    h.Update(n);
    h.Update(std::string_view("\0", 1));
    h.Update(std::to_string(body->size()));
    h.Update(std::string_view("\0", 1));
    h.Update(*body);
  }
  h.Update(std::string_view("\0", 1));
  h.Update(shape.path + "#" + shape.name);
  h.Update(std::string_view("\0", 1));
  h.Update(inputs);
  return h.FinishHex();
}

struct Module {
  std::string folder;  // relative to the root, "." for the root
  std::string path;
};

// Climbs from the function's folder to the nearest go.mod. For "a/b" it tries a/b/go.mod, then
// a/go.mod, then go.mod, and never looks above the root.
qvl::Result<Module> module(const std::string& root, const std::string& dir) {
  std::string at = dir;
  for (;;) {
    const std::string rel = at == "." ? "go.mod" : at + "/go.mod";
    // A go.mod that cannot be read is treated like an absent one, and the climb goes on.
    if (auto body = base::ReadFileBeneath(root, rel, blockdraft::kMaxFileBytes)) {
      for (const auto& line : base::Split(*body, "\n")) {
        const auto fields = base::Fields(line);
        if (fields.size() >= 2 && fields[0] == "module") {
          // go.mod allows the module path in double quotes, which are not part of the path.
          std::string_view name = fields[1];
          while (!name.empty() && name.front() == '"') name.remove_prefix(1);
          while (!name.empty() && name.back() == '"') name.remove_suffix(1);
          return Module{.folder = at, .path = std::string(name)};
        }
      }
      return Fail(refuse(fmt::format("{}/go.mod names no module", at)));
    }
    if (at == "." || at == "/" || at.empty()) return Fail(refuse(fmt::format("no go.mod above {}: not a Go module", dir)));
    at = base::Dir(at);
  }
}

// Builds and runs the harness once, without consulting the cache. A Go error or a panic in the
// function comes back as a Result with error set; a failed Result means that no answer was
// obtained.
qvl::Result<Result> execute(const Context& ctx, const std::string& root, const CallShape& shape, const std::string& inputs) {
  auto mod = module(root, shape.dir);
  if (!mod) return Fail(mod.error());
  std::string import_path = mod->path;
  if (shape.dir != mod->folder) {
    // Folder "sub" and dir "sub/num" give "num", the 1 skipping the slash. With module path
    // example.com/m that makes example.com/m/num.
    const std::string rel = mod->folder == "." ? shape.dir : shape.dir.substr(mod->folder.size() + 1);
    import_path += "/" + rel;
  }
  auto tmp = base::ScopedTempDir::Make("qvl-blockrun-");
  if (!tmp) return Fail(tmp.error());
  const std::string main_go = base::Join(tmp->path(), "main.go");
  if (auto w = base::WriteFileAtomic(main_go, source(shape, import_path), 0600); !w) return Fail(w.error());
  // The root is made absolute with symlinks resolved, and both the overlay and the command use
  // that one form, so the paths in them match. If either step fails, the form reached so far is
  // kept.
  std::string real_root = root;
  if (auto abs = base::Abs(root)) real_root = *abs;
  if (auto real = base::EvalSymlinks(real_root)) real_root = *real;
  const std::string package_dir = shape.dir == "." ? real_root : base::Join(real_root, shape.dir);
  // A folder that exists only in the overlay. Lying below the target package, it satisfies Go's
  // rule for internal packages, which only code under the parent of "internal" may import.
  const std::string virtual_dir = base::Join(package_dir, "qvlrun_virtual");
  const std::string overlay = base::Join(tmp->path(), "overlay.json");
  // The overlay maps a path the go command will look for to the file that really holds its
  // content.
  Json replace = Json::object({{base::Join(virtual_dir, "main.go"), main_go}});
  if (auto w = base::WriteFileAtomic(overlay, base::Marshal(Json::object({{"Replace", replace}})), 0600); !w) {
    return Fail(w.error());
  }
  auto [run_ctx, cancel] = WithTimeout(ctx, kLimit);
  // Cancels the context on every way out of this function, the early returns included.
  struct Cancel {
    std::function<void()>& fn;
    ~Cancel() { fn(); }
  } cancel_at_end{cancel};
  proc::Command cmd;
  cmd.argv = {"go", "run", "-overlay", overlay, virtual_dir};
  // Run from the module's folder, so that the go command finds the same go.mod that gave the
  // import path.
  cmd.dir = mod->folder == "." ? real_root : base::Join(real_root, mod->folder);
  // With the proxy off, a dependency that is not already on the machine makes the build fail
  // instead of being downloaded.
  cmd.env = proc::SetEnv(proc::ChildEnv(), "GOPROXY", "off");
  cmd.stdin_data = inputs;
  cmd.max_output = kMaxStdout;
  auto ran = proc::Run(run_ctx, cmd);
  // The limit, or an earlier deadline of the caller's; a caller that went
  // away is told as a run that did not build or start.
  if (auto ended = run_ctx.Err(); ended && Is(*ended, ErrDeadlineExceeded)) {
    return Fail(refuse(fmt::format("{} did not finish in {}", shape.name, "1m30s")));
  }
  if (ran) {
    // The marker tells the harness's answer from other output that happens to be JSON. A valid
    // line counts whatever the exit code, so this comes before the failure check.
    if (auto v = base::Unmarshal(lastLine(ran->out)); v && v->is_object() && (*v)["qvlBlockrun"] == "v1") {
      Result r;
      if (const Json* o = v->find("outputs"); o != nullptr && o->is_object()) r.outputs = *o;
      if (const Json* e = v->find("error"); e != nullptr && e->is_string()) r.error = e->as_string();
      return r;
    }
  }
  const bool failed = !ran || ran->exit_code != 0;
  if (failed) {
    std::string why = ran ? std::string(base::TrimSpace(ran->err.substr(0, kMaxStderr))) : "";
    if (why.size() > kMaxShownError) why = "\u2026" + why.substr(why.size() - kMaxShownError);
    return Fail(refuse(fmt::format("{} did not build or start: {}", shape.name, why)));
  }
  // The program ended with code 0 but printed no marked line. That is not a reason to refuse the
  // function, so the error does not carry ErrRefusal.
  return Fail(Error("blockrun: the harness returned no result line"));
}

}  // namespace

// The "error" key is present only when there is something to tell, while "outputs" is there even
// when empty.
Json ToJSON(const Result& r) {
  Json j = Json::object({{"outputs", r.outputs}});
  if (!r.error.empty()) j["error"] = r.error;
  j["cached"] = r.cached;
  j["durationMs"] = r.durationMs;
  return j;
}

// Writes a main package that decodes stdin into typed variables, calls the function and emits one
// JSON line. The text must be valid Go for every shape readCall lets through, and Go rejects
// unused imports and variables, which explains several odd-looking lines.
std::string source(const CallShape& shape, std::string_view importPath) {
  std::string body;
  // The alias target makes the call independent of the package's own name. `var _ =
  // context.Background` keeps the context import in use when no parameter takes one.
  body += "package main\n\nimport (\n\t\"context\"\n\t\"encoding/json\"\n\t\"fmt\"\n\t\"os\"\n\n\ttarget " +
          goString(importPath) + "\n)\n\nvar _ = context.Background\n\n";
  // emit prints an empty line first, so text the function left without a newline cannot share the
  // answer's line. A value JSON cannot hold, such as NaN, turns into an error answer. The deferred
  // recover does the same for a panic, with empty outputs.
  body +=
      "func emit(outputs map[string]any, problem string) {\n"
      "\tline, err := json.Marshal(map[string]any{\"qvlBlockrun\": \"v1\", \"outputs\": outputs, \"error\": problem})\n"
      "\tif err != nil {\n"
      "\t\tline, _ = json.Marshal(map[string]any{\"qvlBlockrun\": \"v1\", \"outputs\": map[string]any{}, \"error\": "
      "\"result is not JSON: \" + err.Error()})\n"
      "\t}\n"
      "\tfmt.Println()\n"
      "\tfmt.Println(string(line))\n"
      "}\n\n"
      "func main() {\n"
      "\tdefer func() {\n"
      "\t\tif r := recover(); r != nil {\n"
      "\t\t\temit(map[string]any{}, fmt.Sprint(\"panic: \", r))\n"
      "\t\t}\n"
      "\t}()\n"
      "\tvar in map[string]json.RawMessage\n"
      "\tif err := json.NewDecoder(os.Stdin).Decode(&in); err != nil {\n"
      "\t\temit(map[string]any{}, \"inputs are not a JSON object: \"+err.Error())\n"
      "\t\treturn\n"
      "\t}\n";
  std::vector<std::string> args;
  for (size_t i = 0; i < shape.params.size(); ++i) {
    const Param& p = shape.params[i];
    if (p.context) {
      args.push_back("context.Background()");
      continue;
    }
    // Variables are named by position rather than by port, so a parameter called `in` or `err`
    // cannot clash with the harness's own names.
    const std::string var = fmt::format("p{}", i);
    body += fmt::format("\tvar {} {}\n", var, p.goType);
    // An input that was not given leaves the variable at its Go zero value; Sum without xs is
    // called with a nil slice and gives 0.
    body += fmt::format("\tif raw, ok := in[{}]; ok {{\n", goString(p.port));
    body += fmt::format("\t\tif err := json.Unmarshal(raw, &{}); err != nil {{\n", var);
    body += fmt::format("\t\t\temit(map[string]any{{}}, {}+err.Error())\n",
                        goString(fmt::format("input {} ({}): ", p.port, p.goType)));
    body += "\t\t\treturn\n\t\t}\n\t}\n";
    args.push_back(p.spread ? var + "..." : var);
  }
  std::vector<std::string> vars;
  for (size_t i = 0; i < shape.isError.size(); ++i) vars.push_back(fmt::format("r{}", i));
  // For Check(n int) (v int, err error) this writes `r0, r1 := target.Check(p0)`. There is at
  // least one variable, since readCall refuses a function without a value.
  body += fmt::format("\t{} := target.{}({})\n", base::Join(vars, ", "), shape.name, base::Join(args, ", "));
  body += "\tproblem := \"\"\n";
  // Goes backwards and stops at the first error found, so with several error results only the last
  // one is reported.
  for (size_t i = shape.isError.size(); i-- > 0;) {
    if (!shape.isError[i]) continue;
    body += fmt::format("\tif r{0} != nil {{\n\t\tproblem = r{0}.Error()\n\t}}\n", i);
    break;
  }
  std::vector<std::string> outs;
  size_t value = 0;
  for (size_t i = 0; i < shape.isError.size(); ++i) {
    if (shape.isError[i]) {
      // Only the last error is read above; this keeps any other from being an unused variable.
      body += fmt::format("\t_ = r{}\n", i);
      continue;
    }
    // value moves on only for non-error results, keeping results in step with the r variables. For
    // (error, int) the single output is paired with r1.
    outs.push_back(fmt::format("{}: r{}", goString(shape.results[value++]), i));
  }
  body += fmt::format("\temit(map[string]any{{{}}}, problem)\n}}\n", base::Join(outs, ", "));
  return body;
}

// The checks run from name to proof to signature to inputs, and the toolchain starts only after
// all have passed. Purity is asked for on each call, ahead of the cache, so a stored answer is not
// given for a function that has stopped being pure.
qvl::Result<Result> Run(const Context& ctx, const std::string& root, std::string_view entrypoint,
                        const std::map<std::string, Json>& inputs) {
  auto entry = parseEntrypoint(entrypoint);
  if (!entry) return Fail(entry.error());
  auto [draft, found] = blockdraft::DraftFor(root, entry->path, entry->name);
  if (!found) return Fail(refuse(fmt::format("{} holds no exported top-level function {}", entry->path, entry->name)));
  if (draft.status != "pure") {
    return Fail(refuse(fmt::format("{} is not proven pure right now ({}: {}); only a pure block runs without a gate",
                                   entry->name, draft.status, draft.why)));
  }
  auto shape = readCall(root, *entry);
  if (!shape) return Fail(shape.error());
  std::vector<std::string> ports;
  for (const auto& p : shape->params) {
    if (!p.context) ports.push_back(p.port);
  }
  // Names that match no port are refused, so a typing mistake does not pass as a missing input.
  // Ports without an input are allowed.
  for (const auto& [key, value] : inputs) {
    if (std::find(ports.begin(), ports.end(), key) == ports.end()) {
      return Fail(refuse(fmt::format("unknown input {}; {} takes {}", base::Quote(key), shape->name, base::Join(ports, ", "))));
    }
  }
  // std::map keeps the keys sorted.
  Json object = Json::object();
  for (const auto& [key, value] : inputs) object[key] = value;
  const std::string encoded = base::Marshal(object);
  // Measures the encoded object, so keys, quotes and braces count too.
  if (encoded.size() > kMaxInputs) return Fail(refuse(fmt::format("inputs exceed {} bytes", kMaxInputs)));
  auto key = cacheKey(root, *shape, encoded);
  if (!key) return Fail(key.error());
  // Held until return, through the build and run as well. Calls that reach this point go one at a
  // time, and a second equal call waits and then finds the first one's answer.
  std::lock_guard lock(cacheMu);
  if (auto it = cache.find(*key); it != cache.end()) {
    // Changes a copy; the stored entry keeps its own flag and duration.
    Result hit = it->second;
    hit.cached = true;
    hit.durationMs = 0;
    return hit;
  }
  const auto started = std::chrono::steady_clock::now();
  auto ran = execute(ctx, root, *shape, encoded);
  // Failures are not stored, so the next call tries again. A Go error or panic is an answer and is
  // stored like any other.
  if (!ran) return Fail(ran.error());
  ran->durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (cache.size() >= kMaxCached) cache.clear();
  cache[*key] = *ran;
  return ran;
}

// Exits with 2 for a wrong command line, 1 for a failed run or a function that reported an error,
// and 0 otherwise.
int CLI(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  if (words.empty() || words[0] == "-h" || words[0] == "--help") {
    err << "usage: qvl blocks run ./path/file.go#Func [--in '{\"port\": value}']\n"
           "                      [--dir <repo>]\n\n"
           "  run a Go function whose side is proven pure and print its outputs. Plain\n"
           "  values only; nothing is written to the repository; no network. A function\n"
           "  that is not proven pure right now is refused with the reason.\n";
    return 2;
  }
  flag::FlagSet fs("blocks run");
  fs.SetOutput(err);
  std::string* in = fs.String("in", "{}", "inputs as a JSON object keyed by input port name");
  std::string* dir_flag = fs.String("dir", ".", "repository root");
  // Flags are read from the second word on; the entry point has to come first.
  if (!fs.Parse(std::vector<std::string>(words.begin() + 1, words.end()))) return 2;
  std::string dir = *dir_flag;
  auto decoded = base::Unmarshal(*in);
  if (!decoded || !decoded->is_object()) {
    err << "qvl blocks run: --in must be a JSON object: "
        << (decoded ? "json: cannot unmarshal " + std::string(decoded->type_name()) + " into a JSON object"
                    : decoded.error().Message())
        << "\n";
    return 2;
  }
  std::map<std::string, Json> inputs;
  for (const auto& [k, v] : decoded->as_object()) inputs[k] = v;
  if (dir == ".") {
    if (auto wd = base::Abs(".")) dir = *wd;
  }
  // The background context has no deadline, so only the limit in execute bounds the run.
  auto r = Run(Context::Background(), dir, words[0], inputs);
  if (!r) {
    // A refusal quotes the repository's source and the toolchain's output:
    // the terminal is shown their control bytes, never handed them.
    if (Is(r.error(), ErrRefusal)) {
      err << "not run: " << term::Visible(r.error().Message()) << "\n";
    } else {
      err << "qvl blocks run: " << term::Visible(r.error().Message()) << "\n";
    }
    return 1;
  }
  out << base::MarshalIndent(ToJSON(*r)) << "\n";
  // The JSON is printed even when the function returned an error; only the exit code differs.
  return r->error.empty() ? 0 : 1;
}

}  // namespace qvl::gorun
