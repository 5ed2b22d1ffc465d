/*
 * Writes a shell script that plays an agent program, and reads back what that script recorded
 * about its starts. The two halves share no state in memory: they meet in the files args, env,
 * stdin and cwd of each start's folder, so a change to a name or format in the script needs the
 * same change in Calls. Install comes first, then the program under test runs the script, then
 * Calls collects the records.
 */
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::fakeagent {

namespace {

// The record is written before any other behaviour, so a start that rejects an option or exits
// early is still seen by Calls. As an app-server the script only creates an empty stdin record and
// appends each line as it reads it: a plain cat would wait for the end of input and no request
// would be answered.
constexpr std::string_view kScript = R"SH(#!/bin/sh
rec=""
if [ -n "$FAKE_AGENT_LOG" ]; then
  rec="$FAKE_AGENT_LOG/$(date +%s%N)-$$"
  mkdir -p "$rec"
  for a in "$@"; do printf '%s\000' "$a"; done > "$rec/args"
  env -0 > "$rec/env"
  pwd > "$rec/cwd"
  if [ "$1" = "app-server" ]; then : > "$rec/stdin"; else cat > "$rec/stdin"; fi
fi
if [ "$1" = "app-server" ]; then
  if [ -n "$FAKE_CODEX_HANG" ]; then sleep 600; exit 0; fi
  if [ -n "$FAKE_CODEX_QUIT" ]; then exit 0; fi
  while IFS= read -r line; do
    if [ -n "$rec" ]; then printf '%s\n' "$line" >> "$rec/stdin"; fi
    case "$line" in
      *'"id":1,'*)
        if [ -n "$FAKE_CODEX_INIT" ]; then cat "$FAKE_CODEX_INIT"; else echo '{"id":1,"result":{}}'; fi ;;
      *'"id":2,'*)
        echo 'a line that is not JSON'
        echo '{"id":7,"result":{}}'
        if [ -n "$FAKE_CODEX_LIMITS" ]; then cat "$FAKE_CODEX_LIMITS"; else echo '{"id":2,"result":{}}'; fi ;;
    esac
  done
  exit "${FAKE_AGENT_EXIT:-0}"
fi
if [ -n "$FAKE_AGENT_REJECT" ]; then
  for a in "$@"; do
    if [ "$a" = "$FAKE_AGENT_REJECT" ]; then
      echo "error: unknown option '$a'"
      exit 1
    fi
  done
fi
if [ -n "$FAKE_AGENT_TOUCH" ]; then echo "changed by the agent" > "$FAKE_AGENT_TOUCH"; fi
if [ -n "$FAKE_AGENT_STDERR" ]; then printf '%s\n' "$FAKE_AGENT_STDERR" >&2; fi
if [ -n "$FAKE_AGENT_REPLAY" ]; then
  if [ -n "$FAKE_AGENT_TRICKLE" ]; then
    dd if="$FAKE_AGENT_REPLAY" bs=1 status=none
  else
    cat "$FAKE_AGENT_REPLAY"
  fi
fi
probe=""
case "$1" in --version|auth) probe=1 ;; esac
if [ -n "$FAKE_AGENT_ESCAPE_GATE" ] && [ -z "$probe" ]; then
  setsid sh -c 'while [ ! -e "$1" ]; do sleep 0.05; done; echo "written after the agent" > "$2"' sh "$FAKE_AGENT_ESCAPE_GATE" "${FAKE_AGENT_LATE:-late.txt}" </dev/null >/dev/null 2>&1 &
  if [ -n "$rec" ]; then echo $! > "$rec/escaped"; fi
elif [ -n "$FAKE_AGENT_ESCAPE" ] && [ -z "$probe" ]; then
  setsid sh -c 'sleep "$1"; echo "written after the agent" > "$2"' sh "$FAKE_AGENT_ESCAPE" "${FAKE_AGENT_LATE:-late.txt}" </dev/null >/dev/null 2>&1 &
  if [ -n "$rec" ]; then echo $! > "$rec/escaped"; fi
fi
if [ -n "$FAKE_AGENT_SLEEP" ] && [ -z "$probe" ]; then
  sleep "$FAKE_AGENT_SLEEP" &
  if [ -n "$rec" ]; then echo $! > "$rec/child"; fi
  wait
fi
exit "${FAKE_AGENT_EXIT:-0}"
)SH";

// Each NUL ends an entry, so line feeds inside an argument survive and empty arguments count:
// "a\0\0b\0" gives "a", "" and "b". A last entry without its NUL is kept too.
std::vector<std::string> splitNul(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    out.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string Install(const std::string& dir, const std::string& name) {
  // The mode used below carries the execute bits, without which the script could not be started by
  // its path.
  const std::string path = base::Join(dir, name);
  (void)base::MkdirAll(dir, 0755);
  (void)base::WriteFileAtomic(path, kScript, 0755);
  return path;
}

std::string Call::Env(const std::string& name, bool* has) const {
  // The "=" keeps a name from matching a longer one: "A" finds "A=b=c" and gives "b=c", but passes
  // over "AB=1". The first match wins.
  const std::string prefix = name + "=";
  for (const auto& e : env) {
    if (e.starts_with(prefix)) {
      if (has) *has = true;
      return e.substr(prefix.size());
    }
  }
  if (has) *has = false;
  return "";
}

bool Call::Has(const std::string& name) const {
  bool has = false;
  (void)Env(name, &has);
  return has;
}

std::vector<Call> Calls(const std::string& log_dir) {
  std::vector<Call> out;
  auto entries = base::ReadDir(log_dir);
  // An unreadable folder counts as no starts, which covers a log folder the script has not created
  // yet.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    Call c;
    c.dir = base::Join(log_dir, e.name);
    // A record file that cannot be read becomes an empty value instead of dropping the start. Only
    // cwd is trimmed, to lose the line feed pwd adds; stdin stays byte for byte.
    c.args = splitNul(base::ReadFile(base::Join(c.dir, "args")).value_or(""));
    c.env = splitNul(base::ReadFile(base::Join(c.dir, "env")).value_or(""));
    c.stdin_data = base::ReadFile(base::Join(c.dir, "stdin")).value_or("");
    c.cwd = base::TrimSpace(base::ReadFile(base::Join(c.dir, "cwd")).value_or(""));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace qvl::fakeagent
