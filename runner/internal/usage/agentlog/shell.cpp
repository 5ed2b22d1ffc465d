// The shell rules: a command split into segments, wrappers opened, and
// each segment judged by its command name and arguments.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/usage/agentlog/effects.hpp"

namespace qvl::agentlog {

namespace {

using Words = std::vector<std::string>;
using Set = std::unordered_set<std::string_view>;

// A kind and whether it is sure; none when the segment has no effect.
struct Judged {
  // Points at static text: the literals given to `sure` and `unsure`, or the fixed set in
  // fromKind. A view of a rule's local string would dangle once the rule returns.
  std::string_view Kind;
  bool Sure = false;
};
using Verdict = std::optional<Judged>;

constexpr Judged sure(std::string_view k) { return {k, true}; }
// ShellEffects writes the kind `shell` for an unsure verdict, whatever kind is given here.
constexpr Judged unsure(std::string_view k) { return {k, false}; }

const Set& localCommands() {
  // Looked up by the bare lowercase name, after the rules for particular commands. Keywords such
  // as `for` and `done` are listed because splitting at `;` and line ends leaves them at the head
  // of segments.
  static const Set s = {
      "ls", "cat", "head", "tail", "grep", "egrep", "rg", "find", "sed", "awk", "echo", "printf", "pwd", "cd",
      "wc", "sort", "uniq", "cut", "tr", "diff", "stat", "file", "du", "df", "tree", "mkdir", "rm", "cp", "mv",
      "touch", "chmod", "chown", "ln", "tar", "zip", "unzip", "7z", "gzip", "gunzip", "sha256sum", "md5sum",
      "date", "which", "whoami", "export", "test", "[", "true", "false", "sleep", "jq", "yq", "ps", "kill",
      "pkill", "top", "free", "uname", "hostname", "basename", "dirname", "tee", "read", "set", "unset", "source",
      ".", "exit", "return", "wait", "trap", "local", "type", "command", "seq", "nproc", "id", "lsof", "ss",
      "netstat", "ping", "dig", "nslookup", "realpath", "readlink", "less", "more", "xxd", "od", "strings",
      "column", "comm", "paste", "fold", "nl", "tac", "rev", "cmp", "if", "then", "else", "elif", "fi", "for",
      "while", "do", "done", "case", "esac", "function", "{", "}", "tsc", "eslint", "prettier", "vitest", "jest",
      "pytest", "gofmt", "rustfmt", "clang-format", "keytool", "openssl", "ldd", "nm", "objdump", "tasklist",
      "where", "dir", "findstr", "ver", "systeminfo", "clear", "cls", "history", "alias", "man", "help",
      "apply_patch", "sha1sum", "base64", "env", "printenv", "nvidia-smi", "lsb_release", "continue", "break",
      "robocopy", "xcopy", "attrib", "icacls", "fc",
  };
  return s;
}

// Matched as prefixes of the lowercase name: `get-` covers the whole verb, `new-item` just that
// one command. The array size must equal the number of entries: a spare slot would be an empty
// view, which is a prefix of every name, and each command that gets as far as this list would
// count as local.
constexpr std::array<std::string_view, 36> kLocalPowerShell = {
    "get-", "select-", "where-", "sort-", "format-", "measure-", "test-", "out-", "write-",
    "foreach-", "compare-", "convertto-", "convertfrom-", "resolve-", "join-", "split-", "group-", "tee-",
    "import-", "export-", "new-item", "copy-item", "remove-item", "move-item", "rename-item", "set-content",
    "add-content", "clear-content", "set-location", "push-location", "pop-location", "start-sleep", "new-object",
    "expand-archive", "compress-archive", "unblock-file",
};

const Set& keywords() {
  // Taken off the front of a segment while another word follows, so `do git push` is judged as
  // `git push`.
  static const Set s = {"then", "do", "else", "elif", "if", "while", "until", "!"};
  return s;
}
const Set& shellPrograms() {
  static const Set s = {"sh", "cmd", "zsh", "bash", "dash", "pwsh", "powershell"};
  return s;
}

bool in(const Set& s, std::string_view w) { return s.contains(w); }
template <size_t N>
bool oneOf(std::string_view w, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}
bool oneOf(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}
bool beginsWithAny(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view p) { return base::HasPrefix(w, p); });
}
bool containsAny(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view p) { return base::Contains(w, p); });
}

bool isQuote(char c) { return c == '"' || c == '\''; }

// Takes off all quotes at both ends, of either kind and without pairing them.
std::string_view trimQuotes(std::string_view w) {
  while (!w.empty() && isQuote(w.front())) w.remove_prefix(1);
  while (!w.empty() && isQuote(w.back())) w.remove_suffix(1);
  return w;
}

std::string lower(std::string_view s) { return base::ToLower(s); }

std::string join(const Words& w, size_t from) {
  if (from >= w.size()) return "";
  return base::Join(Words(w.begin() + static_cast<std::ptrdiff_t>(from), w.end()), " ");
}

std::string_view dropExe(std::string_view s) { return base::TrimSuffix(s, ".exe"); }

// Words separated by blanks, tabs and line breaks outside quotes; the
// quote characters stay in the words.
Words fields(std::string_view s) {
  Words out;
  std::string cur;
  bool have = false;
  char quote = 0;
  for (char c : s) {
    // Inside quotes a blank belongs to the word, so `"git push"` stays one word. Only the
    // character that opened the quote closes it.
    if (quote != 0) {
      cur.push_back(c);
      if (c == quote) quote = 0;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (have) out.push_back(std::move(cur));
      cur.clear();
      have = false;
      continue;
    }
    if (isQuote(c)) quote = c;
    cur.push_back(c);
    have = true;
  }
  // An unclosed quote takes the rest of the text into the last word. A word is stored only once it
  // holds a character, so callers may read its `front()` unchecked.
  if (have) out.push_back(std::move(cur));
  return out;
}

// The last path part of a word, its quotes trimmed, lowercased.
std::string base(std::string_view w) {
  // This function shares its name with the namespace. `base::` still finds the namespace, because
  // the lookup of a name before `::` ignores functions.
  w = trimQuotes(w);
  size_t cut = w.find_last_of("/\\");
  if (cut != std::string_view::npos) w = w.substr(cut + 1);
  return lower(w);
}

bool isShell(std::string_view w) { return in(shellPrograms(), dropExe(base(w))); }

// True for words such as `CI=1` or `A2=`. The name must start with a letter or underscore, so
// `--x=1` and `=x` do not count.
bool isAssignment(std::string_view w) {
  if (w.empty()) return false;
  auto word = [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!word(w[0])) return false;
  for (size_t i = 1; i < w.size(); ++i) {
    if (w[i] == '=') return true;
    if (!word(w[i]) && !(w[i] >= '0' && w[i] <= '9')) return false;
  }
  return false;
}

// Turns `CI=1 git push` into `git push`. A segment of nothing but assignments ends up empty, which
// both callers test before reading the first word.
void dropAssignments(Words& w) {
  size_t i = 0;
  while (i < w.size() && isAssignment(w[i])) ++i;
  w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(i));
}

// The command a wrapper (a shell with -c, wsl, sudo, env, timeout...) runs.
std::optional<std::string> unwrap(std::string_view seg) {
  Words w = fields(seg);
  dropAssignments(w);
  if (w.empty()) return std::nullopt;
  const std::string wrapper(dropExe(base(w[0])));
  const size_t n = w.size();
  if (isShell(w[0]) || wrapper == "wsl") {
    // The bound asks for a word after the flag, so a shell started without a command is not
    // opened.
    for (size_t i = 1; i + 1 < n; ++i) {
      if (oneOf(lower(w[i]), {"-c", "-lc", "-command", "/c"})) {
        // A quoted script is one word, and what follows it is left out. An unquoted one runs to
        // the end of the segment: `cmd /c git push` gives `git push`.
        if (isQuote(w[i + 1].front())) return std::string(trimQuotes(w[i + 1]));
        return join(w, i + 1);
      }
    }
    if (wrapper == "wsl") {
      for (size_t i = 1; i + 1 < n; ++i) {
        if (oneOf(w[i], {"-e", "--exec", "--"})) return join(w, i + 1);
      }
    }
    return std::nullopt;
  }
  if (oneOf(wrapper, {"doppler", "env", "nohup", "time", "sudo", "timeout", "xargs"})) {
    // A lone `--` ends the wrapper's own options: `doppler run -- npm publish` gives `npm
    // publish`.
    for (size_t i = 1; i + 1 < n; ++i) {
      if (w[i] == "--") return join(w, i + 1);
    }
    if (oneOf(wrapper, {"sudo", "nohup", "time"})) {
      if (n < 2) return std::nullopt;
      return join(w, 1);
    }
    if (wrapper == "timeout") {
      // Options, their numbers and the time limit are skipped by their first character: `timeout
      // -k 5 30s git push` gives `git push`.
      for (size_t i = 1; i < n; ++i) {
        const char c = w[i].front();
        if (c != '-' && !(c >= '0' && c <= '9')) return join(w, i);
      }
    }
  }
  return std::nullopt;
}

// The body of a PowerShell-style block (foreach, if, try...) between its
// first "{" and last "}".
std::optional<std::string> block(std::string_view seg) {
  static const std::initializer_list<std::string_view> kHeads = {
      "foreach", "for", "if", "elseif", "else", "while", "until", "try", "catch", "finally", "switch", "do", "function"};
  // Sixteen characters hold the longest keyword, `function`, and the character after it, which is
  // all the test below looks at.
  const std::string low = lower(seg.substr(0, std::min<size_t>(seg.size(), 16)));
  bool head = false;
  for (auto h : kHeads) {
    if (!base::HasPrefix(low, h)) continue;
    if (low.size() == h.size()) {
      head = true;
      break;
    }
    // The keyword has to end here; otherwise `format-table` would pass for a `for` block.
    const char next = low[h.size()];
    const bool wordChar = next == '_' || (next >= 'a' && next <= 'z') || (next >= '0' && next <= '9');
    if (!wordChar) {
      head = true;
      break;
    }
  }
  if (!head) return std::nullopt;
  // First brace to last, so that nested blocks stay whole and are opened in a later round: `if
  // ($x) { git push }` gives the text around `git push`, blanks included.
  size_t open = seg.find('{');
  size_t close = seg.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
  return std::string(seg.substr(open + 1, close - open - 1));
}

// The terminator of a here-document or here-string a line opens.
std::string heredocMark(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  // A PowerShell here-string opens at the end of a line with `@'` or `@"` and closes with the same
  // two characters turned round.
  if (base::HasSuffix(line, "@'")) return "'@";
  if (base::HasSuffix(line, "@\"")) return "\"@";
  // A `<<<` here-string has its text on the same line, so there are no lines to skip.
  if (base::Contains(line, "<<<")) return "";
  // The name is taken with or without the dash and the quotes: `cat <<'EOF' > x` gives `EOF`.
  static const base::Regex kHeredoc = base::Regex::MustCompile(R"(<<-?\s*['"]?([A-Za-z_][A-Za-z0-9_]*)['"]?)");
  auto m = kHeredoc.FindSubmatch(line);
  return m ? (*m)[1] : "";
}

// Declared ahead because endSegment and segmentsInto call each other.
void segmentsInto(std::string_view text, int depth, Words& out);

void endSegment(std::string& cur, int depth, Words& out) {
  std::string seg = base::TrimSpace(cur);
  // Emptied before the early returns, so the caller starts its next segment with an empty buffer
  // on every path.
  cur.clear();
  if (seg.empty()) return;
  // Text at depths 0 to 3 is opened; what comes out of the fourth opening is kept as it stands,
  // which bounds the recursion.
  if (depth < 4) {
    if (auto inner = unwrap(seg)) {
      segmentsInto(*inner, depth + 1, out);
      return;
    }
    if (auto body = block(seg)) {
      segmentsInto(*body, depth + 1, out);
      return;
    }
  }
  out.push_back(std::move(seg));
}

void segmentsInto(std::string_view text, int depth, Words& out) {
  // The quote and bracket state outlives a line, so a string or block that spans several lines
  // stays in one segment.
  char quote = 0;
  int brackets = 0;
  std::string terminator;
  std::string cur;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!terminator.empty()) {
      std::string t = base::TrimSpace(line);
      // A shell here-document ends at a line that holds just its mark, indented or not. A
      // PowerShell mark ends in `@` and may have more behind it, as in `'@ | Out-File x`, so there
      // a prefix is enough. The closing line itself is skipped too.
      if (t == terminator || (base::HasSuffix(terminator, "@") && base::HasPrefix(t, terminator))) terminator.clear();
    } else {
      for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Tested before brackets and separators, so that a `;` or `)` inside quotes is plain text.
        if (quote != 0) {
          cur.push_back(c);
          if (c == quote) quote = 0;
          continue;
        }
        if (isQuote(c)) {
          quote = c;
          cur.push_back(c);
          continue;
        }
        // Separators inside brackets do not split: `if ($x) { a; b }` reaches `block` whole, and
        // its body is split in the next round.
        if (c == '(' || c == '{') {
          ++brackets;
          cur.push_back(c);
          continue;
        }
        if (c == ')' || c == '}') {
          // A closing bracket with no open one, as in a `case` pattern, leaves the count alone; a
          // count below zero would hide the next opening bracket.
          if (brackets > 0) --brackets;
          cur.push_back(c);
          continue;
        }
        if (brackets > 0) {
          cur.push_back(c);
          continue;
        }
        if (c == ';') {
          endSegment(cur, depth, out);
          continue;
        }
        // Both characters of `&&` or `||` are consumed. A single `&` is ordinary text, so `2>&1`
        // does not split.
        if ((c == '&' || c == '|') && i + 1 < line.size() && line[i + 1] == c) {
          endSegment(cur, depth, out);
          ++i;
          continue;
        }
        // Each side of a pipe becomes a segment of its own, since either may have an effect.
        if (c == '|') {
          endSegment(cur, depth, out);
          continue;
        }
        cur.push_back(c);
      }
      if (quote != 0 || brackets > 0) {
        // The break is kept so that the words on both sides of it stay apart when `fields` reads
        // the segment.
        cur.push_back('\n');
      } else {
        endSegment(cur, depth, out);
        // Set only after the opening line's own segment has ended; the lines that follow are then
        // skipped up to the mark.
        terminator = heredocMark(line);
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Text still held by an unclosed quote or bracket becomes the last segment.
  endSegment(cur, depth, out);
}

// ---- the rules by command name ----

std::string scriptKind(std::string_view word) {
  // Only the last path part is matched, apart from the `scripts` test: `./scripts/ship.sh` is read
  // as `ship.sh` and gives `deploy`. An empty result means that the name tells nothing.
  std::string_view w = trimQuotes(word);
  std::string b = base(w);
  if (b.empty()) return "";
  // Push names are tested first, so `deploy-git-push.sh` is a push although it also holds
  // `deploy`.
  if (base::Contains(b, "node-push") || base::Contains(b, "git-push") ||
      (base::HasPrefix(b, "turbo.") && base::Contains(w, "scripts"))) {
    return "push";
  }
  if (beginsWithAny(b, {"ship", "release", "rollback"}) || base::Contains(b, "deploy")) return "deploy";
  if (base::HasPrefix(b, "publish")) return "publish";
  return "";
}

Verdict fromKind(const std::string& k) {
  static const Set kinds = {"push", "deploy", "publish"};
  // `k` must be in the set, since the iterator is used without a test for the end; a new kind in
  // scriptKind has to be added here too. The verdict views the set's literal, not `k`, which is a
  // local string of the callers.
  auto it = kinds.find(k);
  return sure(*it);
}

// Needs the arguments in their own case, because flags such as `-X`, `-F` and `-T` are compared
// exactly.
bool httpWrites(const Words& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = trimQuotes(args[i]);
    if (a == "-X" || a == "--request") {
      if (i + 1 >= args.size()) continue;
      std::string m = base::ToUpper(trimQuotes(args[i + 1]));
      // A reading method does not settle the matter: the scan goes on, and `-X GET -d x` is still
      // a write because of `-d`.
      if (oneOf(m, {"GET", "HEAD", "OPTIONS"})) continue;
      return true;
    }
    if (base::HasPrefix(a, "-X") && a.size() > 2) {
      std::string m = base::ToUpper(a.substr(2));
      if (m == "GET" || m == "HEAD") continue;
      return true;
    }
    if (a == "-d" || a == "-F" || a == "-T") return true;
    // The prefixes take in longer forms such as `--data-raw` and `--post-file`.
    if (a == "--json" || a == "--form" || a == "--upload-file" || base::HasPrefix(a, "--data") ||
        base::HasPrefix(a, "--post-")) {
      return true;
    }
  }
  return false;
}

Verdict ghEffect(std::string_view first, std::string_view second, const Words& args, std::string_view line) {
  if (first == "api") {
    bool write = httpWrites(args) || containsAny(line, {"--method", " -f ", " -f=", "--field", "--raw-field", "--input"});
    static const base::Regex kGet = base::Regex::MustCompile(R"((?i)--method[ =]['"]?get)");
    // `--method` and the field flags first count as a write; an explicit GET takes that back, so
    // `--method GET -f q=1` is a read.
    if (write && kGet.Match(line)) write = false;
    if (write) return sure("remote-write");
    return std::nullopt;
  }
  // The second word is the action: `gh pr merge 12` is a write. An action outside the list, such
  // as `list`, gives no effect rather than an unsure one.
  if (oneOf(second, {"add", "run", "set", "lock", "sync", "edit", "fork", "ready", "rerun", "close", "merge",
                     "reopen", "review", "cancel", "remove", "rename", "enable", "unlock", "upload", "create",
                     "delete", "archive", "comment", "disable", "transfer"})) {
    return sure("remote-write");
  }
  return std::nullopt;
}

Verdict wranglerEffect(std::string_view first, std::string_view second, std::string_view third, std::string_view line) {
  const bool remote = base::Contains(line, "--remote");
  if (first == "d1") {
    // Without `--remote` no `d1` command counts as an effect, not even `execute`.
    if (remote && (second == "execute" || (second == "migrations" && third == "apply"))) return sure("database");
    return std::nullopt;
  }
  if (first == "kv" || first == "r2") {
    // A `kv` write counts as it is; an `r2` write also needs `--remote` or the word `bucket`, as
    // in `r2 bucket create x`.
    if (containsAny(line, {" put ", " delete ", " create "}) &&
        (first == "kv" || remote || base::Contains(line, "bucket"))) {
      return sure("remote-write");
    }
    return std::nullopt;
  }
  if (oneOf(first, {"deploy", "publish", "rollback"})) return sure("deploy");
  if (first == "secret" && oneOf(second, {"put", "delete", "bulk"})) return sure("deploy");
  if (oneOf(first, {"pages", "versions", "deployments"}) && oneOf(second, {"deploy", "upload", "rollback"})) {
    return sure("deploy");
  }
  return std::nullopt;
}

Verdict cloudEffect(const Words& args) {
  Words low;
  for (const auto& a : args) low.push_back(lower(trimQuotes(a)));
  // The action has no fixed place (`aws s3 cp`, `aws ec2 start-instances`), so the words are all
  // tried. The write pass finishes before the read pass starts, so a reading word cannot hide a
  // write.
  for (const auto& a : low) {
    if (oneOf(a, {"cp", "sync", "rm", "mb", "rb", "mv", "deploy", "apply", "invoke"}) ||
        beginsWithAny(a, {"create", "delete", "update", "put", "start", "stop", "run", "set", "add", "remove",
                          "terminate", "reboot"})) {
      return sure("deploy");
    }
  }
  for (const auto& a : low) {
    if (oneOf(a, {"ls", "list", "show", "version", "help"}) || beginsWithAny(a, {"describe", "get", "list"})) {
      return std::nullopt;
    }
  }
  return unsure("shell");
}

Verdict scriptEffect(const Words& args, std::string_view line) {
  for (const auto& raw : args) {
    std::string_view a = trimQuotes(raw);
    // The first of these flags decides. `python -m pytest` has no effect, `python -m twine upload
    // x` publishes, and another module is unsure.
    if (!oneOf(a, {"-V", "-v", "-m", "--help", "--test", "--check", "--version"})) continue;
    if (a != "-m") return std::nullopt;
    if (containsAny(line, {"pytest", "unittest", "venv", "json.tool"})) return std::nullopt;
    if (base::Contains(line, "twine upload")) return sure("publish");
    return unsure("shell");
  }
  if (args.empty()) return std::nullopt;
  const bool dry = base::Contains(line, "--dry-run") || (base::Contains(line, "--no-ship") && base::Contains(line, "ship."));
  for (const auto& raw : args) {
    std::string_view a = trimQuotes(raw);
    // Options are skipped to find the script, and the first other word decides.
    if (!a.empty() && a.front() == '-') continue;
    std::string k = scriptKind(lower(a));
    // Tested before `dry`: a script whose name tells nothing stays unsure even with `--dry-run`,
    // while `node ship.mjs --dry-run` gives no effect.
    if (k.empty()) return unsure("shell");
    if (dry) return std::nullopt;
    return fromKind(k);
  }
  return unsure("shell");
}

// Declared ahead because packageEffect calls it back. The default for `hops` stands here and may
// not be repeated at the definition.
Verdict segmentEffect(std::string_view seg, int hops = 0);

Verdict packageEffect(std::string_view first, std::string_view second, const Words& args, int hops) {
  if (first.empty() || oneOf(first, {"i", "ci", "ls", "why", "add", "info", "init", "view", "list", "test", "link",
                                     "lint", "audit", "build", "prune", "dedupe", "remove", "install", "outdated",
                                     "typecheck"})) {
    return std::nullopt;
  }
  if (oneOf(first, {"ship", "deploy", "release"})) return sure("deploy");
  if (first == "publish") return sure("publish");
  if (first == "run") {
    // The script's name is judged like a file name, so `npm run deploy:prod` is a deploy.
    std::string k = scriptKind(second);
    if (!k.empty()) return fromKind(k);
    if (oneOf(second, {"test", "lint", "build", "typecheck", "format"})) return std::nullopt;
    return unsure("shell");
  }
  if (oneOf(first, {"x", "dlx", "exec"})) {
    // Finds the subcommand among the raw arguments and judges what follows it: `pnpm exec wrangler
    // deploy` is read again as `wrangler deploy`. With nothing after it the search below goes on.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (trimQuotes(args[i]) == first) return segmentEffect(join(args, i + 1), hops + 1);
    }
  }
  // Catches a task behind an option's value: in `pnpm --filter web deploy` the first plain word is
  // `web`, and `deploy` is found here. The first match decides.
  for (const auto& raw : args) {
    std::string_view a = trimQuotes(raw);
    if (oneOf(a, {"tsc", "lint", "test", "build", "turbo", "eslint", "vitest", "typecheck"})) return std::nullopt;
    if (oneOf(a, {"ship", "deploy", "publish", "release"})) return sure("deploy");
  }
  return unsure("shell");
}

bool argEquals(const Words& args, std::initializer_list<std::string_view> list) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return oneOf(lower(trimQuotes(a)), list); });
}

// `hops` bounds the re-reading of a command's own tail (npx, pnpm exec),
// which shortens the text every time.
Verdict segmentEffect(std::string_view seg, int hops) {
  if (hops > 64) return unsure("shell");
  Words w = fields(seg);
  dropAssignments(w);
  while (w.size() > 1 && in(keywords(), lower(w[0]))) w.erase(w.begin());
  if (w.empty()) return std::nullopt;

  if (w[0].front() == '$') {
    // A PowerShell assignment is judged by its right side: `$r = git push` and `$r=git push` both
    // go on as `git push`. A variable used in another way has no effect.
    if (w.size() >= 3 && w[1] == "=") {
      w.erase(w.begin(), w.begin() + 2);
    } else if (size_t eq = w[0].find('='); eq != std::string::npos && eq + 1 < w[0].size()) {
      w[0] = w[0].substr(eq + 1);
    } else {
      return std::nullopt;
    }
    const char c = w[0].front();
    // The right side is a value or an expression here, not a command.
    if (c == '$' || c == '[' || isQuote(c) || c == '(' || c == '@' || (c >= '0' && c <= '9')) return std::nullopt;
  }
  // After the call operator a quoted word is a program's path, so the quote test is left out for
  // it. Without the operator, a leading quote or bracket means an expression.
  if (w[0] == "&" && w.size() > 1) {
    w.erase(w.begin());
  } else if (const char c = w[0].front(); isQuote(c) || c == '(' || c == '[' || c == '@') {
    return std::nullopt;
  }

  const std::string name(dropExe(base(w[0])));
  const Words args(w.begin() + 1, w.end());
  // `line` is lowercased for the text searches, while `args` keeps its case for rules where the
  // case of a flag matters.
  const std::string line = lower(base::Join(args, " "));
  // The i-th word that does not start with a dash, unquoted and lowercased, or an empty string
  // when there are too few.
  auto positional = [&](size_t i) -> std::string {
    size_t seen = 0;
    for (size_t k = 0; k < args.size(); ++k) {
      std::string_view a = trimQuotes(args[k]);
      if (!a.empty() && a.front() == '-') {
        // These two options take a value; without the skip `git -C repo push` would have `repo` as
        // its first word and the push would be missed.
        if (name == "git" && (a == "-C" || a == "-c")) ++k;
        continue;
      }
      if (seen == i) return lower(a);
      ++seen;
    }
    return "";
  };
  const std::string first = positional(0);

  if (name == "git") {
    if (first == "push" && !argEquals(args, {"--dry-run", "-n"})) return sure("push");
    return std::nullopt;
  }
  if (name == "gh") return ghEffect(first, positional(1), args, line);
  if (name == "qvl") {
    if (first == "on" || first == "run") return sure("machine");
    // Has to come before the list below, which holds plain `machine` as a word without effect.
    if (first == "machine" && positional(1) == "setup") return sure("machine");
    if (oneOf(first, {"ship", "deploy", "release", "deliver"})) return sure("deploy");
    if (first.empty() || oneOf(first, {"help", "spend", "stats", "terms", "claude", "doctor", "health", "memory",
                                       "search", "status", "context", "machine", "version", "machines", "sessions"})) {
      return std::nullopt;
    }
    return unsure("shell");
  }
  if (name == "go") {
    // Both start programs that the command line does not describe, so the effect cannot be told.
    if (first == "run" || first == "generate") return unsure("shell");
    return std::nullopt;
  }
  if (oneOf(name, {"az", "aws", "gcloud", "doctl"})) return cloudEffect(args);
  if (oneOf(name, {"npm", "pnpm", "yarn", "bun"})) return packageEffect(first, positional(1), args, hops);
  if (oneOf(name, {"npx", "pnpx", "bunx"})) {
    if (args.empty()) return std::nullopt;
    // What follows is judged as a command of its own: `npx wrangler deploy` is read as `wrangler
    // deploy`.
    return segmentEffect(base::Join(args, " "), hops + 1);
  }
  if (oneOf(name, {"py", "php", "perl", "ruby", "node", "deno", "python", "python3"})) return scriptEffect(args, line);
  if (name == "curl" || name == "wget") {
    if (httpWrites(args)) return sure("remote-write");
    return std::nullopt;
  }
  if (oneOf(name, {"irm", "iwr", "invoke-restmethod", "invoke-webrequest"})) {
    static const base::Regex kMethod = base::Regex::MustCompile(R"((?i)-method\s+['"]?(post|put|patch|delete))");
    if (kMethod.Match(line) || base::Contains(line, "-body") || base::Contains(line, "-infile")) return sure("remote-write");
    return std::nullopt;
  }
  if (oneOf(name, {"ssh", "scp", "sftp", "mosh"})) return sure("machine");
  if (name == "rsync") {
    // A colon marks a remote place, as in `rsync -a out box:/srv`; without one the copy is local.
    if (base::Contains(line, ":")) return sure("machine");
    return std::nullopt;
  }
  if (oneOf(name, {"mail", "mailx", "mutt", "msmtp", "sendmail"})) return sure("message");
  if (oneOf(name, {"psql", "mysql", "mongo", "mongosh", "sqlcmd", "redis-cli"})) {
    // The blank after each keyword keeps column names such as `updated_at` from matching.
    if (containsAny(base::ToUpper(line), {"INSERT ", "UPDATE ", "DELETE ", "DROP ", "ALTER ", "CREATE ", "TRUNCATE "})) {
      return sure("database");
    }
    // The statement may come from a file or a prompt, so a client called without a writing keyword
    // stays unsure.
    return unsure("database");
  }
  if (oneOf(name, {"firebase", "fly", "flyctl", "heroku", "netlify", "railway", "vercel"})) {
    if (argEquals(args, {"deploy", "--prod", "promote", "rollback", "release"})) return sure("deploy");
    // `vercel` with no plain word after it deploys the current project.
    if (name == "vercel" && first.empty()) return sure("deploy");
    return unsure("shell");
  }
  if (oneOf(name, {"terraform", "tofu", "pulumi"})) {
    if (oneOf(first, {"up", "apply", "taint", "import", "destroy"})) return sure("deploy");
    return std::nullopt;
  }
  if (name == "kubectl" || name == "oc") {
    if (first.empty() || oneOf(first, {"get", "top", "diff", "logs", "config", "explain", "version", "describe"})) {
      return std::nullopt;
    }
    if (oneOf(first, {"set", "edit", "label", "patch", "scale", "apply", "drain", "cordon", "create", "delete",
                      "rollout", "replace", "annotate"})) {
      return sure("deploy");
    }
    return unsure("shell");
  }
  if (name == "helm") {
    if (oneOf(first, {"install", "upgrade", "delete", "uninstall", "rollback"})) return sure("deploy");
    return std::nullopt;
  }
  if (name == "docker" || name == "podman") {
    if (first == "push" || first == "login") return sure("publish");
    // What runs in the container is not judged, so these stay unsure.
    if (oneOf(first, {"run", "exec", "compose"})) return unsure("shell");
    return std::nullopt;
  }
  if (name == "gem" || name == "twine") {
    if (argEquals(args, {"upload", "push"})) return sure("publish");
    return std::nullopt;
  }
  if (name == "cargo") {
    if (first == "publish") return sure("publish");
    if (first == "run") return unsure("shell");
    return std::nullopt;
  }
  if (name == "doppler") {
    // A `doppler run -- ...` is normally opened by `unwrap` before it gets here; this rule is for
    // changes to the stored secrets.
    if (first == "secrets" && oneOf(positional(1), {"set", "delete", "upload"})) return sure("remote-write");
    return std::nullopt;
  }
  if (name == "wrangler") return wranglerEffect(first, positional(1), positional(2), line);
  if (name == "wsl") return std::nullopt;

  // The general lists come after the named rules, and a script's name is tried after both. A
  // command that none of them knows ends as unsure.
  if (in(localCommands(), name)) return std::nullopt;
  for (auto p : kLocalPowerShell) {
    if (base::HasPrefix(name, p)) return std::nullopt;
  }
  // Passes the word with its path, because one of scriptKind's rules looks for `scripts` in it.
  if (std::string k = scriptKind(lower(w[0])); !k.empty()) return fromKind(k);
  return unsure("shell");
}

}  // namespace

std::vector<std::string> Segments(std::string_view text, int depth) {
  Words out;
  // A starting depth of 4 or more splits the text but opens no wrappers.
  segmentsInto(text, depth, out);
  return out;
}

std::string Redact(std::string_view text) {
  static const std::array<base::Regex, 6> kMasks = {
      base::Regex::MustCompile(R"((?i)(bearer\s+)[^\s"']+)"),
      base::Regex::MustCompile(R"((?i)(basic\s+)[^\s"']+)"),
      base::Regex::MustCompile(R"((?i)((?:token|password|passwd|secret)[=:]\s*)[^\s"']+)"),
      base::Regex::MustCompile(R"((?i)(api[_-]?key[=:]\s*)[^\s"']+)"),
      base::Regex::MustCompile(R"((?i)(--(?:storepass|password|token)\s+)[^\s"']+)"),
      base::Regex::MustCompile(R"((?i)(-u\s+\S+:)[^\s"']+)"),
  };
  // Runs of blanks and line breaks become one blank, so a segment of several lines is shown on
  // one.
  std::string out = base::Join(base::Fields(text), " ");
  // Each pattern works on the result of the one before. Group 1 is the label and is put back, so
  // `token=abc` becomes `token=***`.
  for (const auto& re : kMasks) out = re.ReplaceAll(out, "${1}***");
  // The secret mask knows the token shapes these do not; it runs before the
  // cut, which would leave a head too short for it to know.
  out = secretmask::Mask(out).text;
  // Counted in runes, not bytes. A cut text has 160 runes and the ellipsis, 161 in all, which is
  // the limit the fuzz target checks.
  if (base::RuneCount(out) > 160) out = std::string(base::TruncateRunes(out, 160)) + "…";
  return out;
}

std::vector<Effect> ShellEffects(std::string_view tool, std::string_view command) {
  std::vector<Effect> out;
  std::optional<std::string> firstUnsure;
  for (const auto& seg : Segments(command, 0)) {
    Verdict v = segmentEffect(seg);
    if (!v) continue;
    if (!v->Sure) {
      // Copied because the list of segments is gone after the loop; later unsure segments are
      // dropped.
      if (!firstUnsure) firstUnsure = seg;
      continue;
    }
    Effect e{.Turn = 0, .At = {}, .Kind = std::string(v->Kind), .Sure = true, .Tool = std::string(tool), .What = Redact(seg)};
    // Compared after redaction, so two commands that differ only in a masked value or in their
    // blanks are listed once.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Effect& o) { return o.Kind == e.Kind && o.What == e.What; });
    if (!seen) out.push_back(std::move(e));
  }
  // Added last even when its segment came first: `make && git push` lists the push and then
  // `make`.
  if (firstUnsure) {
    out.push_back(Effect{.Turn = 0, .At = {}, .Kind = "shell", .Sure = false, .Tool = std::string(tool), .What = Redact(*firstUnsure)});
  }
  return out;
}

}  // namespace qvl::agentlog
