#!/usr/bin/env bash
# Background work starts only through the runner's panic-safe starter, and
# nothing is detached: outside the platform layer (platform/, which holds
# the starter platform/safego and the crash package platform/crash below
# it), no C++ file may call .detach() or name a bare std::thread
# (std::jthread is the thread type; std::thread::id and friends are fine).
# Comments and string literals do not count. Prints every offending line and
# fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files and new ones not yet added, never what .gitignore hides
  # (build folders).
  list_files() { git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.cc' '*.hpp' '*.h'; }
else
  list_files() {
    find . -path ./.git -prune -o -path './build*' -prune -o -type f \
      \( -name '*.cpp' -o -name '*.cc' -o -name '*.hpp' -o -name '*.h' \) -print0 | sed -z 's|^\./||'
  }
fi

list_files | perl -0 -ne '
  BEGIN { $bad = 0 }
  chomp;
  my $path = $_;
  next if $path =~ m{^platform/};
  next unless -f $path;
  open(my $fh, "<", $path) or die "check-threads: cannot read $path: $!\n";
  local $/;
  my $src = <$fh>;
  close $fh;
  # Blank out comments and literals, keeping the line breaks so that line
  # numbers stay right. Raw strings first: they may hold quotes.
  $src =~ s{
      (R"([^(\s\\]{0,16})\(.*?\)\2")       # raw string
    | (/\*.*?\*/)                          # block comment
    | (//[^\n]*)                           # line comment
    | ("(?:\\.|[^"\\\n])*")                # string
    | (\x27(?:\\.|[^\x27\\\n])*\x27)       # character
  }{ my $m = $&; (my $kept = $m) =~ s/[^\n]//g; $kept }gsex;
  my $n = 0;
  for my $line (split /\n/, $src, -1) {
    $n++;
    if ($line =~ /\.\s*detach\s*\(\s*\)/ || $line =~ /\bstd\s*::\s*thread\b(?!\s*::)/) {
      print "$path:$n: $line\n";
      $bad = 1;
    }
  }
  END {
    if ($bad) {
      print STDERR "check-threads: start background work through safego (Go, Run, Group) and use std::jthread; nothing is detached\n";
      exit 1;
    }
  }
'
