#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/internal/usage/agentlog/effects.hpp"

namespace qvl::agentlog {
namespace {

// "kind!" is a sure effect, "kind?" an unsure one; each with its text.
struct Case {
  std::string command;
  std::vector<std::pair<std::string, std::string>> want;
};

std::vector<std::pair<std::string, std::string>> shown(const std::vector<Effect>& effects) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : effects) out.emplace_back(e.Kind + (e.Sure ? "!" : "?"), e.What);
  return out;
}

TEST(ShellEffects, Rules) {
  const std::vector<Case> cases = {
      {"git push origin main", {{"push!", "git push origin main"}}},
      {"git push --dry-run", {}},
      {"git -C repo status", {}},
      {"git -C repo push", {{"push!", "git -C repo push"}}},
      {"cd web && npm run deploy", {{"deploy!", "npm run deploy"}}},
      {"npm run build", {}},
      {"npm run dev", {{"shell?", "npm run dev"}}},
      {"bash -lc 'git push && vercel --prod'", {{"push!", "git push"}, {"deploy!", "vercel --prod"}}},
      {"FOO=1 sudo git push", {{"push!", "git push"}}},
      {"sudo -E git push", {{"shell?", "-E git push"}}},
      {"curl https://example.com/x", {}},
      {"curl -X POST https://example.com/x", {{"remote-write!", "curl -X POST https://example.com/x"}}},
      {"curl -d a=1 https://example.com/x", {{"remote-write!", "curl -d a=1 https://example.com/x"}}},
      {"curl -X GET https://example.com/x", {}},
      {"curl -XOPTIONS https://example.com/x", {{"remote-write!", "curl -XOPTIONS https://example.com/x"}}},
      {"curl -X OPTIONS https://example.com/x", {}},
      {"psql -c 'select 1'", {{"shell?", "psql -c 'select 1'"}}},
      {"psql -c 'delete from users'", {{"database!", "psql -c 'delete from users'"}}},
      {"cat <<EOF > notes.md\ngit push\nvercel --prod\nEOF\ngit push", {{"push!", "git push"}}},
      {"make", {{"shell?", "make"}}},
      {"./run.sh", {{"shell?", "./run.sh"}}},
      {"./deploy.sh", {{"deploy!", "./deploy.sh"}}},
      {"ls | grep x", {}},
      {"make a; ./run.sh; cargo run", {{"shell?", "make a"}}},
      {"git push; git push", {{"push!", "git push"}}},
      {"gh pr create --fill", {{"remote-write!", "gh pr create --fill"}}},
      {"gh pr view 12", {}},
      {"gh api repos/o/r/issues -f title=x", {{"remote-write!", "gh api repos/o/r/issues -f title=x"}}},
      {"gh api --method GET repos/o/r -f q=1", {}},
      {"ssh box uptime", {{"machine!", "ssh box uptime"}}},
      {"rsync -a dist/ box:/srv", {{"machine!", "rsync -a dist/ box:/srv"}}},
      {"rsync -a dist/ out/", {}},
      {"kubectl get pods", {}},
      {"kubectl apply -f x.yaml", {{"deploy!", "kubectl apply -f x.yaml"}}},
      {"docker push img", {{"publish!", "docker push img"}}},
      {"docker compose up", {{"shell?", "docker compose up"}}},
      {"terraform plan", {}},
      {"terraform apply", {{"deploy!", "terraform apply"}}},
      {"wrangler d1 execute db --remote --command x", {{"database!", "wrangler d1 execute db --remote --command x"}}},
      {"wrangler d1 execute db --local", {}},
      {"wrangler dev", {}},
      {"aws s3 cp a s3://b", {{"deploy!", "aws s3 cp a s3://b"}}},
      {"aws s3 ls", {}},
      {"aws sts", {{"shell?", "aws sts"}}},
      {"npx vercel", {{"deploy!", "npx vercel"}}},
      {"pnpm exec wrangler deploy", {{"deploy!", "pnpm exec wrangler deploy"}}},
      {"python3 -m pytest", {}},
      {"python3 -m twine upload dist/*", {{"publish!", "python3 -m twine upload dist/*"}}},
      {"python3 scripts/release.py --dry-run", {}},
      {"python3 scripts/release.py", {{"deploy!", "python3 scripts/release.py"}}},
      {"node build.js", {{"shell?", "node build.js"}}},
      {"qvl on box ls", {{"machine!", "qvl on box ls"}}},
      {"qvl status", {}},
      {"timeout 30 git push", {{"push!", "git push"}}},
      {"env -- git push", {{"push!", "git push"}}},
      {"if [ -n x ]; then git push; fi", {{"push!", "then git push"}}},
      {"foreach ($f in $files) { git push }", {{"push!", "git push"}}},
      {"$r = Invoke-RestMethod -Method Post -Uri u", {{"remote-write!", "$r = Invoke-RestMethod -Method Post -Uri u"}}},
      {"Get-ChildItem -Recurse", {}},
      {"echo 'a; git push'", {}},
      {"mail -s hi a@b.c", {{"message!", "mail -s hi a@b.c"}}},
      {"(cd x && git push)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(ShellEffects("Bash", c.command)), c.want) << c.command;
  }
}

TEST(ShellEffects, EffectsCarryTheCallsTool) {
  auto got = ShellEffects("exec_command", "git push");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Tool, "exec_command");
  EXPECT_EQ(got[0].Turn, 0);
  EXPECT_TRUE(got[0].At.IsZero());
}

TEST(ShellEffects, WrappersOpenFourLevelsDeep) {
  // Four shells are opened; the fifth stays as the segment's text.
  EXPECT_EQ(Segments("sh -c 'sh -c \"git push\"'"), std::vector<std::string>{"git push"});
  const std::string deep = "sudo sudo sudo sudo sudo git push";
  EXPECT_EQ(Segments(deep), std::vector<std::string>{"sudo git push"});
  EXPECT_EQ(shown(ShellEffects("Bash", deep)), (std::vector<std::pair<std::string, std::string>>{{"shell?", "sudo git push"}}));
}

TEST(ShellEffects, SegmentsKeepQuotesBracketsAndHereStrings) {
  EXPECT_EQ(Segments("a 'x;y' && b || c | d & e"), (std::vector<std::string>{"a 'x;y'", "b", "c", "d & e"}));
  EXPECT_EQ(Segments("echo \"one\ntwo\"; f"), (std::vector<std::string>{"echo \"one\ntwo\"", "f"}));
  // The quote of a here-string's opening holds its body in one segment.
  EXPECT_EQ(Segments("$s = @'\ngit push\n'@\nls"), (std::vector<std::string>{"$s = @'\ngit push\n'@", "ls"}));
  EXPECT_TRUE(ShellEffects("PowerShell", "$s = @'\ngit push\n'@\nls").empty());
  EXPECT_EQ(Segments("cat <<< 'x'\ngit push"), (std::vector<std::string>{"cat <<< 'x'", "git push"}));
  EXPECT_EQ(Segments("cat <<-'END'\nbody\n\tEND\nok"), (std::vector<std::string>{"cat <<-'END'", "ok"}));
}

TEST(Redact, MasksCredentialsAndCuts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"curl -H 'Authorization: Bearer abc.def' u", "curl -H 'Authorization: Bearer ***' u"},
      {"curl -u alice:s3cret https://x", "curl -u alice:*** https://x"},
      {"deploy --token   tok123 --password pw", "deploy --token *** --password ***"},
      {"x API_KEY=zzz password: hunter2 secret=q", "x API_KEY=*** password: *** secret=***"},
      {"basic  Zm9v", "basic ***"},
      {"  many\t\tblanks\n here ", "many blanks here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redact(in), want) << in;
  const std::string long_text(200, 'a');
  EXPECT_EQ(Redact(long_text), std::string(160, 'a') + "…");
  // The secret mask runs too, before the cut: a token the rules above do
  // not know, running past the 160 code points kept, shows none of its head.
  EXPECT_EQ(Redact("git remote add o https://x:ghp_abcdefghijklmnopqrstuvwxyz0123@h/r"),
            "git remote add o https://x:\u00abhidden\u00bb@h/r");
  const std::string cut = Redact("echo " + std::string(145, 'x') + " ghp_abcdefghijklmnopqrstuvwxyz0123");
  EXPECT_EQ(cut.find("ghp_"), std::string::npos) << cut;
  EXPECT_TRUE(cut.starts_with("echo " + std::string(145, 'x') + " ")) << cut;
}

}  // namespace
}  // namespace qvl::agentlog
