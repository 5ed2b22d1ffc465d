#include "runner/internal/mcp/mcplocal/serve.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <functional>
#include <set>
#include <system_error>
#include <istream>
#include <memory>
#include <ostream>

#include "platform/base/json_scan.hpp"
#include "platform/base/text.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/writeall.hpp"
#include "platform/term/term.hpp"

namespace qvl::mcplocal {

namespace {

// The instructions, clause by clause, each with the tools it names: a
// clause is said only when this build serves every one of them, so the
// text never sends an agent to a tool that is not there. Clauses of one
// sentence follow each other with their joiner; the sentence ends with ".".
struct Clause {
  std::string_view joiner;  // before this clause when one came before it in its sentence
  std::string_view text;    // lower-case start; the sentence's first clause is capitalised
  std::vector<std::string_view> tools;
};
using Sentence = std::vector<Clause>;

const std::vector<std::vector<Sentence>>& instructionParagraphs() {
  static const std::vector<std::vector<Sentence>> kParagraphs = {
      {
          {{"", "you are working inside Quorvel. Its shell outlives this tab, and the working copy you are in is "
                "shared with other agents working at the same time. Prefer this server's tools (doors) to plain file "
                "reads and shell commands: they cost fewer tokens and leave a trace the person can see", {}}},
          {{"", "run map_read to see what the repository is made of before reading it file by file", {"map_read"}},
           {"; ", "ask context_find, context_outline, context_read and context_pack about symbols before any text search",
            {"context_find", "context_outline", "context_read", "context_pack"}}},
          {{"", "before a substantial edit, office_status shows who holds which paths and office_claim claims yours",
            {"office_status", "office_claim"}},
           {"; ", "office_say and office_ask talk to the other sessions", {"office_say", "office_ask"}}},
          {{"", "before the first edit of a path, atlas_read tells who else edited it in the last two days, what "
                "changes together with it and why it is cut that way", {"atlas_read"}}},
          {{"", "before touching unfamiliar code, find_decisions says why it is so", {"find_decisions"}},
           {"; ", "after a change, log_decision records why and what you rejected: a change without a rejected "
                  "alternative is a diff, not a decision", {"log_decision"}}},
          {{"", "prove a change a person can see with qa_prove; screenshots belong to that proof, not to a temporary "
                "folder", {"qa_prove"}}},
          {{"", "tools beyond the listed ones are not missing but unlisted: find_tools finds them", {"find_tools"}}},
      },
      {
          {{"", "this is the local Quorvel door for this working copy", {}}},
          {{"", "to see a value, debug (debug_start, debug_frame, debug_step) instead of adding print statements",
            {"debug_start", "debug_frame", "debug_step"}}},
          {{"", "name or redraw the parts of the map (map_describe, map_declare, map_apply)",
            {"map_describe", "map_declare", "map_apply"}},
           {" and ", "move a decision into the repository with promote_decision", {"promote_decision"}}},
          {{"", "read and write the working copy's documents with docs_list, docs_read, docs_search and docs_write",
            {"docs_list", "docs_read", "docs_search", "docs_write"}}},
          {{"", "plan model work with capacity_read and capacity_estimate, coordinate quota with capacity_reserve and "
                "finish with capacity_settle or capacity_release",
            {"capacity_read", "capacity_estimate", "capacity_reserve", "capacity_settle", "capacity_release"}},
           {"; ", "subscription percentages are not token balances", {"capacity_read"}}},
          {{"", "for logic work, look at blocks_shelf and blocks_catalog before writing code, compose with "
                "blocks_compose, wrap existing code with blocks_drafts and blocks_wrap, and prove a new pure piece with "
                "blocks_verify before blocks_run: a composition is a plan, not a verified execution, and pure work and "
                "effects stay apart behind the effect gate",
            {"blocks_shelf", "blocks_catalog", "blocks_compose", "blocks_drafts", "blocks_wrap", "blocks_verify",
             "blocks_run"}}},
      },
  };
  return kParagraphs;
}

std::string composeInstructions(const std::function<bool(std::string_view)>& served) {
  std::string out;
  for (const auto& paragraph : instructionParagraphs()) {
    std::string para;
    for (const Sentence& sentence : paragraph) {
      std::string text;
      for (const Clause& c : sentence) {
        if (!std::all_of(c.tools.begin(), c.tools.end(), served)) continue;
        if (!text.empty()) text += c.joiner;
        text += c.text;
      }
      if (text.empty()) continue;
      text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
      if (!para.empty()) para += ' ';
      para += text + ".";
    }
    if (para.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += para;
  }
  return out;
}

// The raw text of the last top-level member named exactly `want` of the
// object in `s` (valid JSON), or none.
std::optional<std::string_view> rawMember(std::string_view s, std::string_view want) {
  size_t i = base::SkipJSONSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = base::SkipJSONSpace(s, i + 1);
  std::optional<std::string_view> found;
  while (i < s.size() && s[i] == '"') {
    const size_t key_end = base::SkipJSONString(s, i);
    std::string_view key_raw = s.substr(i, key_end - i);
    bool match = false;
    if (key_raw.find('\\') == std::string_view::npos) {
      match = key_raw.substr(1, key_raw.size() - 2) == want;
    } else if (auto k = base::Unmarshal(key_raw); k && k->is_string()) {
      match = k->as_string() == want;
    }
    i = base::SkipJSONSpace(s, key_end);
    if (i < s.size() && s[i] == ':') i = base::SkipJSONSpace(s, i + 1);
    const size_t value_end = base::SkipJSONValue(s, i);
    if (match) found = s.substr(i, value_end - i);
    i = base::SkipJSONSpace(s, value_end);
    if (i < s.size() && s[i] == ',') i = base::SkipJSONSpace(s, i + 1);
  }
  return found;
}

// The id as it goes back: a number exactly as it was written, anything
// else through the encoder.
std::string idText(std::optional<std::string_view> raw) {
  if (!raw) return "null";
  base::Json v = jsonID(*raw);
  if (v.is_number()) return std::string(*raw);
  return base::Marshal(base::SortKeys(std::move(v)));
}

std::string resultReply(const std::string& id, std::string_view result) {
  std::string out;
  out.reserve(id.size() + result.size() + 40);
  out += "{\"id\":";
  out += id;
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  out += result;
  out += '}';
  return out;
}

// An error's message echoes what the agent sent (a tool or method name),
// so it reaches the agent through the visible filter as an answer does.
std::string errorReply(const std::string& id, int code, std::string_view message) {
  std::string out = "{\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  base::AppendJSONString(out, term::Visible(message));
  out += "},\"id\":";
  out += id;
  out += ",\"jsonrpc\":\"2.0\"}";
  return out;
}

std::string initializeResult(const base::Json& params, const std::string& instructions) {
  std::string version(kProtocolVersions[std::size(kProtocolVersions) - 1]);
  if (const base::Json* v = params.find("protocolVersion"); v != nullptr && v->is_string()) {
    for (std::string_view accepted : kProtocolVersions) {
      if (v->as_string() == accepted) version = std::string(accepted);
    }
  }
  base::Json r = base::Json::object();
  r["capabilities"] = base::Json{{"tools", base::Json{{"listChanged", false}}}};
  r["instructions"] = instructions;
  r["protocolVersion"] = version;
  r["serverInfo"] = base::Json{{"name", kServerName}, {"version", kServerVersion}};
  return base::Marshal(r);
}

std::string listResult(const std::vector<Tool>& tools) {
  base::Json list = base::Json::array();
  for (const Tool& t : tools) {
    if (!t.Hidden) list.push_back(ListingEntry(t));
  }
  return base::Marshal(base::Json{{"tools", std::move(list)}});
}

// Where a served loop runs its tool calls, so that the loop itself always
// answers at once: calls of local tools one after another on one worker
// (a call may rely on the one before it, such as a read after a write),
// calls that leave the process each on a task of its own. Replies go out
// through one writer as each call ends. Waiting work is bounded; past it a
// call is answered at once with a tool error that says so.
class Dispatcher {
 public:
  using Emit = std::function<Result<>(std::string)>;
  static constexpr size_t kMaxQueued = 64;
  static constexpr size_t kMaxRemote = 16;

  explicit Dispatcher(Emit emit) : emit_(std::move(emit)) {
    try {
      worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
    } catch (const std::system_error&) {
      // The system starts no thread now: each call is answered on the
      // loop's own thread as it comes (see Submit), slower but answered.
    }
  }
  ~Dispatcher() { Drain(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Writes a reply of the loop itself.
  Result<> Write(std::string reply) {
    std::lock_guard lock(write_mu_);
    if (failed_) return Fail(*failed_);
    auto r = emit_(std::move(reply));
    if (!r) failed_ = r.error();
    return r;
  }

  // Runs `job` (which makes the reply) in the lane for its kind; false when
  // that lane is full. Where the lane has no thread and none can be
  // started, the job runs here and its reply is written before Submit
  // returns.
  bool Submit(bool remote, std::function<std::string()> job) {
    if (remote) {
      {
        std::lock_guard lock(mu_);
        reap();
        if (remote_.size() >= kMaxRemote) return false;
        auto ended = std::make_shared<std::atomic<bool>>(false);
        try {
          remote_.push_back({std::jthread([this, ended, job] {
                               (void)Write(job());
                               ended->store(true);
                             }),
                             ended});
          return true;
        } catch (const std::system_error&) {
          // No thread for it: answered below, in turn.
        }
      }
      (void)Write(job());
      return true;
    }
    {
      std::lock_guard lock(mu_);
      if (worker_.joinable()) {
        if (queue_.size() >= kMaxQueued) return false;
        queue_.push_back(std::move(job));
        cv_.notify_one();
        return true;
      }
    }
    (void)Write(job());
    return true;
  }

  // Waits until every submitted call has answered.
  void Drain() {
    {
      std::unique_lock lock(mu_);
      idle_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
    }
    std::list<Task> remote;
    {
      std::lock_guard lock(mu_);
      remote.swap(remote_);
    }
    remote.clear();  // joins
    if (worker_.joinable()) {
      {
        // Under the lock, so the worker cannot miss the stop between
        // checking for it and starting to wait.
        std::lock_guard lock(mu_);
        worker_.request_stop();
      }
      cv_.notify_all();
      worker_.join();
    }
  }

  // The first failed write, if any.
  std::optional<Error> Failed() {
    std::lock_guard lock(write_mu_);
    return failed_;
  }

  // Ends a loop that stopped with `r`: every call answers first, and a
  // reply that could not be written ends it with that error.
  Result<> Finish(Result<> r) {
    Drain();
    if (!r) return r;
    if (auto failed = Failed()) return Fail(*failed);
    return Ok();
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  void reap() {
    for (auto it = remote_.begin(); it != remote_.end();) {
      if (it->ended->load()) {
        it = remote_.erase(it);  // joins a thread that has returned
      } else {
        ++it;
      }
    }
  }

  void work(std::stop_token stop) {
    while (true) {
      std::function<std::string()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      (void)Write(job());
      {
        std::lock_guard lock(mu_);
        busy_ = false;
      }
      idle_cv_.notify_all();
    }
  }

  Emit emit_;
  std::mutex write_mu_;
  std::optional<Error> failed_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<std::string()>> queue_;
  bool busy_ = false;
  std::list<Task> remote_;
  std::jthread worker_;
};

// One loop: the tools and the listing, which is the same for every
// tools/list of a served list and so is written once.
class Loop {
 public:
  explicit Loop(const std::vector<Tool>& tools) : tools_(tools) {}
  // Runs tool calls through `d` from now on (it must end before the loop).
  void Dispatch(Dispatcher* d) { dispatch_ = d; }

  std::optional<std::string> Handle(const Context& ctx, std::string_view line) {
    auto parsed = base::Unmarshal(line);
    if (!parsed || !(parsed->is_object() || parsed->is_null())) {
      return errorReply("null", kParseError, kParseErrorMessage);
    }
    if (parsed->is_null() || parsed->find("id") == nullptr) return std::nullopt;
    const std::string id = idText(rawMember(line, "id"));

    // Member names of the request itself match as the system's decoder
    // matches record fields: any ASCII case, the last one winning.
    const base::Json* method_v = base::Field(*parsed, "method");
    const base::Json* params_v = base::Field(*parsed, "params");
    if ((method_v != nullptr && !method_v->is_string() && !method_v->is_null()) ||
        (params_v != nullptr && !params_v->is_object() && !params_v->is_null())) {
      return errorReply(id, kInvalidRequest, kInvalidRequestMessage);
    }
    const std::string method = method_v != nullptr ? method_v->as_string() : std::string();
    static const base::Json kNoParams = base::Json::object();
    const base::Json& params = params_v != nullptr && params_v->is_object() ? *params_v : kNoParams;

    if (method == "ping") return resultReply(id, "{}");
    if (method == "initialize") {
      if (!instructions_) instructions_ = Instructions(tools_);
      return resultReply(id, initializeResult(params, *instructions_));
    }
    if (method == "tools/list") {
      if (!listing_) listing_ = listResult(tools_);
      return resultReply(id, *listing_);
    }
    if (method == "tools/call") {
      if (dispatch_ == nullptr) return call(ctx, id, params);
      const Tool* tool = find(params["name"]);
      if (tool == nullptr) return call(ctx, id, params);  // the unknown-tool error, at once
      bool remote = tool->Remote;
      if (tool->Name == "call_tool") {
        if (const Tool* target = find(params["arguments"]["name"], true); target != nullptr) remote = target->Remote;
      }
      Context c = ctx;
      if (dispatch_->Submit(remote, [this, c, id, params = base::Json(params)] { return call(c, id, params); }))
        return std::nullopt;
      return resultReply(id, base::Marshal(base::Json{
                                 {"content", base::Json::array({base::Json{
                                                 {"text", "this door is busy with as many calls as it takes at once: "
                                                          "ask again once one of them has answered"},
                                                 {"type", "text"}}})},
                                 {"isError", true}}));
    }
    return errorReply(id, kMethodNotFound, "method not found: " + method);
  }

 private:
  const Tool* find(const base::Json& name_v, bool trim = false) const {
    if (!name_v.is_string()) return nullptr;
    const std::string name = trim ? base::TrimSpace(name_v.as_string()) : name_v.as_string();
    for (const Tool& t : tools_)
      if (t.Name == name) return &t;
    return nullptr;
  }

  std::string call(const Context& ctx, const std::string& id, const base::Json& params) {
    const base::Json& name_v = params["name"];
    const std::string name = name_v.is_string() ? name_v.as_string() : std::string();
    const Tool* tool = nullptr;
    for (const Tool& t : tools_) {
      if (t.Name == name) {
        tool = &t;
        break;
      }
    }
    if (tool == nullptr) {
      return errorReply(id, kInvalidParams, "unknown tool: " + name + " — call tools/list for the real names");
    }
    static const base::Json kNoArgs = base::Json::object();
    const base::Json& args_v = params["arguments"];
    const base::Json& args = args_v.is_object() ? args_v : kNoArgs;
    Answer a;
    if (tool->Handle) {
      try {
        a = tool->Handle(ctx, args);
      } catch (const std::exception& e) {
        a = Failed(std::string("the tool ") + tool->Name + " failed: " + e.what());
      } catch (...) {
        a = Failed("the tool " + tool->Name + " failed");
      }
    } else {
      a = Failed("the tool " + tool->Name + " has no handler");
    }
    // Every answer leaves here, whatever its tool: names of files, pages,
    // programs and peers reach the agent (and the terminal it draws on)
    // with their control characters made visible, never raw.
    base::Json content = base::Json::array({base::Json{{"text", term::Visible(a.Text)}, {"type", "text"}}});
    base::Json result = base::Json::object();
    result["content"] = std::move(content);
    if (a.IsError) result["isError"] = true;
    return resultReply(id, base::Marshal(result));
  }

  const std::vector<Tool>& tools_;
  Dispatcher* dispatch_ = nullptr;
  std::optional<std::string> listing_;
  std::optional<std::string> instructions_;
};

// Feeds the bytes of an input to the loop one line at a time. A line past
// kMaxMessage is dropped while it arrives and answered once it ends.
class LineSplitter {
 public:
  explicit LineSplitter(Loop& loop, const Context& ctx) : loop_(loop), ctx_(ctx) {}

  // Handles every whole line of `data`; keeps the rest. A reply goes to
  // `emit`, whose failure stops the splitter and is returned.
  template <class Emit>
  Result<> Feed(std::string_view data, Emit&& emit) {
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        hold(data);
        return Ok();
      }
      std::string_view piece = data.substr(0, nl + 1);
      data.remove_prefix(nl + 1);
      if (discarding_) {
        discarding_ = false;
        if (auto r = emit(errorReply("null", kInvalidRequest, kTooLargeMessage)); !r) return r;
        continue;
      }
      if (pending_.empty()) {
        if (auto r = line(piece, emit); !r) return r;
        continue;
      }
      pending_.append(piece);
      std::string whole = std::move(pending_);
      pending_.clear();
      if (auto r = line(whole, emit); !r) return r;
    }
    return Ok();
  }

  // The end of the input: a last line without a newline is handled too.
  template <class Emit>
  Result<> Finish(Emit&& emit) {
    if (discarding_) {
      discarding_ = false;
      return emit(errorReply("null", kInvalidRequest, kTooLargeMessage));
    }
    if (pending_.empty()) return Ok();
    std::string whole = std::move(pending_);
    pending_.clear();
    return line(whole, emit);
  }

 private:
  void hold(std::string_view part) {
    if (discarding_) return;
    if (pending_.size() + part.size() > kMaxMessage) {
      discarding_ = true;
      pending_.clear();
      pending_.shrink_to_fit();
      return;
    }
    pending_.append(part);
  }

  template <class Emit>
  Result<> line(std::string_view l, Emit&& emit) {
    const size_t body = !l.empty() && l.back() == '\n' ? l.size() - 1 : l.size();
    if (body > kMaxMessage) return emit(errorReply("null", kInvalidRequest, kTooLargeMessage));
    auto reply = loop_.Handle(ctx_, l);
    if (!reply) return Ok();
    return emit(*reply);
  }

  Loop& loop_;
  const Context& ctx_;
  std::string pending_;
  bool discarding_ = false;
};

}  // namespace

base::Json jsonID(std::string_view raw) {
  if (raw.empty()) return nullptr;
  auto v = base::Unmarshal(raw);
  if (!v) return nullptr;
  return std::move(*v);
}

std::string Instructions() {
  return composeInstructions([](std::string_view) { return true; });
}

std::string Instructions(const std::vector<Tool>& tools) {
  std::set<std::string, std::less<>> names;
  for (const Tool& t : tools) names.insert(t.Name);
  return composeInstructions([&](std::string_view name) { return names.count(name) != 0; });
}

std::optional<std::string> handle(const Context& ctx, std::string_view line, const std::vector<Tool>& tools) {
  Loop loop(tools);
  return loop.Handle(ctx, line);
}

Result<> ServeFD(const Context& ctx, int in_fd, int out_fd, const std::vector<Tool>& tools) {
  Loop loop(tools);
  Dispatcher dispatch([out_fd](std::string reply) -> Result<> {
    reply += '\n';
    return base::WriteAll(out_fd, reply, "stdout");
  });
  loop.Dispatch(&dispatch);
  LineSplitter split(loop, ctx);
  auto emit = [&](std::string reply) -> Result<> { return dispatch.Write(std::move(reply)); };
  auto finish = [&](Result<> r) { return dispatch.Finish(std::move(r)); };
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  while (true) {
    const ssize_t n = base::ReadSome(in_fd, buf.get(), kReadBuffer);
    if (n < 0) return Fail(ErrnoError("read", "stdin", errno));
    if (n == 0) return finish(split.Finish(emit));
    if (auto r = split.Feed(std::string_view(buf.get(), static_cast<size_t>(n)), emit); !r) return finish(r);
    if (ctx.Done()) return finish(Ok());
  }
}

Result<> Serve(const Context& ctx, std::istream& in, std::ostream& out, const std::vector<Tool>& tools) {
  Loop loop(tools);
  Dispatcher dispatch([&out](std::string reply) -> Result<> {
    reply += '\n';
    out.write(reply.data(), static_cast<std::streamsize>(reply.size()));
    out.flush();
    if (!out) return Fail(Error("write: the output stream failed"));
    return Ok();
  });
  loop.Dispatch(&dispatch);
  LineSplitter split(loop, ctx);
  auto emit = [&](std::string reply) -> Result<> { return dispatch.Write(std::move(reply)); };
  auto finish = [&](Result<> r) { return dispatch.Finish(std::move(r)); };
  std::streambuf* sb = in.rdbuf();
  std::string chunk;
  while (sb != nullptr) {
    // Whatever is buffered already, else one byte, which waits for input.
    std::streamsize avail = sb->in_avail();
    if (avail < 0) break;
    if (avail == 0) {
      const auto c = sb->sbumpc();
      if (c == std::char_traits<char>::eof()) break;
      chunk.assign(1, std::char_traits<char>::to_char_type(c));
      avail = sb->in_avail();
      if (avail > 0) {
        const size_t want = static_cast<size_t>(std::min<std::streamsize>(avail, kReadBuffer));
        const size_t have = chunk.size();
        chunk.resize(have + want);
        chunk.resize(have + static_cast<size_t>(sb->sgetn(chunk.data() + have, static_cast<std::streamsize>(want))));
      }
    } else {
      chunk.resize(static_cast<size_t>(std::min<std::streamsize>(avail, kReadBuffer)));
      chunk.resize(static_cast<size_t>(sb->sgetn(chunk.data(), static_cast<std::streamsize>(chunk.size()))));
    }
    if (auto r = split.Feed(chunk, emit); !r) return finish(r);
    if (ctx.Done()) return finish(Ok());
  }
  return finish(split.Finish(emit));
}

}  // namespace qvl::mcplocal
