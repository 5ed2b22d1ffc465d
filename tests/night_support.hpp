// What the night shift tests that start the built runner share: the
// repository a shift works on, pushed to a bare remote, and the stand-ins
// for the two brains that take one seed through its rounds (the explorer
// fixes it and claims the fix, the skeptic agrees, the round table keeps
// it).
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/fixture.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::e2e {

// `repo`, one commit on main, pushed to `remote`, a bare repository made
// for it and known to `repo` as "forgejo". The folders are made.
inline void NightRepo(const std::string& repo, const std::string& remote) {
  ASSERT_TRUE(base::MkdirAll(repo));
  Git(base::Dir(remote), {"init", "-q", "--bare", remote});
  CommitFirst(repo, {{"README", "hello\n"}});
  Git(repo, {"remote", "add", "forgejo", remote});
  Git(repo, {"push", "-q", "forgejo", "main"});
}

// bin/claude: signed in; as the explorer it writes fix.txt ("fixed") and
// claims the missing login check with that file as evidence, running the
// shell text `before_claim` first; at the round table it keeps the fix.
// Every other question finds nothing new.
inline void NightExplorer(const std::string& bin, std::string_view before_claim = "") {
  testutil::WriteScript(
      bin + "/claude",
      "if [ \"$1\" = auth ]; then echo '{\"loggedIn\": true}'; exit 0; fi\n"
      "in=$(cat)\n"
      "case \"$in\" in\n"
      "  *'The round table is over'*) printf 'DECISION: keep the fix\\nREJECTED:\\n- revert it, the bug returns\\n';;\n"
      "  'You are the explorer'*) if [ ! -f fix.txt ]; then echo fixed > fix.txt;\n" +
          std::string(before_claim) +
          "    printf '```claim\\n{\"text\": \"the login check was missing\", \"evidence\": [{\"kind\": \"file\", \"ref\": \"fix.txt:1\"}]}\\n```\\n';\n"
          "    else echo 'NOTHING NEW'; fi;;\n"
          "  *) echo 'NOTHING NEW';;\n"
          "esac\n");
}

// bin/codex: as the skeptic it agrees with the first proposed claim it is
// shown, and finds nothing new without one.
inline void NightSkeptic(const std::string& bin) {
  testutil::WriteScript(
      bin + "/codex",
      "if [ \"$1\" = --version ]; then echo 'codex 1.0'; exit 0; fi\n"
      "in=$(cat)\n"
      "id=$(printf '%s\\n' \"$in\" | sed -n 's/^- \\([^ ]*\\) \\[proposed\\].*/\\1/p' | head -n 1)\n"
      "if [ -n \"$id\" ]; then printf '```review\\n{\"claim\": \"%s\", \"verdict\": \"agree\"}\\n```\\n' \"$id\";\n"
      "else echo 'NOTHING NEW'; fi\n");
}

}  // namespace qvl::e2e
