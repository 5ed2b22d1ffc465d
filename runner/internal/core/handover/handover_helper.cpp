// A stand-in runner for the tests: "--version" prints a line; "serve
// <state>" serves GET /who on a loopback listener and, on POST /replace,
// execs into itself handing the listener over. Started again by that exec
// (QVL_HANDOVER_STATE set), it takes the listener over and answers "child".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/process_end.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/core/handover/exe.hpp"
#include "runner/internal/core/handover/replace.hpp"

namespace hv = qvl::handover;

int main(int argc, char** argv) {
  hv::RecordStartedFrom();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--version") {
    std::puts("qvl-runner test helper");
    return 0;
  }
  if (mode == "exe") {
    // Reports the path of its own image once told to (after the test has
    // renamed a new file over it).
    std::puts("ready");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
    std::printf("exe=%s\n", hv::CurrentExe().c_str());
    return 0;
  }
  if (mode != "serve" || argc < 3) return 2;
  std::string state = argv[2];

  bool adopted = qvl::proc::LookupEnv(hv::kStateEnv).has_value();
  auto taken = hv::TakeOver("127.0.0.1:0", [](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); });
  if (!taken) {
    std::fprintf(stderr, "take over: %s\n", taken.error().Message().c_str());
    return 3;
  }
  std::string who = adopted ? "child" : "parent";
  // What the old image must clean up on its way out is done before exec:
  // the test finds this mark once the new image answers.
  if (!adopted) qvl::base::AtProcessEnd([state] { (void)qvl::base::WriteFileAtomic(state + ".ended", "parent", 0600); });
  hv::ListenerRef ref = hv::RefOf(taken->listener);
  std::printf("%s port=%d inherited=%d\n", who.c_str(), taken->listener.Port(), taken->inherited ? 1 : 0);
  std::fflush(stdout);

  auto [ctx, cancel] = qvl::WithTimeout(qvl::Context::Background(), std::chrono::seconds(60));
  // The replacement runs after the reply has left; it ends this image (exec,
  // or _Exit when exec fails), and the server is gone before it is joined.
  std::mutex replacing_mu;
  std::jthread replacing;
  qvl::net::Server server([&, cancel = cancel](qvl::net::ResponseWriter& w, qvl::net::Request& r) {
    if (r.Path() == "/who") {
      (void)w.Write(fmt::format("{} {}", who, ::getpid()));
    } else if (r.Path() == "/replace") {
      (void)w.Write("replacing");
      std::lock_guard lock(replacing_mu);
      if (replacing.joinable()) return;  // one replacement at a time
      replacing = std::jthread([&state, ref] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        hv::HandoverFunc sessions = [] {
          hv::Handoff h;
          h.Dropped.push_back({"s1", "vim", "this kind of session cannot be handed over"});
          return qvl::Result<hv::Handoff>(h);
        };
        qvl::Error err = hv::ReplaceInPlace("", state, ref, sessions);
        std::fprintf(stderr, "replace failed: %s\n", err.Message().c_str());
        std::_Exit(4);
      });
    } else if (r.Path() == "/quit") {
      (void)w.Write("bye");
      cancel();
    } else {
      qvl::net::Error(w, "404 page not found", 404);
    }
  });
  (void)server.Serve(ctx, std::move(taken->listener));
  return 0;
}
