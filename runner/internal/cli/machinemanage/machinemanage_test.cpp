#include "runner/internal/cli/machinemanage/machinemanage.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::machinemanage {
namespace {

// The control plane on loopback: the machine list and the answers of
// forwarded calls, by method and path (AnswerRoute); every request is
// recorded, and each must carry the token the commands are given.
struct Plane : testutil::RecordingServer {
  Plane() { Answer(404, "404 page not found\n"); }
  ~Plane() {
    for (const auto& r : Requests()) {
      EXPECT_EQ(r.header.Get("Authorization"), "Bearer tok") << r.method << " " << r.target;
    }
  }
  std::string Base() const { return URL(""); }
};

const base::Time kNow = base::Time::FromUnixMilli(1'800'000'000'000);

std::string Nodes(std::string devices) { return R"({"devices":[)" + devices + "]}"; }

// A plane whose directory lists one machine: lab, id d-1, online.
struct LabPlane : Plane {
  LabPlane() { AnswerRoute("GET", "/api/nodes", 200, Nodes(R"({"id":"d-1","name":"lab","online":true})")); }
};

using testutil::Ran;

Ran Manage(Plane& p, std::vector<std::string> args) {
  return testutil::Capture([&](std::ostream& out, std::ostream& err) { return run(args, p.Base(), "tok", out, err); });
}

Ran Tunnel(Plane& p, std::vector<std::string> args) {
  return testutil::Capture([&](std::ostream& out, std::ostream& err) {
    return runTunnel(args, p.Base(), "tok", kNow, out, err);
  });
}

TEST(Refusal, ReadsTheErrorBody) {
  struct Case {
    int status;
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {404, "404 page not found\n",
       "that machine has no Manage door yet: update it with `qvl machine update <machine>`"},
      {404, R"({"error":"not_found"})", "HTTP 404: not_found"},
      {409, R"({"error":"plan_stale","message":"the plan no longer matches"})", "HTTP 409: the plan no longer matches"},
      {500, "", "HTTP 500 with no explanation"},
      {502, "[1,2]", "HTTP 502 with no explanation"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.status, c.body), c.want) << c.body;
}

TEST(OfflineLine, SaysWhySinceWhen) {
  machineupdate::Device d;
  d.Name = "attic";
  d.Status = "approved";
  d.State = "asleep";
  d.LastSeen = kNow.UnixMilli() - 5 * 60 * 1000;
  EXPECT_EQ(offlineLine(d, kNow), "attic: asleep for 5m");
  d.State = "";
  d.LastSeen = 0;
  EXPECT_EQ(offlineLine(d, kNow), "attic: not connected to the cloud");
  d.Status = "revoked";
  d.LastSeen = kNow.UnixMilli() - 60 * 1000;
  EXPECT_EQ(offlineLine(d, kNow), "attic: revoked");
}

TEST(Run, UsageErrorsSendNothing) {
  Plane p;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"ps", "attic", "--dry-run"}, 2, "machine ps: --dry-run belongs to clean; ps changes nothing anyway\n"},
      {{"clean"}, 2, "machine clean: name the machine\n  qvl machine clean attic-box\n"},
      {{"clean", "attic", "--force"}, 2, "machine clean: unknown flag \"--force\"\n"},
      {{"ps", "attic", "box"}, 2, "machine ps: unexpected argument \"box\"\n"},
  };
  for (const Case& c : cases) {
    Ran r = Manage(p, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  Ran usage = Manage(p, {"top"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_TRUE(usage.err.starts_with("usage:\n  qvl machine clean <machine> [--dry-run]")) << usage.err;
  EXPECT_TRUE(p.Lines().empty());
}

TEST(Run, AMachineThatCannotBeReachedIsNeverCalled) {
  Plane p;
  p.AnswerRoute("GET", "/api/nodes", 200, Nodes(R"({"id":"d-1","name":"attic","status":"pending","online":true})"));
  Ran r = Manage(p, {"ps", "att"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "machine ps: attic is waiting for approval\n");
  EXPECT_EQ(p.Lines(), std::vector<std::string>{"GET /api/nodes"});
}

TEST(Run, PsShowsProcessesAndCeilings) {
  Plane p;
  p.AnswerRoute("GET", "/api/nodes", 200, Nodes(R"({"id":"d 1","name":"lab-linux","online":true})"));
  p.AnswerRoute("GET", "/api/nodes/d%201/proxy/manage", 200, R"({
    "limits":{"browserSessions":4,"agentsParallel":2},
    "memory":{"groups":[{"group":"runner","procs":2,"rssKb":2048,"cpu":1.5},{"group":"agents","procs":1,"rssKb":512}]},
    "processes":[{"pid":41,"name":"qvl-runner","group":"runner","rssKb":1536,"cpu":12.6,"protected":"the runner itself"},
                 {"pid":7,"name":"codex","group":"agents","rssKb":512,"cpu":0.2,"protected":""}]})");
  Ran r = Manage(p, {"ps", "LAB"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "lab-linux: 2 Quorvel processes\n"
            "  runner 2.0 MiB · agents 512.0 KiB\n"
            "  ceilings: 4 browser sessions, 2 agents in parallel\n"
            "\n"
            "PID  MEMORY     CPU  PART    NAME\n"
            "41   1.5 MiB    13%  runner  qvl-runner  (kept: the runner itself)\n"
            "7    512.0 KiB  0%   agents  codex\n");
}

TEST(Run, PsWithoutGroupsStillShowsTheCeilings) {
  LabPlane p;
  p.AnswerRoute("GET", "/api/nodes/d-1/proxy/manage", 200, R"({"limits":{"browserSessions":1,"agentsParallel":3}})");
  Ran r = Manage(p, {"ps", "d-1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "lab: 0 Quorvel processes\n  ceilings: 1 browser sessions, 3 agents in parallel\n");
}

TEST(Run, ARunnerWithoutTheRouteIsToldToUpdate) {
  LabPlane p;
  Ran r = Manage(p, {"ps", "lab"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "machine ps: that machine has no Manage door yet: update it with `qvl machine update <machine>`\n");
}

TEST(Clean, APlanThatFreesNothingSendsNoClean) {
  LabPlane p;
  p.AnswerRoute("GET", "/api/nodes/d-1/proxy/manage", 200,
        R"({"disk":{"planId":"p1","frees":0,"stays":2048,"note":"nothing is old enough","categories":[]}})");
  Ran r = Manage(p, {"clean", "lab"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "lab: 0 B can go, 2.0 KiB stays\n  nothing is old enough\n");
  EXPECT_EQ(p.Lines().size(), 2u);
}

constexpr std::string_view kPlan = R"({"disk":{"roots":["/srv"],"planId":"plan-7","frees":3145728,"stays":1024,
  "categories":[{"kind":"node_modules","count":3,"bytes":4000000,"frees":3145728,"restore":"pnpm install"}]}})";

TEST(Clean, DryRunShowsThePlanOnly) {
  LabPlane p;
  p.AnswerRoute("GET", "/api/nodes/d-1/proxy/manage", 200, std::string(kPlan));
  Ran r = Manage(p, {"clean", "--dry-run", "lab"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "lab: 3.0 MiB can go, 1.0 KiB stays\n"
            "\n"
            "CAN GO   WHAT          FOLDERS  COMES BACK\n"
            "3.0 MiB  node_modules  3        pnpm install\n"
            "\n"
            "dry run: nothing was removed. Run it without --dry-run to give that space back.\n");
  EXPECT_EQ(p.Lines().size(), 2u);
}

TEST(Clean, ConfirmsThePlanAndReportsWhatWent) {
  LabPlane p;
  p.AnswerRoute("GET", "/api/nodes/d-1/proxy/manage", 200, std::string(kPlan));
  p.AnswerRoute("POST", "/api/nodes/d-1/proxy/manage/clean", 200, R"({"frees":3145728,
    "removed":[{"path":"/srv/a/node_modules","kind":"node_modules","frees":2097152},
               {"path":"","ref":"model:llama3","kind":"model","frees":1048576}],
    "skipped":[{"Label":"/srv/b/node_modules","Why":"a file in it is open"}]})");
  Ran r = Manage(p, {"clean", "lab"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n"
                              "removed    2.0 MiB  /srv/a/node_modules\n"
                              "removed    1.0 MiB  model:llama3\n"
                              "skipped at the last moment  /srv/b/node_modules\n"
                              "         a file in it is open\n"
                              "\n"
                              "3.0 MiB given back on lab. `qvl disk restore` on that machine names the recipe for "
                              "each folder.\n"))
      << r.out;
  const auto asked = p.Requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].body, R"({"confirm":"clean","planId":"plan-7"})");
}

TEST(Clean, NothingRemovedSaysSo) {
  LabPlane p;
  p.AnswerRoute("GET", "/api/nodes/d-1/proxy/manage", 200, std::string(kPlan));
  p.AnswerRoute("POST", "/api/nodes/d-1/proxy/manage/clean", 200, R"({"frees":0,"removed":[],
    "skipped":[{"Label":"a","Why":"open"},{"Label":"b","Why":"changed"}]})");
  Ran r = Manage(p, {"clean", "lab"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("skipped at the last moment  a\n         open\n"
                              "skipped at the last moment  b\n         changed\n"
                              "nothing could go this time, and nothing was removed.\n"))
      << r.out;
}

TEST(Clean, ARefusedCleanIsAFailure) {
  LabPlane p;
  p.AnswerRoute("GET", "/api/nodes/d-1/proxy/manage", 200, std::string(kPlan));
  p.AnswerRoute("POST", "/api/nodes/d-1/proxy/manage/clean", 409,
        R"({"error":"plan_changed","message":"the disk changed since this plan"})");
  Ran r = Manage(p, {"clean", "lab"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "machine clean: HTTP 409: the disk changed since this plan\n");
}

TEST(Clean, WhatTheMachineSendsIsShownSafely) {
  Plane p;
  p.AnswerRoute("GET", "/api/nodes", 200, Nodes(R"({"id":"d-1","name":"lab\u001b[2J","online":true})"));
  p.AnswerRoute("GET", "/api/nodes/d-1/proxy/manage", 200,
        R"({"disk":{"frees":0,"note":"token=ghp_0123456789abcdefghijABCDEFGHIJ0123456789"}})");
  Ran r = Manage(p, {"clean", "d-1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("lab\\e[2J: 0 B can go"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ghp_0123456789"), std::string::npos) << r.out;
}

TEST(Tunnel, UsageUnlessExactlyOneMachine) {
  Plane p;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"tunnel"}, {"tunnel", "a", "b"}, {"tunnel", "--lab"}, {"heal"}}) {
    Ran r = Tunnel(p, args);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.starts_with("usage:\n  qvl machine tunnel <machine>")) << r.err;
  }
  EXPECT_TRUE(p.Lines().empty());
}

TEST(Tunnel, AnAsleepMachineSaysSinceWhen) {
  Plane p;
  p.AnswerRoute("GET", "/api/nodes", 200,
        Nodes(R"({"id":"d-1","name":"attic","online":false,"state":"asleep","lastSeen":)" +
              std::to_string(kNow.UnixMilli() - 3 * 3600 * 1000) + "}"));
  Ran r = Tunnel(p, {"tunnel", "attic"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "machine tunnel: attic: asleep for 3h\n");
  EXPECT_EQ(p.Lines().size(), 1u);
}

TEST(Tunnel, ShowsTheWatchAndHowToInstallIt) {
  Plane p;
  p.AnswerRoute("GET", "/api/nodes", 200, Nodes(R"({"id":"d-1","name":"lab","online":true,"os":"linux"})"));
  const double at = static_cast<double>(kNow.UnixMilli() - 90 * 1000) / 1000 + 0.0004;
  p.AnswerRoute("GET", "/api/nodes/d-1/proxy/machine/tunnel", 200,
        fmt::format(R"({{"installed":true,"state":{{"lastAction":"restart","lastActionAt":{}}},"line":"wg0 healthy"}})",
                    at));
  Ran r = Tunnel(p, {"tunnel", "lab"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "lab: online through the cloud, wg0 healthy\n  the watch last did \"restart\" 1m ago\n");

  p.AnswerRoute("GET", "/api/nodes/d-1/proxy/machine/tunnel", 200,
        R"({"installed":false,"state":{"lastAction":"restart"},"line":"no watch"})");
  r = Tunnel(p, {"tunnel", "lab"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "lab: online through the cloud, no watch\n  install the watch once on that machine: " +
                       installWatchCommand() + "\n");
}

TEST(Tunnel, HealAsksWithTheConfirmation) {
  LabPlane p;
  p.AnswerRoute("POST", "/api/nodes/d-1/proxy/machine/tunnel/heal", 202, R"({"asked":true,"line":"asked the watch"})");
  Ran r = Tunnel(p, {"heal", "la"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "lab: asked the watch\n  `qvl machine tunnel la` in a minute says what it found\n");
  EXPECT_EQ(p.Last().body, R"({"confirm":"heal"})");
}

TEST(Tunnel, AnOldRunnerHasNoTunnelDoor) {
  LabPlane p;
  Ran r = Tunnel(p, {"heal", "lab"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "machine heal: that machine's runner has no tunnel door yet: update it with `qvl machine update "
            "<machine>`\n");
  p.AnswerRoute("POST", "/api/nodes/d-1/proxy/machine/tunnel/heal", 409,
        R"({"error":"no_tunnel_watch","message":"no tunnel watch on this machine"})");
  r = Tunnel(p, {"heal", "lab"});
  EXPECT_EQ(r.err, "machine heal: HTTP 409: no tunnel watch on this machine\n");
}

TEST(Fleet, OneLinePerMachine) {
  Plane p;
  p.AnswerRoute("GET", "/api/nodes", 200,
        Nodes(R"({"id":"c","name":"cloud:builder","online":true,"os":"linux"},
                 {"id":"m","name":"studio","online":true,"os":"darwin"},
                 {"id":"l","name":"lab","online":true,"os":"linux"},
                 {"id":"q","name":"quiet","online":true,"os":"linux"},
                 {"id":"n","name":"new","status":"pending","online":false,"lastSeen":)" +
              std::to_string(kNow.UnixMilli() - 3600 * 1000) + "}"));
  p.AnswerRoute("GET", "/api/nodes/l/proxy/machine/tunnel", 200, R"({"installed":true,"line":"wg0 healthy"})");
  p.AnswerRoute("GET", "/api/nodes/q/proxy/machine/tunnel", 500, "");
  const auto lines = fleetLines(Context::Background(), p.Base(), "tok", kNow);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "fleet      studio: online through the cloud",
                       "fleet      lab: online through the cloud, wg0 healthy",
                       "fleet      quiet: online through the cloud",
                       "fleet      new: waiting for approval",
                   }));
  for (const std::string& asked : p.Lines()) {
    EXPECT_EQ(asked.find("/api/nodes/m/"), std::string::npos) << "a macOS machine has no tunnel to ask about";
    EXPECT_EQ(asked.find("/api/nodes/c/"), std::string::npos);
  }
}

TEST(Fleet, ASilentControlPlaneIsOneLine) {
  Plane p;
  p.AnswerRoute("GET", "/api/nodes", 503, "");
  EXPECT_EQ(fleetLines(Context::Background(), p.Base(), "tok", kNow),
            std::vector<std::string>{"fleet      the cloud did not answer: the control plane answered HTTP 503"});
}

}  // namespace
}  // namespace qvl::machinemanage
