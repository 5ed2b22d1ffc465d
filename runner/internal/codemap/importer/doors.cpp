/*
 * Judges whether a name from outside the mapped code is a door to the outside world, known to be
 * pure, or neither. ExternalVerdict is the full decision: it tries package and member together,
 * then the one part it has, and for TypeScript falls back to the bare member name. MatchDoor and
 * IsKnownPure answer the narrower questions from tables held per language. The tables overlap on
 * purpose, so the order in which they are asked decides the answer. An unknown language or name
 * gives an empty verdict, which claims neither door nor pure.
 */
#include "runner/internal/codemap/importer/doors.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "platform/base/text.hpp"

namespace qvl::importer {
namespace {

// Names at position non_det_from or later, counted from 0, become non-deterministic, and so do
// those in extra_non_det wherever they stand. With 7, the eighth name is the first one marked.
// Adding a name before the boundary means raising the number too, or the last deterministic name
// slips over it.
std::vector<Door> Make(std::initializer_list<const char*> names, size_t non_det_from,
                       std::initializer_list<const char*> extra_non_det = {}) {
  std::vector<Door> out;
  size_t i = 0;
  for (const char* n : names) {
    bool nd = i++ >= non_det_from;
    for (const char* e : extra_non_det)
      if (std::string_view(e) == n) nd = true;
    out.push_back({n, nd});
  }
  return out;
}

// Position 7 is time.Now, so the clock and both rand packages are non-deterministic.
const std::vector<Door>& GoDoors() {
  static const auto t = Make({"net", "net/http", "os", "os/exec", "database/sql", "io/ioutil", "syscall", "time.Now",
                              "math/rand", "crypto/rand"},
                             7);
  return t;
}
// Position 9 is random; the two clock calls after it are marked as well.
const std::vector<Door>& PythonDoors() {
  static const auto t = Make({"open", "subprocess", "socket", "requests", "httpx", "urllib", "os", "pathlib", "sqlite3",
                              "random", "datetime.now", "time.time"},
                             9);
  return t;
}
// Position 88 is Date.now, where the clock, random and id sources begin. The four model clients
// stand far earlier among the service packages, so they are marked by name instead.
const std::vector<Door>& TsDoors() {
  static const auto t = Make(
      {"fetch", "XMLHttpRequest", "EventSource", "node:fs", "fs", "node:net", "net", "node:dns", "node:tls",
       "node:http", "node:https", "node:dgram", "node:child_process", "child_process", "node:worker_threads",
       "node:cluster", "node:process", "process.env", "localStorage", "sessionStorage", "indexedDB", "axios",
       "undici", "got", "ky", "node-fetch", "cross-fetch", "superagent", "ws", "socket.io-client", "socket.io",
       "graphql-request", "@apollo/client", "pg", "postgres", "mysql", "mysql2", "sqlite3", "better-sqlite3",
       "mongodb", "mongoose", "redis", "ioredis", "@prisma/client", "drizzle-orm", "kysely", "knex", "typeorm",
       "@libsql/client", "@aws-sdk", "aws-sdk", "@google-cloud", "firebase", "firebase-admin",
       "@supabase/supabase-js", "@azure", "@cloudflare/workers-types", "wrangler", "stripe", "twilio",
       "@sendgrid/mail", "resend", "nodemailer", "@slack/web-api", "octokit", "@octokit/rest", "livekit-server-sdk",
       "openai", "@anthropic-ai/sdk", "@google/generative-ai", "ollama", "fs-extra", "graceful-fs", "execa",
       "shelljs", "chokidar", "glob", "fast-glob", "rimraf", "tmp", "dotenv", "cosmiconfig", "pino", "winston",
       "@sentry/node", "@sentry/browser", "posthog-node", "@opentelemetry/api", "Date.now", "Math.random",
       "crypto.getRandomValues", "node:crypto", "uuid", "nanoid", "cuid2"},
      88, {"openai", "@anthropic-ai/sdk", "@google/generative-ai", "ollama"});
  return t;
}

// Expects `lang` already trimmed and in lower case, unlike DoorsFor. An entry also covers what
// lies below it: Go's "path" takes in "path/filepath", which is why the file-touching members of
// that package are listed in GoEffectMembers.
const std::vector<std::string>& PureList(std::string_view lang) {
  static const std::vector<std::string> go = {
      "strings",       "strconv",        "errors",         "sort",          "slices",        "maps",
      "bytes",         "unicode",        "regexp",         "encoding/json", "encoding/base64", "encoding/hex",
      "encoding/csv",  "math/big",       "container/heap", "container/list", "hash/fnv",     "path",
      "text/template", "html/template",  "crypto/sha256",  "crypto/sha1",   "crypto/sha512", "crypto/md5",
      "crypto/hmac",   "crypto/subtle",  "hash/crc32",     "hash/crc64",    "math/bits"};
  static const std::vector<std::string> py = {"json",     "re",     "math",   "itertools", "functools", "collections",
                                              "dataclasses", "typing", "decimal", "fractions", "string", "textwrap",
                                              "enum",     "abc",    "copy",   "heapq",     "bisect"};
  static const std::vector<std::string> ts = {
      "zod",   "yup",        "joi",        "valibot",   "superstruct", "ajv",        "type-fest", "lodash",
      "lodash-es", "ramda",  "immer",      "immutable", "deepmerge",   "fast-deep-equal", "dequal", "klona",
      "tslib", "clsx",       "classnames", "date-fns",  "ms",          "semver",     "qs",        "query-string",
      "js-yaml", "yaml",     "toml",       "papaparse", "marked",      "gray-matter", "minimatch", "picomatch",
      "chalk", "colorette",  "ansi-styles", "slugify",  "he",          "entities",   "decimal.js", "big.js",
      "bignumber.js"};
  static const std::vector<std::string> none;
  if (lang == "go") return go;
  if (lang == "python") return py;
  if (lang == "ts") return ts;
  return none;
}

// Built on first use: nothing is built while the program starts.
const std::vector<std::string>& GoEffectMembers() {
  // Mostly members of packages that are in no door list. A whole package may stand here too: "log"
  // covers "log.Printf".
  static const std::vector<std::string> k = {
      "time.Since", "time.Until", "fmt.Print",  "fmt.Printf", "fmt.Println", "fmt.Fprint",
      "fmt.Fprintf", "fmt.Fprintln", "fmt.Scan", "fmt.Scanf",  "fmt.Scanln",  "log",
      "flag",       "path/filepath.Walk", "path/filepath.WalkDir", "path/filepath.Glob", "path/filepath.Abs",
      "path/filepath.EvalSymlinks"};
  return k;
}

// Exceptions asked before the doors: "os.IsNotExist" is pure although "os" is a door, while
// "os.Open" stays one. TypeScript's "path" covers every member, such as "path.join".
const std::vector<std::string>& PureMembers(std::string_view lang) {
  static const std::vector<std::string> go = {
      "fmt.Sprint", "fmt.Sprintf", "fmt.Sprintln", "fmt.Errorf", "os.IsNotExist", "os.IsExist",
      "os.IsPermission", "os.IsTimeout", "time.Format", "time.Parse", "time.Date", "time.Unix",
      "time.Duration", "time.UTC", "time.Second", "time.Minute", "time.Hour", "time.Millisecond"};
  static const std::vector<std::string> ts = {"path"};
  static const std::vector<std::string> none;
  if (lang == "go") return go;
  if (lang == "ts") return ts;
  return none;
}

// Packages that say nothing about purity themselves, so the member alone decides. They are
// compared whole: a subpath of one does not count.
const std::set<std::string, std::less<>>& TsGlobals() {
  static const std::set<std::string, std::less<>> k = {"typescript", "global", "globalThis", "@types/node", "@types/web",
                                                         "lib.dom"};
  return k;
}

// Maps a bare member name to the full door name to report, so "readFile" becomes "fs.readFile".
// Only the last four entries, for clock and random values, are non-deterministic.
const std::map<std::string, Door, std::less<>>& TsMemberDoors() {
  static const auto t = [] {
    std::map<std::string, Door, std::less<>> m;
    for (const char* n : {"log", "error", "warn", "info", "debug", "trace"}) m[n] = {std::string("console.") + n, false};
    for (const char* n : {"exit", "cwd", "kill"}) m[n] = {std::string("process.") + n, false};
    for (const char* n : {"spawn", "spawnSync", "exec", "execSync", "fork"})
      m[n] = {std::string("child_process.") + n, false};
    for (const char* n : {"readFile", "readFileSync", "writeFile", "writeFileSync", "mkdirSync", "mkdtempSync",
                          "rmSync", "unlinkSync", "existsSync", "statSync", "readdirSync", "appendFileSync",
                          "copyFileSync", "renameSync", "createReadStream", "createWriteStream"})
      m[n] = {std::string("fs.") + n, false};
    for (const char* n : {"tmpdir", "homedir", "hostname"}) m[n] = {std::string("os.") + n, false};
    for (const char* n : {"fetch", "XMLHttpRequest", "setTimeout", "setInterval", "setImmediate"}) m[n] = {n, false};
    m["now"] = {"Date.now", true};
    m["random"] = {"Math.random", true};
    m["randomUUID"] = {"crypto.randomUUID", true};
    m["getRandomValues"] = {"crypto.getRandomValues", true};
    return m;
  }();
  return t;
}

// Judged by name whatever object the call is on, so "get" is pure here. ExternalVerdict reaches
// this table only for a global package or no package; "axios.get" has matched the door "axios"
// before that.
const std::set<std::string, std::less<>>& TsPureMembers() {
  static const std::set<std::string, std::less<>> k = {
      "stringify", "parse",      "slice",     "splice",   "push",       "pop",       "shift",      "unshift",
      "concat",    "map",        "filter",    "reduce",   "find",       "findIndex", "some",       "every",
      "sort",      "reverse",    "flat",      "includes", "indexOf",    "lastIndexOf", "join",     "split",
      "trim",      "trimStart",  "trimEnd",   "replace",  "replaceAll", "match",     "matchAll",   "test",
      "exec_regexp", "startsWith", "endsWith", "padStart", "padEnd",    "repeat",    "charAt",     "toLowerCase",
      "toUpperCase", "toString", "toISOString", "toFixed", "valueOf",   "keys",      "values",     "entries",
      "assign",    "freeze",     "isArray",   "from",     "of",         "has",       "get",        "set",
      "add",       "delete",     "clear",     "encodeURIComponent", "decodeURIComponent", "encodeURI", "decodeURI",
      "parseInt",  "parseFloat", "isNaN",     "isFinite", "structuredClone", "then", "catch",      "finally",
      "all",       "allSettled", "race",      "resolve",  "reject",     "json",      "text",       "atob",
      "btoa",      "min",        "max",       "abs",      "floor",      "ceil",      "round",      "sqrt",
      "pow",       "trunc",      "sign"};
  return k;
}

// True when `name` is `entry` or continues it after a separator: "os" covers "os/exec" and
// "os.Getenv" but not "osutil". The size check also keeps the read of the following character in
// range. Case counts.
bool Qualifies(std::string_view name, std::string_view entry) {
  if (name == entry) return true;
  if (name.size() <= entry.size() || name.substr(0, entry.size()) != entry) return false;
  char c = name[entry.size()];
  return c == '/' || c == '.' || c == ':';
}

bool AnyQualifies(std::string_view name, const std::vector<std::string>& list) {
  for (const auto& e : list)
    if (Qualifies(name, e)) return true;
  return false;
}

Verdict TsMember(std::string_view member) {
  Verdict v;
  const auto& doors = TsMemberDoors();
  if (auto it = doors.find(member); it != doors.end()) {
    v.door = it->second.Match;
    v.non_det = it->second.NonDeterministic;
    v.is_door = true;
  } else if (TsPureMembers().count(member)) {
    v.is_pure = true;
  }
  return v;
}

}  // namespace

const std::vector<Door>& DoorsFor(std::string_view lang) {
  std::string l = base::ToLower(base::TrimSpace(lang));
  // Static, because the function returns a reference that must outlive the call.
  static const std::vector<Door> none;
  if (l == "go") return GoDoors();
  if (l == "python") return PythonDoors();
  if (l == "ts") return TsDoors();
  return none;
}

// The first entry that covers the name wins and is the one reported: "net/http" answers with
// "net", which stands before it. List order therefore also settles the non-deterministic flag.
DoorMatch MatchDoor(std::string_view lang, std::string_view name) {
  std::string n = base::TrimSpace(name);
  for (const auto& d : DoorsFor(lang))
    if (Qualifies(n, d.Match)) return {d.Match, d.NonDeterministic, true};
  return {};
}

bool IsKnownPure(std::string_view lang, std::string_view name) {
  return AnyQualifies(base::TrimSpace(name), PureList(base::ToLower(base::TrimSpace(lang))));
}

Verdict ExternalVerdict(std::string_view lang_in, std::string_view package_in, std::string_view member_in) {
  // Lowered here once because PureMembers and the comparisons below expect the plain form.
  const std::string lang = base::ToLower(base::TrimSpace(lang_in));
  const std::string package = base::TrimSpace(package_in);
  const std::string member = base::TrimSpace(member_in);
  Verdict v;
  if (!package.empty() && !member.empty()) {
    const std::string q = package + "." + member;
    // Must come before the pure checks: "path/filepath.Walk" would otherwise pass as pure through
    // the entry "path".
    if (lang == "go" && AnyQualifies(q, GoEffectMembers())) return {q, false, true, false};
    if (AnyQualifies(q, PureMembers(lang))) return {"", false, false, true};
    // Reports the full name asked for, not the table entry that matched: "os" with "Getenv" gives
    // the door "os.Getenv".
    if (auto m = MatchDoor(lang, q); m.found) return {q, m.non_det, true, false};
    if (IsKnownPure(lang, q)) return {"", false, false, true};
  }
  // Returns even when the member is in neither table, leaving the verdict empty.
  if (lang == "ts" && TsGlobals().count(package)) return TsMember(member);
  // Decides names that came with one part only. With both given, a package that matches a list has
  // matched above already, since Qualifies accepts the "." before the member.
  const std::string t = package.empty() ? member : package;
  if (auto m = MatchDoor(lang, t); m.found) return {t, m.non_det, true, false};
  if (IsKnownPure(lang, t)) return {"", false, false, true};
  // Last resort for a call whose package is not known: "log" gives the door "console.log", "map"
  // is pure. A member of a named but unlisted package is not guessed at and stays undecided.
  if (lang == "ts" && package.empty()) return TsMember(member);
  return v;
}

}  // namespace qvl::importer
