/*
 * Turns the output lines of an agent run into token counts and a cost, and stores usage events as
 * JSON lines in a file that is appended to and read back. Observe picks a reader by driver name;
 * the readers parse through Fields, where one mistyped member spoils its whole line, and fill the
 * Observation they are handed. Events are encoded and decoded through one shared field table, so
 * both directions agree on keys. List is built on Each, which streams and filters the file. Append
 * and Each take the same mutex.
 */
#include "runner/internal/capacity/broker/usage.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <optional>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/homedir/homedir.hpp"

namespace qvl::broker {

namespace {

using base::Json;

// Typed reads of one agent line. A member of the wrong type makes the whole
// line unreadable, as a typed decoder would refuse it.
struct Fields {
  // Borrowed, so the parsed line must outlive the reader and every pointer that object() returns.
  const Json& obj;
  // Once cleared it stays cleared, so a caller can read all the members it wants and check once at
  // the end.
  bool ok = true;

  std::string str(std::string_view key) {
    const Json* v = obj.find(key);
    if (v == nullptr || v->is_null()) return "";
    if (!v->is_string()) {
      ok = false;
      return "";
    }
    return v->as_string();
  }
  // Absent and null both give nullopt and leave ok alone; only a value of the wrong kind clears
  // it.
  std::optional<int64_t> count(std::string_view key) {
    const Json* v = obj.find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    // JSON may hold unsigned values past int64: 9223372036854775807 is accepted,
    // 9223372036854775808 spoils the line instead of turning negative in as_int. Negative integers
    // pass.
    if (!v->is_integer() || (v->is_unsigned() && v->as_uint() > static_cast<uint64_t>(INT64_MAX))) {
      ok = false;
      return std::nullopt;
    }
    return v->as_int();
  }
  std::optional<double> number(std::string_view key) {
    const Json* v = obj.find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_number()) {
      ok = false;
      return std::nullopt;
    }
    return v->as_double();
  }
  // A nested object; null when absent or null; a mistyped member spoils the line.
  const Json* object(std::string_view key) {
    const Json* v = obj.find(key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) {
      ok = false;
      return nullptr;
    }
    return v;
  }
};

// The line as a JSON object, or null.
std::optional<Json> objectLine(std::string_view line) {
  auto v = base::Unmarshal(line);
  // Plain text, arrays and bare numbers all end here, so other output between the JSON lines is
  // passed over.
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// Calls `each` with the typed reader and the `type` of every line that is
// a JSON object.
template <class Each>
void eachObjectLine(const std::vector<std::string>& lines, const Each& each) {
  for (const auto& line : lines) {
    auto obj = objectLine(line);
    if (!obj) continue;
    Fields f{*obj};
    // The type is read before the callback runs, so a mistyped type has already cleared f.ok; the
    // callback has to check the flag before it uses anything.
    each(f, f.str("type"));
  }
}

struct Tokens {
  std::optional<int64_t> input, output, cacheRead, cacheCreation;
  // Starts true so that a line without a usage object, which never reaches usageOf, still counts
  // as readable.
  bool ok = true;
};

Tokens usageOf(const Json& usage) {
  Fields f{usage};
  Tokens t{f.count("input_tokens"), f.count("output_tokens"), f.count("cache_read_input_tokens"),
           f.count("cache_creation_input_tokens")};
  // Copied after the four reads above, since any of them may clear it.
  t.ok = f.ok;
  return t;
}

// Sets both fields together, so a confidence of 1 goes with exact counts and an untouched
// observation keeps "unknown" and 0.
void exact(Observation& o) {
  o.Source = "runtime_exact";
  o.Confidence = 1;
}

// Each readable result line with usage replaces the counts of the one before; nothing is summed.
// Only the cost can carry over.
void readClaude(Observation& o, const std::vector<std::string>& lines) {
  // Lives outside the callback so that a later result without a cost keeps the earlier one: 0.5
  // followed by a result with no cost still reports 0.5.
  std::optional<double> cost;
  eachObjectLine(lines, [&](Fields& f, const std::string& type) {
    const std::string subtype = f.str("subtype");
    const std::string model = f.str("model");
    const auto total = f.number("total_cost_usd");
    const auto single = f.number("cost_usd");
    const Json* usage = f.object("usage");
    Tokens t;
    if (usage != nullptr) t = usageOf(*usage);
    // Checked before the first write to the observation, so a spoiled line changes neither the
    // model nor the counts.
    if (!f.ok || !t.ok) return;
    if (type == "system" && subtype == "init" && !model.empty()) o.Model = model;
    // A result without usage is ignored whole, its cost included.
    if (type != "result" || usage == nullptr) return;
    o.InputTokens = t.input;
    o.OutputTokens = t.output;
    // Cleared first, or the cached count of an earlier result would survive a later one that
    // reports none.
    o.CachedInputTokens.reset();
    if (t.cacheRead || t.cacheCreation) {
      // Cache reads and cache writes both count as cached: a creation count of 10 with no read
      // count gives 10 here and 10 again as the cache write below.
      o.CachedInputTokens = base::SatAdd(t.cacheRead.value_or(0), t.cacheCreation.value_or(0));
    }
    o.CacheWriteTokens = t.cacheCreation;
    if (total) {
      cost = total;
    } else if (single) {
      cost = single;
    }
    o.EquivalentAPICostUSD = cost;
    exact(o);
  });
}

// Tokens summed over the turns of a session, written to the observation
// only when a turn was seen. The counts are the agent program's own output:
// their sums hold at the int64 bounds instead of wrapping.
struct TurnSums {
  int64_t in = 0, out = 0, cached = 0;
  bool seen = false;

  void Add(std::optional<int64_t> i, std::optional<int64_t> o, std::optional<int64_t> c) {
    // Set even when all three counts are absent, so a turn with an empty usage object yields 0
    // input and output, not absent ones.
    seen = true;
    in = base::SatAdd(in, i.value_or(0));
    out = base::SatAdd(out, o.value_or(0));
    cached = base::SatAdd(cached, c.value_or(0));
  }
  void WriteTo(Observation& o) const {
    if (!seen) return;
    o.InputTokens = in;
    o.OutputTokens = out;
    // Input and output are written even at 0, but a cached sum of 0 stays absent, as a missing
    // count was added as 0 and the two can't be told apart.
    if (cached > 0) o.CachedInputTokens = cached;
    exact(o);
  }
};

// Sums the completed turns: inputs of 100 and 50 give 150. The model may come from a line of any
// type, and the last one that isn't blank wins.
void readCodex(Observation& o, const std::vector<std::string>& lines) {
  TurnSums sums;
  eachObjectLine(lines, [&](Fields& f, const std::string& type) {
    const std::string model = f.str("model");
    const Json* usage = f.object("usage");
    std::optional<int64_t> ui, uo, uc;
    if (usage != nullptr) {
      Fields u{*usage};
      ui = u.count("input_tokens");
      uc = u.count("cached_input_tokens");
      uo = u.count("output_tokens");
      // The nested reader has its own flag; f.ok knows nothing of a mistyped count inside usage.
      if (!u.ok) return;
    }
    if (!f.ok) return;
    // Trimming only tests for blankness; the name is stored with its spaces, so " gpt-5 " stays as
    // it is.
    if (!base::TrimSpace(model).empty()) o.Model = model;
    if (type == "turn.completed" && usage != nullptr) sums.Add(ui, uo, uc);
  });
  sums.WriteTo(o);
}

// Walks from the last line backwards and stops at the first readable "end" line, so earlier ones
// add nothing.
void readGrok(Observation& o, const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto obj = objectLine(*it);
    if (!obj) continue;
    Fields f{*obj};
    const std::string type = f.str("type");
    const auto cost = f.number("total_cost_usd");
    const Json* usage = f.object("usage");
    const Json* models = f.object("modelUsage");
    Tokens t;
    if (usage != nullptr) t = usageOf(*usage);
    // A spoiled "end" line doesn't stop the search; the next earlier one is used in its place.
    if (!f.ok || !t.ok) continue;
    if (type != "end") continue;
    if (models != nullptr) {
      std::string first;
      bool any = false;
      for (const auto& [k, _] : models->as_object()) {
        // Takes the smallest key by byte order, so the choice doesn't depend on how the object
        // orders its members: "grok-b" and "grok-a" give "grok-a". An empty object leaves the
        // model empty.
        if (!any || k < first) first = k;
        any = true;
      }
      o.Model = first;
    }
    if (cost) o.EquivalentAPICostUSD = cost;
    // One of the two is enough, and the other is then written as 0. With neither, cache counts are
    // dropped too and the source stays "unknown".
    if (t.input || t.output) {
      o.InputTokens = t.input.value_or(0);
      o.OutputTokens = t.output.value_or(0);
      const int64_t cachedSum = base::SatAdd(t.cacheRead.value_or(0), t.cacheCreation.value_or(0));
      if (cachedSum > 0) o.CachedInputTokens = cachedSum;
      if (t.cacheCreation.value_or(0) > 0) o.CacheWriteTokens = t.cacheCreation;
      exact(o);
    }
    return;
  }
}

// The counts sit at part.tokens, with the cache reads one level deeper. Each level gets its own
// Fields, so each flag is checked separately. No cache write count is read, so that field stays
// absent.
void readOpenCode(Observation& o, const std::vector<std::string>& lines) {
  TurnSums sums;
  eachObjectLine(lines, [&](Fields& f, const std::string& type) {
    const Json* part = f.object("part");
    if (!f.ok || part == nullptr) return;
    Fields p{*part};
    const Json* tokens = p.object("tokens");
    if (!p.ok || tokens == nullptr) return;
    Fields tk{*tokens};
    const auto ti = tk.count("input");
    const auto to = tk.count("output");
    const Json* cache = tk.object("cache");
    std::optional<int64_t> cr;
    if (cache != nullptr) {
      Fields c{*cache};
      cr = c.count("read");
      if (!c.ok) return;
    }
    if (!tk.ok || type != "step_finish") return;
    sums.Add(ti, to, cr);
  });
  sums.WriteTo(o);
}

}  // namespace

UsageSummary Summary(const UsageEvent& ev) {
  return UsageSummary{.Model = ev.Model,
                      .InputTokens = ev.InputTokens,
                      .OutputTokens = ev.OutputTokens,
                      .CachedInputTokens = ev.CachedInputTokens,
                      .DurationMs = ev.DurationMs,
                      .Source = ev.Source};
}

// Empty text and absent counts are left out when written; reading takes
// them as they come. The ledger keeps its times in UTC, whatever offset
// they were taken in.
constexpr auto kUsageEventFields = base::JsonFields(
    base::Key("id", &UsageEvent::ID), base::Key("runId", &UsageEvent::RunID),
    base::Key("connectionId", &UsageEvent::ConnectionID), base::Key("provider", &UsageEvent::Provider),
    base::Key("surface", &UsageEvent::Surface), base::OmitEmpty("model", &UsageEvent::Model),
    base::OmitEmpty("repoId", &UsageEvent::RepoID), base::Key("startedAt", &UsageEvent::StartedAt).InUTC(),
    base::Key("finishedAt", &UsageEvent::FinishedAt).InUTC(), base::Key("durationMs", &UsageEvent::DurationMs),
    base::OmitEmpty("inputTokens", &UsageEvent::InputTokens), base::OmitEmpty("outputTokens", &UsageEvent::OutputTokens),
    base::OmitEmpty("cachedInputTokens", &UsageEvent::CachedInputTokens),
    base::OmitEmpty("cacheWriteTokens", &UsageEvent::CacheWriteTokens),
    base::OmitEmpty("equivalentApiCostUsd", &UsageEvent::EquivalentAPICostUSD),
    base::OmitEmpty("costBasis", &UsageEvent::CostBasis), base::OmitEmpty("promptHash", &UsageEvent::PromptHash),
    base::Key("resultStatus", &UsageEvent::ResultStatus), base::Key("source", &UsageEvent::Source),
    base::Key("confidence", &UsageEvent::Confidence));

Json ToJSON(const UsageEvent& ev) { return base::EncodeFields(ev, kUsageEventFields); }

Result<> FromJSON(const Json& v, UsageEvent& ev) { return base::DecodeFields(v, ev, "UsageEvent", kUsageEventFields); }

Result<UsageEvent> DecodeUsageLine(std::string_view line) {
  return base::UnmarshalAs<UsageEvent>(line);
}

Result<> FileLedger::Append(const UsageEvent& ev) {
  auto encoded = base::MarshalChecked(ToJSON(ev));
  if (!encoded) return Fail(encoded.error());
  // A line past what a listing reads fails every listing from then on:
  // the ledger is only appended to, so it would never read again.
  if (encoded->size() > kMaxLedgerLine) {
    // A line of exactly 1048576 bytes still passes; refusal starts one byte later, the line feed
    // not counted.
    return Failf("usage ledger: the event would be a line of {} bytes, more than the {} a listing reads: nothing is "
                 "written",
                 encoded->size(), kMaxLedgerLine);
  }
  // Taken only after encoding and the size check, so a refused event never waits for a running
  // listing.
  std::lock_guard lock(mu_);
  return base::AppendLine(path_, *encoded, 0600, /*sync=*/true);
}

Result<std::vector<UsageEvent>> FileLedger::List(const Query& q) {
  // Only the newest `limit` matches are kept while reading.
  const size_t limit = q.Limit <= 0 ? 100 : static_cast<size_t>(q.Limit);
  std::deque<UsageEvent> kept;
  auto read = Each(q, [&](UsageEvent&& ev) {
    kept.push_back(std::move(ev));
    // Drops the oldest match once one too many is held: with a limit of 2, runs 1, 3, 5 leave 3
    // and 5.
    if (kept.size() > limit) kept.pop_front();
  });
  if (!read) return Fail(read.error());
  return std::vector<UsageEvent>(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

Result<> FileLedger::Each(const Query& q, const std::function<void(UsageEvent&&)>& each) {
  // Held until the last callback returns. std::mutex isn't recursive, so `each` must not call
  // Append, List or Each on this same ledger.
  std::lock_guard lock(mu_);
  // A pipe or device in the ledger's place reads as no ledger, at once.
  auto opened = base::OpenRead(path_);
  if (!opened) {
    // Before the first append there is no file; that is a success with no events.
    if (Is(opened.error(), ErrNotExist)) return Ok();
    return Fail(opened.error());
  }
  const int fd = opened->get();
  const auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto ev = DecodeUsageLine(line);
    if (!ev) return;
    // Both bounds compare the finish time and are inclusive, since an equal time is neither before
    // nor after.
    if (!q.From.IsZero() && ev->FinishedAt.Before(q.From)) return;
    if (!q.To.IsZero() && ev->FinishedAt.After(q.To)) return;
    if (!q.Provider.empty() && ev->Provider != q.Provider) return;
    if (!q.RepoID.empty() && ev->RepoID != q.RepoID) return;
    each(std::move(*ev));
  };
  // Read a piece at a time, one line at a time, so a large ledger never
  // sits in memory whole; a line past the limit fails the reading.
  bool overlong = false;
  auto read = base::ReadLines(fd, path_, kMaxLedgerLine, [&](std::optional<std::string_view> line) {
    if (line) take(*line);
    // An absent line is how the reader reports one past the limit; returning false then ends the
    // reading.
    overlong = !line;
    return line.has_value();
  });
  if (!read) return read;
  // Events ahead of the overlong line have already been handed to `each`, so a caller that sums
  // must discard its partial total on this error.
  if (overlong) return Failf("usage ledger: bufio.Scanner: token too long");
  return Ok();
}

Result<std::string> DefaultLedgerPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(homedir::ProductHome(*home), "usage.jsonl");
}

Result<std::unique_ptr<FileLedger>> OpenFileLedger(const std::string& path) {
  if (auto r = base::MkdirAll(base::Dir(path), 0700); !r) return Fail(Wrap(r.error(), "usage ledger dir"));
  return std::make_unique<FileLedger>(path);
}

// Driver names match exactly. When the reader finds no usage, the provider is still set and the
// counts stay absent.
Observation Observe(std::string_view driver, const std::vector<std::string>& lines) {
  Observation o;
  if (driver == "claude-cli" || driver == "claude-cli-ro" || driver == "claude-chat" || driver == "claude-resume") {
    o.Provider = "anthropic";
    readClaude(o, lines);
  } else if (driver == "codex-cli" || driver == "codex-chat") {
    o.Provider = "openai";
    readCodex(o, lines);
  } else if (driver == "grok-cli" || driver == "grok-chat") {
    o.Provider = "xai";
    readGrok(o, lines);
  } else if (driver == "opencode-local" || driver == "opencode-local-chat") {
    o.Provider = "local";
    readOpenCode(o, lines);
  } else if (driver == "claude-p") {
    // No reader runs, so the source stays "unknown" even when the lines hold a usage object.
    o.Provider = "anthropic";
  } else if (driver == "google-cli" || driver == "google-chat") {
    o.Provider = "google";
  } else {
    o.Provider = "unknown";
  }
  return o;
}

}  // namespace qvl::broker
