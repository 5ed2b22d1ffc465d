#!/usr/bin/env bash
# Writes cmake/start_order.txt: the code sections of the functions that
# the starts a person makes most run (`qvl --version`, `qvl help`,
# `qvl-runner version`), which the statically linked programs place
# together ahead of the rest of their code (see QVL_START_ORDER in
# cmake/qvl.cmake), so a start faults its code in from a few pages
# rather than from some fifty windows spread over the whole image.
#
#   bash bench/start_order.sh [build/dev]   # then rebuild the programs
#
# Each start runs once under callgrind, which names every function it
# ran; those the programs define are kept, as the sections the compiler
# gave them. Only a function in a section of its own can be moved: an
# inline or template function (each has its own group) or one from a
# library compiled with a section for each function (the C++ runtime).
# The file also names the targets that define any other of them (a
# function of a unit's own, a template instantiated for a type of an
# anonymous namespace): those are compiled with a section for each
# function, so their start code moves too. Run it again when the starts
# change; a stale entry orders nothing and costs nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
for b in qvl qvl-runner; do
  [[ -x "$build/bin/$b" ]] || { echo "build $build/bin/$b first"; exit 1; }
done
command -v valgrind >/dev/null || { echo "bench: valgrind is needed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"  # the programs never see the real home
mkdir -p "$HOME"

n=0
for cmd in "qvl --version" "qvl help" "qvl-runner version"; do
  n=$((n + 1))
  # shellcheck disable=SC2086 # the command's words
  set -- $cmd
  prog="$build/bin/$1"
  shift
  if ! valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.$n" "$prog" "$@" >/dev/null 2>"$work/log.$n"; then
    echo "bench: $cmd failed under callgrind:" >&2
    tail -5 "$work/log.$n" >&2
    exit 1
  fi
done
# The functions the programs define; each program once, whatever number
# of the starts it runs.
for b in qvl qvl-runner; do
  nm "$build/bin/$b"
done >"$work/symbols"
# The functions each target's objects define outside any group of their
# own (not inline, not a template instantiation: "t" or "T"), which the
# compiler gives a section of their own only when told to.
find "$build" -name '*.o' -path '*/CMakeFiles/*' | while read -r o; do
  t=${o#*/CMakeFiles/}
  nm --defined-only "$o" 2>/dev/null | awk -v t="${t%%.dir/*}" '$2 == "t" || $2 == "T" { print t, $3 }'
done >"$work/plain"

python3 - "$work" "$n" >cmake/start_order.txt <<'EOF'
import re
import sys

work, n = sys.argv[1], int(sys.argv[2])
ran = set()
for i in range(1, n + 1):
    for line in open(f"{work}/cg.{i}", errors="replace"):
        m = re.match(r"c?fn=\(\d+\) (\S+)$", line)
        if m:
            ran.add(m[1])
defined = set()
for line in open(f"{work}/symbols"):
    f = line.split()
    if len(f) == 3 and f[1] in "TtWw":
        defined.add(f[2])
sections = set()
for name in ran & defined:
    # The static initializers sit in .text.startup, which the link places
    # first as a whole already.
    if name.startswith("_GLOBAL__sub_I_"):
        continue
    sections.add(".text." + name)
    # A complete-object constructor or destructor is an alias of the base
    # one, and the section carries the base one's name.
    base = re.sub(r"([CD])1(E|I)", r"\g<1>2\2", name)
    if base != name:
        sections.add(".text." + base)
print("# The code sections of the functions the most frequent starts run, placed")
print("# together by the programs' link (cmake/qvl.cmake). Written by")
print("# bench/start_order.sh; stale entries are harmless.")
for s in sorted(sections):
    print(s)
# The targets that define such a function: they are compiled with a
# section for each function, so that the link can move it too.
targets = set()
for line in open(f"{work}/plain"):
    t, name = line.split()
    if name in ran and not name.startswith("_GLOBAL__sub_I_"):
        targets.add(t)
print("# The targets whose own functions are among them (each compiled with a")
print("# section for every function).")
for t in sorted(targets):
    print("target " + t)
EOF
echo "cmake/start_order.txt: $(grep -c '^\.text' cmake/start_order.txt) sections, $(grep -c '^target ' cmake/start_order.txt) targets"
