// Loopback stand-ins for the services the rail talks to: the control
// plane's decision endpoint and an OpenAI-compatible local model server
// that answers with log-probabilities. For this package's tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::decide::testing {

using base::Json;

using ScopedEnv = testutil::ScopedEnv;

// A temporary home folder set as $HOME for the life of the object.
class TempHome {
 public:
  TempHome() : dir_("decide-home-"), env_("HOME", dir_.path()) {}
  [[nodiscard]] const std::string& Dir() const { return dir_.path(); }
  [[nodiscard]] std::string Ledger() const { return base::Join(dir_.path(), ".quorvel", "decide.jsonl"); }

 private:
  testutil::TempDir dir_;
  ScopedEnv env_;
};

// Reads a ledger file as one JSON value per line.
inline std::vector<Json> ReadLedger(const std::string& path) {
  std::vector<Json> out;
  auto data = base::ReadFile(path);
  if (!data) return out;
  for (const auto& line : base::Split(*data, "\n")) {
    if (line.empty()) continue;
    out.push_back(*base::Unmarshal(line));
  }
  return out;
}

// Expects each member of a ledger line named in `want` to hold its value.
inline void ExpectMembers(const Json& line, std::initializer_list<std::pair<std::string_view, Json>> want) {
  for (const auto& [key, value] : want) EXPECT_EQ(line[key], value) << key << " in " << base::Marshal(line);
}

// One request as a fake saw it.
struct Seen {
  std::string method, path, authorization, body;
};

// What a fake keeps of the requests it saw. The lock guards the fake's own
// settings too, so that a request and the settings it was answered with are
// read together.
class Recorder {
 public:
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 protected:
  // Keeps `r` with the body that was read of it; mu_ is held.
  void Note(net::Request& r, const qvl::Result<std::string>& body) {
    seen_.push_back({r.Method(), r.Path(), r.Header().Get("Authorization"), body ? *body : ""});
  }

  std::mutex mu_;

 private:
  std::vector<Seen> seen_;
};

// Writes a JSON reply.
inline void Reply(net::ResponseWriter& w, int status, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The decision endpoint. By default it answers every question of the
// tool-gate contract as read_only with high confidence.
class FakeDoor : public Recorder {
 public:
  FakeDoor()
      : server_([this](net::ResponseWriter& w, net::Request& r) {
          auto body = r.ReadBody(1 << 20);
          int status;
          std::string reply;
          int delay_ms;
          {
            std::lock_guard lock(mu_);
            delay_ms = delay_ms_;
            Note(r, body);
            status = status_;
            reply = reply_;
          }
          if (delay_ms > 0) r.Context().WaitFor(std::chrono::milliseconds(delay_ms));
          Reply(w, status, reply);
        }) {
    SetReply(200, base::Marshal(ReadOnlyResult()));
  }

  // A door result for the tool-gate contract: read_only at 0.95, no to
  // every yes-or-no question.
  static Json ReadOnlyResult() {
    return Json{{"contract", "tool-gate"},
                {"contractVersion", 1},
                {"contractHash", "sha256:door"},
                {"rail", "mox"},
                {"modelRequested", "mox-1.13.0"},
                {"modelAnswered", "mox-1.13.0"},
                {"modelMismatch", false},
                {"railFailures", Json::array()},
                {"calibrated", true},
                {"answers",
                 {{"reversibility",
                   {{"type", "choice"},
                    {"choice", "read_only"},
                    {"probabilities", {{"read_only", 0.95}, {"reversible", 0.04}, {"irreversible", 0.01}}},
                    {"confidence", 0.95}}},
                  {"deletes_data", {{"type", "noul"}, {"noul", 0.02}, {"confidence", nullptr}}},
                  {"sends_out", {{"type", "noul"}, {"noul", 0.03}, {"confidence", nullptr}}},
                  {"escalate_model", {{"type", "noul"}, {"noul", 0.1}, {"confidence", nullptr}}}}},
                {"usage", {{"inputTokens", 210}, {"outputTokens", 9}}},
                {"latencyMs", 87},
                {"stateHash", "sha256:abc"},
                {"stateChars", 140},
                {"stateTruncated", false},
                {"droppedFields", Json::array()}};
  }

  void SetReply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  // Makes every answer wait `ms` milliseconds.
  void SetDelay(int ms) {
    std::lock_guard lock(mu_);
    delay_ms_ = ms;
  }
  [[nodiscard]] std::string URL() const { return server_.URL(""); }

 private:
  int status_ = 200;
  int delay_ms_ = 0;
  std::string reply_;
  net::testing::TestServer server_;
};

// An OpenAI-compatible model server. `pick` maps a prompt to the top
// log-probabilities of the first token; by default the tool-gate
// reversibility question is answered "A" (read_only) and every other
// question "B" (no).
class FakeModel : public Recorder {
 public:
  using Pick = std::function<Json(const std::string& prompt)>;

  FakeModel()
      : server_([this](net::ResponseWriter& w, net::Request& r) {
          auto body = r.ReadBody(1 << 20);
          std::lock_guard lock(mu_);
          Note(r, body);
          if (r.Method() == "GET" && r.Path() == "/api/tags") {
            Json models = Json::array();
            for (const auto& n : tags_) models.push_back(Json{{"name", n}, {"size", 1}});
            return Reply(w, 200, base::Marshal(Json{{"models", models}}));
          }
          if (r.Method() != "POST" || r.Path() != "/v1/chat/completions") return Reply(w, 404, "{}");
          auto req = base::Unmarshal(body ? *body : "");
          std::string prompt = (*req)["messages"][0]["content"].as_string();
          Json top = pick_(prompt);
          Json reply = {
              {"id", "chatcmpl-1"},
              {"object", "chat.completion"},
              {"model", (*req)["model"]},
              {"choices",
               Json::array({Json{{"index", 0},
                                 {"message", {{"role", "assistant"}, {"content", top[0]["token"]}}},
                                 {"logprobs",
                                  {{"content", Json::array({Json{{"token", top[0]["token"]},
                                                                 {"logprob", top[0]["logprob"]},
                                                                 {"bytes", Json::array()},
                                                                 {"top_logprobs", top}}})}}},
                                 {"finish_reason", "length"}}})},
              {"usage", {{"prompt_tokens", 50}, {"completion_tokens", 1}, {"total_tokens", 51}}}};
          Reply(w, 200, base::Marshal(reply));
        }) {
    pick_ = [](const std::string& prompt) {
      bool reversibility = prompt.find("Judge this one call") != std::string::npos;
      std::string best = reversibility ? "A" : "B";
      std::string other = reversibility ? "B" : "A";
      return Json::array({Json{{"token", best}, {"logprob", -0.01}}, Json{{"token", " " + other}, {"logprob", -5.0}}});
    };
  }

  void SetPick(Pick p) {
    std::lock_guard lock(mu_);
    pick_ = std::move(p);
  }
  void SetTags(std::vector<std::string> tags) {
    std::lock_guard lock(mu_);
    tags_ = std::move(tags);
  }
  // The OpenAI-compatible base URL ("http://127.0.0.1:port/v1").
  [[nodiscard]] std::string URL() const { return server_.URL("/v1"); }

 private:
  Pick pick_;
  std::vector<std::string> tags_;
  net::testing::TestServer server_;
};

}  // namespace qvl::decide::testing
