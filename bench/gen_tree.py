#!/usr/bin/env python3
"""Writes a synthetic repository of N source files for the context benchmarks.

Usage: python3 bench/gen_tree.py DIR N

The tree is a git repository (one commit) of Go, TypeScript, Python and C++
files in packages of 100 files, about 1.2 KB each, so that 20,000 files lie
past the search index's working limits (10,000 documents, 32 MiB). Every
file declares names of its own (RetryN, waitN, NameN in the file's own
spelling), and the same shared words (backoff, delay) appear in comments.
The names worth asking for, one near the start, the middle and the end of
the tree in path order, are printed on the last line, as words the scripts
take after the tree.

The output is the same for the same N: the benchmarks compare runs.
"""

import os
import subprocess
import sys

GO = """package pkg{pkg}

// Retry{i} calls fn until it succeeds, waiting with a {word} between tries.
// It gives up after the limit and returns the last error it saw.
func Retry{i}(fn func() error, limit int) error {{
	var err error
	for attempt := 0; attempt < limit; attempt++ {{
		if err = fn(); err == nil {{
			return nil
		}}
		wait{i}(attempt)
	}}
	return err
}}

// wait{i} sleeps a little longer after every failed attempt.
func wait{i}(attempt int) {{
	n := attempt * attempt
	_ = n
}}

// Name{i} names the retry loop for the logs and the metrics of the service.
func Name{i}() string {{ return "retry-{i}" }}
"""

TS = """// Retry{i} calls fn until it succeeds, waiting with a {word} between tries.
// It gives up after the limit and returns the last error it saw.
export async function retry{i}(fn: () => Promise<void>, limit: number): Promise<void> {{
  let last: unknown = undefined;
  for (let attempt = 0; attempt < limit; attempt++) {{
    try {{
      await fn();
      return;
    }} catch (e) {{
      last = e;
      await wait{i}(attempt);
    }}
  }}
  throw last;
}}

// wait{i} sleeps a little longer after every failed attempt.
async function wait{i}(attempt: number): Promise<void> {{
  const n = attempt * attempt;
  void n;
}}

export class Loop{i} {{
  name(): string {{ return "retry-{i}"; }}
}}
"""

PY = """# retry_{i} calls fn until it succeeds, waiting with a {word} between tries.
# It gives up after the limit and returns the last error it saw.


def retry_{i}(fn, limit):
    last = None
    for attempt in range(limit):
        try:
            return fn()
        except Exception as e:  # noqa: BLE001
            last = e
            wait_{i}(attempt)
    raise last


def wait_{i}(attempt):
    \"\"\"Sleeps a little longer after every failed attempt.\"\"\"
    n = attempt * attempt
    return n


class Loop{i}:
    def name(self):
        return "retry-{i}"
"""

CPP = """#pragma once
// Retry{i} calls fn until it succeeds, waiting with a {word} between tries.
// It gives up after the limit and returns the last error it saw.
#include <functional>

namespace pkg{pkg} {{

inline bool Retry{i}(const std::function<bool()>& fn, int limit) {{
  for (int attempt = 0; attempt < limit; ++attempt) {{
    if (fn()) return true;
  }}
  return false;
}}

struct Loop{i} {{
  int tries = 0;
  int get() {{ return tries; }}
  int get() const {{ return tries; }}
  const char* Name{i}() const {{ return "retry-{i}"; }}
}};

}}  // namespace pkg{pkg}
"""

KINDS = [("go", GO), ("ts", TS), ("py", PY), ("hpp", CPP)]


def name_of(i: int) -> str:
    ext = KINDS[i % len(KINDS)][0]
    return {"go": f"Retry{i}", "ts": f"retry{i}", "py": f"retry_{i}", "hpp": f"Retry{i}"}[ext]


def main() -> None:
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, n = sys.argv[1], int(sys.argv[2])
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "go.mod"), "w") as f:
        f.write("module example.com/tree\n\ngo 1.21\n")
    for i in range(n):
        pkg = i // 100
        ext, body = KINDS[i % len(KINDS)]
        d = os.path.join(root, f"area{pkg // 50:02d}", f"pkg{pkg:04d}")
        os.makedirs(d, exist_ok=True)
        word = "backoff" if i % 250 == 0 else "delay"
        with open(os.path.join(d, f"file{i:06d}.{ext}"), "w") as f:
            f.write(body.format(i=i, pkg=pkg, word=word))
    env = dict(os.environ, GIT_AUTHOR_NAME="bench", GIT_AUTHOR_EMAIL="bench@localhost",
               GIT_COMMITTER_NAME="bench", GIT_COMMITTER_EMAIL="bench@localhost")
    subprocess.run(["git", "init", "-q", root], check=True)
    subprocess.run(["git", "-C", root, "add", "-A"], check=True, env=env)
    subprocess.run(["git", "-C", root, "commit", "-q", "-m", "tree"], check=True, env=env)
    # Names in files early, in the middle and late in path order (the tree
    # sorts area00 < area01 < ...), and two in files no capped index reaches.
    picks = [3, n // 3 + 1, n // 2 + 2, n - 7, n - 2]
    print(" ".join(name_of(i) for i in picks))


if __name__ == "__main__":
    main()
