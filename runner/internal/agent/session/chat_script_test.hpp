// For tests: an OpenAI-compatible Chat Completions server on loopback that
// answers each request with the next scripted answer (text, tool calls,
// usage) as a server-sent event stream, and keeps every request body.
//
//   qvl::session::testing::ChatScript model;
//   model.Push(qvl::session::testing::Ask({{"c1", "read_file", R"({"path":"a.txt"})"}}));
//   model.Push(qvl::session::testing::Say("done"));
//   auto road = qvl::roads::Open("compatible/m", model.URL());
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "runner/internal/agent/session/session.hpp"
#include "runner/internal/agent/tools/tool.hpp"
#include "runner/internal/models/ratelimit/ratelimit.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::session::testing {

struct Call {
  std::string id, name, args;
};

// Holds back the answers that carry it until the test opens it, so a test
// can act while a turn is known to be still waiting for its model. It
// opens by itself after a minute (or when the script goes), so a test that
// fails before opening it does not hang.
class Hold {
 public:
  void Open() { opened_.Set(); }
  void Wait() { (void)opened_.Wait(std::chrono::minutes(1)); }

 private:
  net::testing::Latch opened_;
};

// One scripted answer.
struct Answer {
  std::string text;
  std::vector<Call> calls;
  int64_t in = 10, out = 5;
  int status = 200;      // another status answers `error_body` instead
  std::string error_body = "";
  int delay_ms = 0;  // waits this long before answering
  std::shared_ptr<Hold> hold;  // waits until it is opened before answering
  std::shared_ptr<Hold> asked;  // opened once the request it answers has come
};

// An answer of text only.
inline Answer Say(std::string text, int64_t in = 10, int64_t out = 5) {
  Answer a;
  a.text = std::move(text);
  a.in = in;
  a.out = out;
  return a;
}
// An answer that asks for tool calls (with optional text before them).
inline Answer Ask(std::vector<Call> calls, std::string text = "") {
  Answer a;
  a.text = std::move(text);
  a.calls = std::move(calls);
  return a;
}
// A refusal with `status` and `body`.
inline Answer Refuse(int status, std::string body) {
  Answer a;
  a.status = status;
  a.error_body = std::move(body);
  return a;
}

class ChatScript {
 public:
  ChatScript() {
    (void)mux_.Handle("POST /{rest...}", [this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); });
    server_ = std::make_unique<net::testing::TestServer>(mux_.AsHandler());
  }
  ~ChatScript() {
    // An answer still held back is let go, so the server can stop.
    std::vector<std::shared_ptr<Hold>> holds;
    {
      std::lock_guard lock(mu_);
      holds = holds_;
    }
    for (const auto& h : holds) h->Open();
    server_.reset();
  }
  ChatScript(const ChatScript&) = delete;
  ChatScript& operator=(const ChatScript&) = delete;
  // The base URL to pass as --base-url (it ends in "/v1").
  [[nodiscard]] std::string URL() const { return server_->URL("/v1"); }
  void Push(Answer a) {
    std::lock_guard lock(mu_);
    if (a.hold) holds_.push_back(a.hold);
    answers_.push_back(std::move(a));
  }
  // The request bodies seen, decoded.
  [[nodiscard]] std::vector<base::Json> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  [[nodiscard]] std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

  // The event stream of an answer.
  static std::string Stream(const Answer& a) {
    std::string s;
    auto event = [&](const base::Json& j) { s += "data: " + base::Marshal(j) + "\n\n"; };
    if (!a.text.empty()) {
      // In two pieces, as a server streams it.
      const size_t half = a.text.size() / 2;
      event(base::Json{{"choices", base::Json::array({base::Json{{"index", 0}, {"delta", base::Json{{"content", a.text.substr(0, half)}}}}})}});
      event(base::Json{{"choices", base::Json::array({base::Json{{"index", 0}, {"delta", base::Json{{"content", a.text.substr(half)}}}}})}});
    }
    for (size_t i = 0; i < a.calls.size(); ++i) {
      const auto& c = a.calls[i];
      base::Json call = {{"index", static_cast<int64_t>(i)},
                         {"id", c.id},
                         {"type", "function"},
                         {"function", base::Json{{"name", c.name}, {"arguments", c.args}}}};
      event(base::Json{{"choices", base::Json::array({base::Json{{"index", 0}, {"delta", base::Json{{"tool_calls", base::Json::array({call})}}}}})}});
    }
    event(base::Json{{"choices", base::Json::array({base::Json{{"index", 0}, {"delta", base::Json::object()},
                                                                {"finish_reason", a.calls.empty() ? "stop" : "tool_calls"}}})}});
    event(base::Json{{"choices", base::Json::array()},
                     {"usage", base::Json{{"prompt_tokens", a.in}, {"completion_tokens", a.out}}}});
    s += "data: [DONE]\n\n";
    return s;
  }

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    Answer a;
    {
      std::lock_guard lock(mu_);
      auto body = r.ReadBody(16 << 20);
      auto j = base::Unmarshal(body ? *body : "");
      seen_.push_back(j ? *j : base::Json());
      paths_.push_back(r.Path());
      if (!answers_.empty()) {
        a = answers_.front();
        answers_.pop_front();
      } else {
        a.text = "(no more answers)";
      }
    }
    if (a.asked) a.asked->Open();
    if (a.hold) a.hold->Wait();
    if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    if (a.status != 200) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(a.status);
      (void)w.Write(a.error_body);
      return;
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write(Stream(a));
    (void)w.Flush();
  }

  net::Mux mux_;
  std::unique_ptr<net::testing::TestServer> server_;
  std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<std::shared_ptr<Hold>> holds_;
  std::vector<base::Json> seen_;
  std::vector<std::string> paths_;
};

// Points `s` at `model` through a road made here and kept in `road`: the
// repository at `root`, the standard tools, the model named "compatible/m".
inline void Attach(Session& s, const ChatScript& model, std::unique_ptr<roads::ChatModel>& road,
                   const std::string& root) {
  road = std::make_unique<roads::ChatModel>(model.URL(), "", "m", false, ratelimit::Client());
  s.Root = root;
  s.Model = road.get();
  s.Tools = tools::StandardTools();
  s.ModelName = "compatible/m";
}

}  // namespace qvl::session::testing
