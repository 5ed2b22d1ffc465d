/*
 * Exercises the manager, the archive unpacking and the dump filter without a container engine or a
 * Postgres server. A scripted engine writes down each call as a line of text and answers from
 * queues that the test fills beforehand, so a test checks both what the manager returned and the
 * order of its steps. Because answers are taken strictly in call order, a change to the manager's
 * sequence of psql or one-shot runs shifts which answer each step gets. Snapshots, staging folders
 * and zips use real files in temporary folders, and the snapshot test also needs the gzip program
 * on the host.
 */
#include "features/memory/brainhost/brainhost.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::features::memory::brainhost {
namespace {

// A scripted engine: records every call and answers from queues.
struct ScriptedEngine final : Engine {
  // One line per engine call, in order: a verb, then its main arguments. Tests compare these lines
  // as whole text or by prefix, so changing their wording breaks the expectations.
  std::vector<std::string> calls;
  // Read by both Containers and FindByName. Run and RemoveContainer leave it alone, so a
  // provisioned brain does not show up here and a destroyed one does not vanish.
  std::vector<docker::Container> containers;
  std::deque<docker::ExecResult> execs;
  std::deque<docker::RunResult> onces;
  // Long-lived containers land in runs and one-shot jobs in onceSpecs. An empty runs therefore
  // means that no server was started, even if the init job ran.
  std::vector<docker::RunSpec> runs, onceSpecs;
  std::string dump;  // what ExecStream sends, in pieces of 7 bytes
  // When set, Containers and FindByName fail with it; the other calls still answer as scripted.
  std::optional<Error> unreachable;
  // psql refuses the first statement and quotes it back, as Postgres does
  // for a failing statement inside a block.
  bool quoteBack = false;

  Result<std::vector<docker::Container>> Containers(const Context&) override {
    calls.push_back("containers");
    if (unreachable) return Fail(*unreachable);
    return containers;
  }
  Result<docker::ExecResult> Exec(const Context&, std::string_view id, const std::vector<std::string>& cmd) override {
    // Only the last argument is logged. For psql that is the SQL text, so the expectations do not
    // depend on the options before it.
    calls.push_back("exec " + std::string(id) + " " + cmd.back());
    if (quoteBack) {
      // Cleared on first use, so just one statement fails. Its whole text, including the role's
      // password, comes back in the output, which is what the password test needs.
      quoteBack = false;
      return docker::ExecResult{.ExitCode = 1,
                                .Output = "ERROR:  must be superuser to create bypassrls users\nCONTEXT:  SQL statement \"" +
                                          cmd.back() + "\"\nPL/pgSQL function inline_code_block line 1\n",
                                .StateError = std::nullopt};
    }
    // An empty queue means success with no output. Tests need to queue answers only up to the last
    // step whose output or exit code matters to them.
    if (execs.empty()) return docker::ExecResult{.ExitCode = 0, .Output = "", .StateError = std::nullopt};
    // Copied before the pop, since pop_front destroys the element that front refers to.
    auto r = execs.front();
    execs.pop_front();
    return r;
  }
  Result<> ExecStream(const Context&, std::string_view id, const std::vector<std::string>& cmd,
                      const docker::DemuxStream::Sink& sink) override {
    calls.push_back("stream " + std::string(id) + " " + base::Join(cmd, " "));
    // Pieces of 7 bytes cut across line ends and across the filter's keys, so the consumer has to
    // join them again. An error from the sink ends the stream at once and is passed on, as a
    // caller that stops early expects.
    for (size_t at = 0; at < dump.size(); at += 7) {
      if (auto r = sink(std::string_view(dump).substr(at, 7)); !r) return r;
    }
    return Ok();
  }
  Result<std::pair<docker::Container, bool>> FindByName(const Context&, std::string_view name) override {
    calls.push_back("find " + std::string(name));
    if (unreachable) return Fail(*unreachable);
    for (const auto& c : containers) {
      if (c.Name == name) return std::pair{c, true};
    }
    return std::pair{docker::Container{}, false};
  }
  Result<> RemoveContainer(const Context&, std::string_view id, bool force) override {
    // The force flag is part of the line, so a test can tell a forced removal from a plain one.
    calls.push_back(fmt::format("remove {} {}", id, force));
    return Ok();
  }
  Result<std::string> Run(const Context&, const docker::RunSpec& spec) override {
    calls.push_back("run " + spec.Name);
    runs.push_back(spec);
    return std::string("c0ffee");
  }
  Result<docker::Client::OnceResult> RunOnce(const Context&, const docker::RunSpec& spec) override {
    calls.push_back("once " + base::Join(spec.Cmd, " "));
    onceSpecs.push_back(spec);
    docker::Client::OnceResult r;
    // With nothing queued the default result is returned, and provisioning takes it as a
    // successful init. The full port range case relies on this to get past init to the choice of a
    // port.
    if (!onces.empty()) {
      r.run = onces.front();
      onces.pop_front();
    }
    return r;
  }
};

// Builds a psql or exec answer; the exit code is 0 unless the test gives another.
docker::ExecResult said(std::string out, int64_t code = 0) {
  return {.ExitCode = code, .Output = std::move(out), .StateError = std::nullopt};
}

// A container as the engine would list it for the brain `id`. The ID differs from the name
// (abcnotes against zerrin-brain-notes), so tests can see which of the two a call used. Port 0
// leaves the container without a published port.
docker::Container brainContainer(std::string id, std::string state, int64_t port) {
  docker::Container c;
  c.ID = "abc" + id;
  c.Name = "zerrin-brain-" + id;
  c.Image = "quorvel/zerrin:1";
  c.State = std::move(state);
  c.Status = "Up 2 hours";
  if (port != 0) c.Ports = {docker::Port{.Host = port, .Container = 3131, .Proto = "tcp"}};
  return c;
}

// Has room for three brains, 33000 to 33002 with both ends included, so a test can fill the range
// with three containers. The quote in the superuser's password shows whether the text reaches the
// init command unchanged and is hidden as a whole in messages.
Config config() {
  Config c;
  c.Postgres = "pg";
  c.PostgresPassword = "su'pw";
  c.PortFrom = 33000;
  c.PortTo = 33002;
  c.ProviderEnv = {{"OPENAI_API_KEY", "sk-test"}};
  return c;
}

const Context kCtx = Context::Background();

// A provisioning of "notes" that must fail: how the engine is scripted for
// it and how the brain's message begins.
struct Failure {
  std::string name;
  // Runs on a fresh engine before the manager makes its first call.
  std::function<void(ScriptedEngine&)> setup;
  std::string message;  // a prefix of the brain's message
};

struct Failed {
  // Shared with the manager that used it, so the recorded calls and specs can still be read after
  // that manager is gone.
  std::shared_ptr<ScriptedEngine> engine;
  Brain brain;
  Result<> made;
};

// Provisions "notes" on an engine `f.setup` scripts; the test fails unless
// the brain's message begins as `f.message`.
Failed provisionFailing(const Failure& f) {
  auto engine = std::make_shared<ScriptedEngine>();
  f.setup(*engine);
  Manager m(config(), engine);
  auto [brain, made] = m.Provision(kCtx, "notes");
  EXPECT_TRUE(base::HasPrefix(brain.message, f.message)) << brain.message;
  // The two bindings are moved by hand because structured bindings are not moved implicitly.
  return {std::move(engine), std::move(brain), std::move(made)};
}

TEST(Names, IdsAndTheNamesMadeFromThem) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Lengths 2 and 33 fail while 3 and 32 pass, which pins both ends of the range. The last id is
  // built with an explicit length of 4 so that the zero byte stays inside it; a check that stopped
  // at that byte would see only "ab".
  const Case cases[] = {{"ab", false},  {"-ab", false}, {"Abc", false},          {"abc", true},
                        {"a_b", false}, {"team-notes", true}, {std::string(32, 'a'), true},
                        {std::string(33, 'a'), false}, {std::string("ab\0c", 4), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = ValidateID(c.id);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrInvalidBrainID));
    }
  }
  // The escape takes exactly four hex digits, so the text reads as 3, an en dash, then 32.
  EXPECT_EQ(ValidateID("AB").error().Message(),
            "brain id must be 3\u201332 chars of [a-z0-9-] and start with a letter or digit (got \"AB\")");
  // Hyphens become underscores in the database name, which lets the SQL use it without quotes; the
  // container name keeps them.
  EXPECT_EQ(DatabaseName("team-notes"), "brain_team_notes");
  EXPECT_EQ(ContainerName("team-notes"), "zerrin-brain-team-notes");
}

TEST(Provision, MakesTheDatabaseSchemaAndServerInOrder) {
  auto engine = std::make_shared<ScriptedEngine>();
  // Takes the first port of the range, so the new brain must get 33001.
  engine->containers = {brainContainer("other", "running", 33000)};
  // The answers follow the psql steps: role, existence check, create, revoke, extensions, grant.
  // The "(0 rows)" of the second one is what leads to CREATE DATABASE.
  engine->execs = {said("DO"), said("(0 rows)"), said("CREATE DATABASE"), said("REVOKE"), said("CREATE EXTENSION"),
                   said("GRANT")};
  engine->onces = {docker::RunResult{.ExitCode = 0, .Output = "schema ready\n"}};
  Manager m(config(), engine);
  auto [brain, made] = m.Provision(kCtx, "team-notes");
  ASSERT_TRUE(made.has_value()) << brain.message;
  EXPECT_EQ(brain.state, "ready");
  EXPECT_EQ(brain.port, 33001);
  EXPECT_EQ(brain.container, "c0ffee");
  const std::vector<std::string> want = {
      "find zerrin-brain-team-notes",
      "exec pg DO $$ BEGIN",  // checked by prefix below
      "exec pg SELECT 1 FROM pg_database WHERE datname = 'brain_team_notes'",
      "exec pg CREATE DATABASE brain_team_notes OWNER brain_team_notes",
      "exec pg REVOKE CONNECT ON DATABASE brain_team_notes FROM PUBLIC",
      "exec pg CREATE EXTENSION IF NOT EXISTS vector; CREATE EXTENSION IF NOT EXISTS pg_trgm; CREATE EXTENSION IF "
      "NOT EXISTS pgcrypto",
      "once init",  // checked by prefix below
      "exec pg GRANT USAGE, CREATE ON SCHEMA public TO brain_team_notes",
      "containers",
      "run zerrin-brain-team-notes",
  };
  // Stops here on a different count: the loop below indexes both lists, and an extra call would
  // otherwise go unnoticed.
  ASSERT_EQ(engine->calls.size(), want.size()) << base::Join(engine->calls, "\n");
  for (size_t i = 0; i < want.size(); ++i) {
    // Compared by prefix because the role statement carries a random password and the init command
    // carries a database address.
    EXPECT_TRUE(base::HasPrefix(engine->calls[i], want[i])) << engine->calls[i];
  }
  ASSERT_EQ(engine->runs.size(), 1u);
  const docker::RunSpec& run = engine->runs[0];
  // The role's password is fresh, 48 hex digits, and only in the server's own URL.
  const std::string url = run.Env.at("ZERRIN_DATABASE_URL");
  ASSERT_TRUE(base::HasPrefix(url, "postgresql://brain_team_notes:")) << url;
  // The scheme is 13 characters, the role name brain_team_notes 16 and the colon 1, so the
  // password starts at offset 30.
  const std::string pw = url.substr(30, 48);
  EXPECT_EQ(url, "postgresql://brain_team_notes:" + pw + "@pg:5432/brain_team_notes");
  EXPECT_EQ(pw.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The password set on the role must be the one in the server's address, or the server could not
  // log in.
  EXPECT_NE(engine->calls[1].find("PASSWORD '" + pw + "'"), std::string::npos);
  EXPECT_EQ(run.Env.at("ZERRIN_ADMIN_BOOTSTRAP_TOKEN").size(), 48u);
  EXPECT_EQ(run.Env.at("ZERRIN_HTTP_RATE_LIMIT_TOKEN"), "60");
  EXPECT_EQ(run.Env.at("OPENAI_API_KEY"), "sk-test");
  EXPECT_EQ(run.Restart, "unless-stopped");
  EXPECT_EQ(run.Network, "zerrin-net");
  ASSERT_EQ(run.Ports.size(), 1u);
  // Published on the loopback address, so the host port is not reachable from other machines.
  EXPECT_EQ(run.Ports[0].HostIP, "127.0.0.1");
  EXPECT_EQ(run.Ports[0].Host, 33001);
  EXPECT_EQ(run.Ports[0].Container, 3131);
  // The tool's init reaches the brain's database as the superuser.
  ASSERT_EQ(engine->onceSpecs.size(), 1u);
  EXPECT_EQ(engine->onceSpecs[0].Cmd[2], "postgresql://zerrin:su'pw@pg:5432/brain_team_notes");
  EXPECT_TRUE(base::HasPrefix(engine->onceSpecs[0].Name, "zerrin-init-team-notes-"));
}

// Provisioning an id that already has a container changes nothing: the lookup by name is the only
// engine call. The port 33007 lies outside the configured range and is still reported, so it comes
// from the container and not from a new choice. An exited container is answered as ready here,
// whereas List reports one as error.
TEST(Provision, AnExistingContainerIsAnsweredAsItIs) {
  auto engine = std::make_shared<ScriptedEngine>();
  engine->containers = {brainContainer("notes", "exited", 33007)};
  Manager m(config(), engine);
  auto [brain, made] = m.Provision(kCtx, "notes");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(brain.state, "ready");
  EXPECT_EQ(brain.port, 33007);
  EXPECT_EQ(engine->calls, std::vector<std::string>{"find zerrin-brain-notes"});
}

TEST(Provision, FailuresSayWhatWentWrongAndStartNothing) {
  const std::vector<Failure> cases = {
      {"every port of the range is taken",
       [](ScriptedEngine& e) {
         // All three ports of the range are held by other brains. The port is chosen only after
         // the database steps and init, so those have to succeed first.
         e.containers = {brainContainer("a1x", "running", 33000), brainContainer("b1x", "running", 33001),
                         brainContainer("c1x", "running", 33002)};
         e.execs = {said(""), said("1 row")};
       },
       "no free port in 33000\u201333002: this node is at its brain ceiling"},
      {"a failing statement names its step and psql's last lines",
       [](ScriptedEngine& e) { e.execs = {said("line1\nline2\nERROR: role\nHINT: x\n", 3)}; },
       "create role: psql exited 3: line2 / ERROR: role / HINT: x"},
      {"the tool's init fails",
       [](ScriptedEngine& e) {
         // The "1 row" answer stands for a database that is already there, so no CREATE DATABASE
         // is expected. The four answers then belong to the role, the check, the revoke and the
         // extensions, and the next step is init.
         e.execs = {said(""), said("1 row"), said(""), said("")};
         e.onces = {docker::RunResult{.ExitCode = 2, .Output = "bad url\n"}};
       },
       "zerrin init failed: bad url"},
      {"an unreachable embedding provider",
       [](ScriptedEngine& e) {
         // Init exits with 0 here, so the failure can be recognized only from its output. Looking
         // at the exit code alone would start a server without working embeddings.
         e.execs = {said(""), said("1 row"), said(""), said("")};
         e.onces = {docker::RunResult{.ExitCode = 0, .Output = "ok\ntest embed failed: 401\n"}};
       },
       "embedding provider unreachable during init: ok\ntest embed failed: 401"},
      {"the engine cannot be reached",
       [](ScriptedEngine& e) { e.unreachable = Error("docker is unavailable: no socket", ErrDockerUnavailable); },
       "docker unreachable: docker is unavailable: no socket"},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    auto [engine, brain, made] = provisionFailing(c);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(brain.state, "error");
    EXPECT_EQ(brain.id, "notes");
    // Whatever step failed, the long-lived server was not started. The init job may have run,
    // since it is recorded elsewhere.
    EXPECT_TRUE(engine->runs.empty());
  }
  // A malformed id is refused before the engine is asked anything, so it never becomes part of a
  // container name or an SQL statement.
  auto engine = std::make_shared<ScriptedEngine>();
  Manager m(config(), engine);
  auto [bad, made] = m.Provision(kCtx, "No");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(Is(made.error(), ErrInvalidBrainID));
  EXPECT_TRUE(engine->calls.empty());
}

// A failure's message reaches the person's clients and the log: the role's
// and the superuser's passwords that the tools echo in it are hidden.
TEST(Provision, FailuresNeverShowAPassword) {
  const std::vector<Failure> cases = {
      {"psql quotes the statement that made the role",
       [](ScriptedEngine& e) { e.quoteBack = true; },
       "create role: psql exited 1: ERROR:  must be superuser"},
      {"the tool's init names the address it could not reach",
       [](ScriptedEngine& e) {
         e.execs = {said(""), said("1 row"), said(""), said("")};
         // The password appears twice, once inside the address and once alone, so hiding only the
         // address form would not be enough.
         e.onces = {docker::RunResult{.ExitCode = 2,
                                      .Output = "connect postgresql://zerrin:su'pw@pg:5432/brain_notes: refused\n"
                                                "server said: su'pw is not valid\n"}};
       },
       "zerrin init failed: connect postgresql://zerrin:"},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    auto [engine, brain, made] = provisionFailing(c);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(brain.message.find("su'pw"), std::string::npos) << brain.message;
    EXPECT_EQ(made.error().Message().find("su'pw"), std::string::npos) << made.error().Message();
    // The role's password is the 48 hex digits in the statement psql ran.
    const std::string& ran = engine->calls.at(1);
    const size_t at = ran.find("PASSWORD '");
    ASSERT_NE(at, std::string::npos) << ran;
    // The opening text with its quote is 10 characters long, so the 48 digits start right after
    // it.
    const std::string pw = ran.substr(at + 10, 48);
    EXPECT_EQ(brain.message.find(pw), std::string::npos) << brain.message;
    EXPECT_EQ(made.error().Message().find(pw), std::string::npos) << made.error().Message();
  }
}

TEST(Brains, ListTokensImportsGraphAndDestroy) {
  auto engine = std::make_shared<ScriptedEngine>();
  engine->containers = {brainContainer("notes", "running", 33001), brainContainer("old", "exited", 0)};
  // Has no brain name and must be left out of the list, which is why two entries are expected from
  // three containers.
  engine->containers.push_back(docker::Container{.ID = "x", .Name = "postgres", .Image = "pg", .State = "running",
                                                 .Status = "", .Ports = {}, .CreatedAt = {}});
  Manager m(config(), engine);
  auto list = m.List(kCtx);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "notes");
  EXPECT_EQ((*list)[0].state, "ready");
  EXPECT_EQ((*list)[0].port, 33001);
  EXPECT_EQ((*list)[1].state, "error");
  // For a brain that is not running, the message is the engine's own status text.
  EXPECT_EQ((*list)[1].message, "Up 2 hours");

  // The role password is read back from the brain's own container.
  const std::string url = "postgresql://brain_notes:s3cret@pg:5432/brain_notes\n";
  engine->execs = {said(url)};
  engine->onces = {docker::RunResult{.ExitCode = 0, .Output = "made token zerrin_" + std::string(40, 'a') + "\n"}};
  auto token = m.IssueToken(kCtx, "notes", "ci");
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, "zerrin_" + std::string(40, 'a'));
  // The address was read with a trailing newline, which has to be trimmed before it goes into the
  // next container's environment.
  EXPECT_EQ(engine->onceSpecs.back().Env.at("ZERRIN_DATABASE_URL"), base::TrimSpace(url));

  engine->execs = {said(url)};
  // Exit code 0 is not enough: the output must hold a full token, and a short text with the same
  // prefix is refused.
  engine->onces = {docker::RunResult{.ExitCode = 0, .Output = "zerrin_abc too short\n"}};
  auto no_token = m.IssueToken(kCtx, "notes", "ci");
  ASSERT_FALSE(no_token.has_value());
  EXPECT_TRUE(base::HasPrefix(no_token.error().Message(), "zerrin auth create printed no token: "));

  // A failed read inside the container is reported as a brain that is not running.
  engine->execs = {said("", 1)};
  auto stopped = m.IssueToken(kCtx, "notes", "ci");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "brain \"notes\" is not running");
  // The address has a user but no password, so there is nothing to log in with.
  engine->execs = {said("postgresql://nopassword@pg/x")};
  EXPECT_EQ(m.IssueToken(kCtx, "notes", "ci").error().Message(), "brain \"notes\" has no usable database url");

  testutil::TempDir dir("brainhost-import");
  engine->execs = {said(url)};
  // The import takes two jobs: the first gives the page count (12), the second builds the graph
  // and gives the link count (34).
  engine->onces = {docker::RunResult{.ExitCode = 0, .Output = "scanning\n12 pages imported\n"},
                   docker::RunResult{.ExitCode = 0, .Output = "Done: 34 links\n"}};
  auto imported = m.Import(kCtx, "notes", dir.path());
  ASSERT_TRUE(imported.has_value()) << imported.error().Message();
  EXPECT_EQ(imported->pages, 12);
  EXPECT_EQ(imported->links, 34);
  // The import job is the last but one, since the graph job follows it. The reference points into
  // a vector, so it must not be used after another one-shot run is recorded.
  const docker::RunSpec& imp = engine->onceSpecs[engine->onceSpecs.size() - 2];
  ASSERT_EQ(imp.Mounts.size(), 1u);
  EXPECT_EQ(imp.Mounts[0].ContainerPath, "/data");
  // The person's folder is mounted read-only, so the import cannot change it.
  EXPECT_FALSE(imp.Mounts[0].Writable);
  // Without its zero byte the last path would be the valid folder itself, as system calls end a
  // path there. The check must look at the whole string.
  for (const std::string& bad : {std::string("relative/dir"), dir.sub("missing"), dir.path() + std::string("\0x", 2)}) {
    EXPECT_FALSE(m.Import(kCtx, "notes", bad).has_value()) << bad;
  }

  engine->execs = {said(url)};
  engine->onces = {docker::RunResult{.ExitCode = 0, .Output = "Reading from 9 pages\nDone: 21 links\n"}};
  auto graph = m.RebuildGraph(kCtx, "notes");
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->pages, 9);
  EXPECT_EQ(graph->links, 21);

  engine->calls.clear();
  ASSERT_TRUE(m.Destroy(kCtx, "notes").has_value());
  // The container goes first, by its ID and with force, then the database, then the role. Postgres
  // refuses to drop a role that still owns a database, so the last two cannot change places.
  EXPECT_EQ(engine->calls,
            (std::vector<std::string>{"find zerrin-brain-notes", "remove abcnotes true",
                                      "exec pg DROP DATABASE IF EXISTS brain_notes WITH (FORCE)",
                                      "exec pg DROP ROLE IF EXISTS brain_notes"}));
}

TEST(RestrictFilter, DropsOnlyLinesThatBeginWithTheKeys) {
  const std::string dump =
      "-- dump\n\\restrict abc123\nSELECT 1; -- \\restrict kept\n\\unrestrict abc123\nlast line without newline";
  // With pieces of 1 byte each key arrives over many calls, with 5 it is cut in the middle, and
  // with 1000 the whole dump comes at once. The result must not depend on the cuts.
  for (size_t piece : {size_t{1}, size_t{5}, size_t{1000}}) {
    SCOPED_TRACE(piece);
    std::string out;
    RestrictFilter f([&](std::string_view s) -> Result<> {
      out.append(s);
      return Ok();
    });
    for (size_t at = 0; at < dump.size(); at += piece) ASSERT_TRUE(f.Feed(std::string_view(dump).substr(at, piece)));
    // The last line has no newline and stays pending until Finish sends it with one added. Without
    // this call it would be lost.
    ASSERT_TRUE(f.Finish());
    // A key in the middle of a line is kept; only lines that begin with one are dropped.
    EXPECT_EQ(out, "-- dump\nSELECT 1; -- \\restrict kept\nlast line without newline\n");
    EXPECT_EQ(f.Passed(), static_cast<int64_t>(out.size()));
  }
}

TEST(Snapshot, IsTheFilteredDumpCompressedWithItsDigest) {
  testutil::TempDir dir("brainhost-snap");
  auto engine = std::make_shared<ScriptedEngine>();
  // The first line is 22 bytes long, so the 7-byte piece that starts at offset 21 holds the
  // newline and "\restr", and the next begins with "ict k". The filter must join them to see the
  // key.
  engine->dump = "CREATE TABLE pages();\n\\restrict k\nINSERT INTO pages VALUES ();\n";
  Manager m(config(), engine);
  auto snap = m.TakeSnapshot(kCtx, "notes", dir.sub("snaps"));
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  std::string bytes;
  char buf[4096];
  for (;;) {
    auto n = snap->stream->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    // A read of zero bytes marks the end of the stream.
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  // Closed before the folder is checked below, so the check covers what remains once the caller is
  // done.
  snap->close();
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), snap->size);
  EXPECT_EQ(base::Sha256Hex(bytes), snap->sha256);
  ASSERT_GE(bytes.size(), 2u);
  // The two bytes with which every gzip stream begins.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
  // Nothing of the snapshot is left under its folder.
  auto left = base::ReadDir(dir.sub("snaps"));
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
  // What it holds, as gzip reads it.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("s.gz"), bytes));
  std::FILE* p = ::popen(("gzip -dc " + dir.sub("s.gz")).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string plain;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) plain.append(buf, n);
  // The status is that of gzip, which fails on a damaged or cut stream, so this also checks the
  // end of the file.
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(plain, "CREATE TABLE pages();\nINSERT INTO pages VALUES ();\n");
  EXPECT_EQ(engine->calls.back(), "stream pg pg_dump --no-owner --no-acl -U zerrin -d brain_notes");

  // The whole dump is one dropped line. Emptiness has to be judged by what passed the filter,
  // since the engine did send bytes.
  engine->dump = "\\restrict only\n";
  auto empty = m.TakeSnapshot(kCtx, "notes", dir.sub("snaps"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "pg_dump produced nothing for brain \"notes\"");
}

// A body that must never be read.
struct UnreadBody final : net::BodyReader {
  bool read = false;
  // Notes the attempt and reports the end of the body, so a wrong read shows up as a failed
  // expectation and not as a hang.
  Result<size_t> Read(char*, size_t) override {
    read = true;
    return size_t{0};
  }
};

// The staging folders have fixed names in the shared temporary folder: one
// that another user made first, or a link put in their place, is refused
// before anything is staged; one of this user's that others may enter is
// closed to them.
TEST(Staging, TheFolderIsThisUsersAlone) {
  testutil::TempDir dir("brainhost-stage");
  auto engine = std::make_shared<ScriptedEngine>();
  engine->dump = "CREATE TABLE pages();\n";
  Manager m(config(), engine);

  const std::string open = dir.sub("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // Set in a step of its own because mkdir applies the process's umask and might not give all the
  // bits.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_TRUE(m.TakeSnapshot(kCtx, "notes", open).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string theirs = dir.sub("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  const std::string link = dir.sub("link");
  // The link leads to a folder of this same user, so a check of the owner that followed links
  // would accept it; the link itself has to be noticed.
  ASSERT_EQ(::symlink(theirs.c_str(), link.c_str()), 0);
  const size_t calls = engine->calls.size();
  auto linked = m.TakeSnapshot(kCtx, "notes", link);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Message(), "staging folder " + link + " is a link, not a folder");
  UnreadBody body;
  auto upload = m.ImportArchive(kCtx, "notes", body, link);
  ASSERT_FALSE(upload.has_value());
  EXPECT_EQ(upload.error().Message(), "staging folder " + link + " is a link, not a folder");
  EXPECT_FALSE(body.read);
  // Neither refusal reached the engine: the staging folder is checked before the dump or any other
  // call.
  EXPECT_EQ(engine->calls.size(), calls);
  auto left = base::ReadDir(theirs);
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());

  // Another user's folder (only root can make one here).
  if (::geteuid() == 0) {
    // The test runs as root here, so a folder given to this other id no longer belongs to the
    // current user.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto other = m.TakeSnapshot(kCtx, "notes", theirs);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().Message(), "staging folder " + theirs + " belongs to another user");
    left = base::ReadDir(theirs);
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->empty());
  }
}

// ---- zip archives, made here byte by byte (stored entries) ----

uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Appends each value little-endian in its width of bytes.
void le(std::string& s, std::initializer_list<std::pair<uint64_t, int>> fields) {
  for (const auto& [v, n] : fields) {
    // Lowest byte first: 0x04034b50 in 4 bytes becomes 50 4b 03 04, the "PK" mark of a zip. Bits
    // above the given width are dropped, so a value must fit its field.
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

// A zip of stored entries; `declared` overrides an entry's stated size.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries, int64_t declared = -1) {
  std::string out, central;
  for (const auto& [name, data] : entries) {
    const uint64_t crc = crc32(data);
    // Only the unpacked size is overridden, in the local header and the directory alike; the
    // compressed size stays that of the data. This makes a one-byte entry claim more than a
    // gigabyte.
    const uint64_t size = declared >= 0 ? static_cast<uint64_t>(declared) : data.size();
    // Taken before the local header is added, since the directory entry must point to the start of
    // that header.
    const size_t offset = out.size();
    // signature, version needed, flags, method, time and date, crc,
    // compressed size, size, name length, extra length
    le(out, {{0x04034b50, 4}, {20, 2}, {0, 2}, {0, 2}, {0, 4}, {crc, 4}, {data.size(), 4}, {size, 4},
             {name.size(), 2}, {0, 2}});
    out += name + data;
    // signature, version made by, the local header's fields from version
    // needed to extra length, comment length, disk, internal and external
    // attributes, the local header's offset
    le(central, {{0x02014b50, 4}, {20, 2}, {20, 2}, {0, 2}, {0, 2}, {0, 4}, {crc, 4}, {data.size(), 4}, {size, 4},
                 {name.size(), 2}, {0, 2}, {0, 2}, {0, 2}, {0, 2}, {0, 4}, {offset, 4}});
    central += name;
  }
  // Where the directory starts; the end record repeats it, so it is taken before the directory is
  // appended.
  const size_t at = out.size();
  out += central;
  // signature, disk, first disk, entries here, entries in all, directory
  // size, directory offset, comment length
  le(out, {{0x06054b50, 4}, {0, 2}, {0, 2}, {entries.size(), 2}, {entries.size(), 2}, {central.size(), 4}, {at, 4},
           {0, 2}});
  return out;
}

TEST(Unpack, TakesMarkdownInsideAndRefusesWhatIsTooMuch) {
  testutil::TempDir dir("brainhost-unpack");
  // Two pages are taken. Three names lead outside the folder and one is not markdown, which makes
  // four skipped. The upper-case extension shows that case does not matter.
  ASSERT_TRUE(base::WriteFileAtomic(
      dir.sub("ok.zip"), zipOf({{"a.md", "# A\n"},
                                {"docs/b.MARKDOWN", "# B\n"},
                                {"../evil.md", "x"},
                                {"/etc/abs.md", "x"},
                                {"docs/../../up.md", "x"},
                                {"pic.png", "png"}})));
  auto got = Unpack(dir.sub("ok.zip"), dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->files, 2);
  EXPECT_EQ(got->skipped, 4);
  // Counts only the pages taken, 4 bytes each.
  EXPECT_EQ(got->bytes, 8);
  EXPECT_TRUE(base::HasPrefix(base::Base(got->folder), "corpus-"));
  EXPECT_TRUE(base::Exists(base::Join(got->folder, "docs/b.MARKDOWN")));
  // The parent of the new folder is where both "../evil.md" and "docs/../../up.md" would have
  // landed.
  EXPECT_FALSE(base::Exists(dir.sub("evil.md")));
  EXPECT_FALSE(base::Exists(dir.sub("up.md")));
  ASSERT_TRUE(base::RemoveAll(got->folder));

  struct Bad {
    std::string name, zip, message;
  };
  std::vector<std::pair<std::string, std::string>> many;
  // The loop includes the limit itself, so it makes 20001 entries, one more than allowed.
  for (size_t i = 0; i <= kMaxArchiveEntries; ++i) many.emplace_back(fmt::format("p{}.md", i), "");
  const std::vector<Bad> bad = {
      {"images only", zipOf({{"a.png", "1"}, {"b.jpg", "2"}}), "the archive holds no markdown (2 other entries skipped)"},
      {"too many entries", zipOf(many), "archive holds 20001 entries, the limit is 20000"},
      {"a declared size past the limit", zipOf({{"a.md", "x"}}, kMaxArchiveBytes + 1),
       "archive unpacks to more than 1073741824 bytes"},
      {"not a zip", "hello", "not a readable zip archive"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    ASSERT_TRUE(base::WriteFileAtomic(dir.sub("bad.zip"), b.zip));
    // A root apart from the zip's own folder, so that anything found in it afterwards was left by
    // Unpack.
    ASSERT_TRUE(base::MkdirAll(dir.sub("root"), 0755));
    auto r = Unpack(dir.sub("bad.zip"), dir.sub("root"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::HasPrefix(r.error().Message(), b.message)) << r.error().Message();
    auto left = base::ReadDir(dir.sub("root"));
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->empty()) << "a folder was left behind";
  }
}

}  // namespace
}  // namespace qvl::features::memory::brainhost
