// The JSON decoder beside simdjson's DOM parser (one parser reused, as a
// long-running reader would keep it) and the encoder beside Boost.JSON's
// serializer, on the same bytes: an array of run records (nested objects,
// text that needs escaping, non-ASCII text, integers and decimals; the
// records of bench_json's 1 MB document) of about the size asked for.
//
// These are figures from inside one process: both sides are libraries, run
// one after the other in the same process on the same core, so pinning the
// process (bench/json_vs_reference.sh does, with taskset) pins both alike.
// Each round times `reps` calls of each side, taken in turns, and prints
// their ratio (ours over the reference's). Before the
// first round both sides' answers are compared: the decoded trees value by
// value, and the encoded texts by decoding each and comparing the trees.
//
//   bench_json_vs_reference decode|encode SIZE_MB [rounds]
//
// With QVL_BENCH_INPUTS set to a folder, the document is also written there
// as json-SIZE_MBmb.json. With QVL_BENCH_ALLOC=runner the process first
// takes the runner's allocator settings (freed memory goes back to the
// system at once), so the figures are those of a decode in the runner;
// by default the allocator keeps its own defaults.
//
// Each round also prints the page faults a call of each side took: a
// decoder that builds its tree from the heap faults in whatever pages the
// allocator gave back since the last call, and that time is in its figure.
#include <boost/json.hpp>
#include <boost/json/src.hpp>  // Boost.JSON is header-only here: its sources, once
#include <simdjson.h>
#include <sys/resource.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bench/json_records.hpp"
#include "platform/base/allocator.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"

namespace {

using qvl::base::Json;
using Clock = std::chrono::steady_clock;

std::string Document(size_t bytes) { return qvl::base::Marshal(qvl::benchjson::Records(bytes)); }

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "json_vs_reference: %s\n", why.c_str());
  std::exit(1);
}

// Whether simdjson's element and our value hold the same JSON.
bool Same(simdjson::dom::element e, const Json& v) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::NULL_VALUE: return v.is_null();
    case T::BOOL: return v.is_bool() && bool(e.get_bool()) == v.as_bool();
    case T::INT64: return v.is_integer() && v == Json(int64_t(e.get_int64()));
    case T::UINT64: return v.is_unsigned() && v.as_uint() == uint64_t(e.get_uint64());
    case T::DOUBLE: return v.is_double() && v.as_double() == double(e.get_double());
    case T::STRING: return v.is_string() && std::string_view(e.get_string()) == v.as_string();
    case T::ARRAY: {
      const auto& elems = v.as_array();
      if (!v.is_array()) return false;
      size_t i = 0;
      for (simdjson::dom::element x : e.get_array()) {
        if (i >= elems.size() || !Same(x, elems[i])) return false;
        ++i;
      }
      return i == elems.size();
    }
    case T::OBJECT: {
      const auto& members = v.as_object();
      if (!v.is_object()) return false;
      size_t i = 0;
      for (simdjson::dom::key_value_pair kv : e.get_object()) {
        if (i >= members.size() || kv.key != members[i].first || !Same(kv.value, members[i].second)) return false;
        ++i;
      }
      return i == members.size();
    }
  }
  return false;
}

// The page faults the calling thread has taken so far.
long Faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt + u.ru_majflt;
}

// What a side cost a call in a round: seconds and page faults.
struct Cost {
  double seconds = 0;
  double faults = 0;
};

// One round: `reps` calls of each side, taken in turns call by call (the
// side that goes first alternating too), so that what else the machine
// does at the time falls on both alike; `between` runs, untimed, before
// each call. Gives the cost of a call of each.
template <class A, class B, class C>
std::pair<Cost, Cost> Round(int reps, A&& a, B&& b, C&& between) {
  Cost ca;
  Cost cb;
  const auto time = [&](auto& f, Cost& c) {
    between();
    const long f0 = Faults();
    const auto t0 = Clock::now();
    f();
    c.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    c.faults += double(Faults() - f0);
  };
  for (int i = 0; i < reps; ++i) {
    if (i % 2 == 0) {
      time(a, ca);
      time(b, cb);
    } else {
      time(b, cb);
      time(a, ca);
    }
  }
  for (Cost* c : {&ca, &cb}) {
    c->seconds /= reps;
    c->faults /= reps;
  }
  return {ca, cb};
}

volatile size_t sink_;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Die("usage: bench_json_vs_reference decode|encode SIZE_MB [rounds]");
  const std::string mode = argv[1];
  const double mb = std::atof(argv[2]);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  if (mode != "decode" && mode != "encode") Die("mode is decode or encode");
  const char* alloc = std::getenv("QVL_BENCH_ALLOC");
  const bool runner_alloc = alloc != nullptr && std::string_view(alloc) == "runner";
  if (alloc != nullptr && !runner_alloc && *alloc != '\0') Die("QVL_BENCH_ALLOC is runner or unset");
  if (runner_alloc) qvl::base::ReturnFreedMemoryPromptly();
  const std::string text = Document(size_t(mb * 1024 * 1024));
  if (const char* dir = std::getenv("QVL_BENCH_INPUTS")) {
    // The same bytes for other programs to read.
    const std::string path = qvl::base::Join(dir, "json-" + std::string(argv[2]) + "mb.json");
    if (auto ok = qvl::base::WriteFileAtomic(path, text, 0644); !ok) Die(ok.error().Message());
  }
  // About half a second of each side per round.
  const int reps = std::max(1, int(0.5 * 1024 * 1024 * 1024 / 1.0 / double(text.size()) / 2));

  double worst = 0;
  if (mode == "decode") {
    const simdjson::padded_string padded(text);
    simdjson::dom::parser parser;
    {
      auto ours = qvl::base::Unmarshal(text);
      if (!ours) Die("our decoder: " + ours.error().Message());
      simdjson::dom::element ref;
      if (auto err = parser.parse(padded).get(ref); err) Die(std::string("simdjson: ") + simdjson::error_message(err));
      if (!Same(ref, *ours)) Die("the decoded values differ");
    }
    // The tree of the previous call is freed at the start of the next one,
    // before the clock starts: the figure is the decode, as simdjson's is
    // (its parser keeps its memory).
    std::optional<Json> last;
    const auto ours = [&] {
      auto v = qvl::base::Unmarshal(text);
      sink_ = v->size();
      last = std::move(*v);
    };
    const auto free_last = [&] { last.reset(); };
    const auto ref = [&] {
      simdjson::dom::element e;
      if (parser.parse(padded).get(e)) Die("simdjson failed");
      sink_ = e.get_array().size();
    };
    std::printf("decode %.1f MB (%zu bytes), %d calls a side a round, in-process, answers equal;"
                " freeing our tree is not timed; allocator settings: %s\n",
                mb, text.size(), reps, runner_alloc ? "the runner's" : "defaults");
    std::printf("round  ours_ms  simdjson_ms  ratio  ours_faults  simdjson_faults\n");
    for (int r = 0; r < rounds; ++r) {
      const auto [a, b] = Round(reps, ours, ref, free_last);
      worst = std::max(worst, a.seconds / b.seconds);
      std::printf("%5d  %7.3f  %11.3f  %5.3f  %11.0f  %15.0f\n", r + 1, a.seconds * 1e3, b.seconds * 1e3,
                  a.seconds / b.seconds, a.faults, b.faults);
    }
  } else {
    auto decoded = qvl::base::Unmarshal(text);
    if (!decoded) Die("our decoder: " + decoded.error().Message());
    const Json ours_value = std::move(*decoded);
    const boost::json::value ref_value = boost::json::parse(text);
    // The texts differ in form, not content: ours escapes <, >, & and
    // U+2028/U+2029 and writes decimals plainly, Boost.JSON writes those
    // bytes as they are and every double with an exponent. Both sizes are
    // printed, as each side writes its own.
    size_t ours_bytes = 0;
    size_t ref_bytes = 0;
    {
      const std::string ours_text = qvl::base::Marshal(ours_value);
      const std::string ref_text = boost::json::serialize(ref_value);
      ours_bytes = ours_text.size();
      ref_bytes = ref_text.size();
      auto a = qvl::base::Unmarshal(ours_text);
      auto b = qvl::base::Unmarshal(ref_text);
      if (!a || !b || !(*a == *b) || !(*a == ours_value)) Die("the encoded texts do not decode alike");
    }
    const auto ours = [&] {
      std::string s = qvl::base::Marshal(ours_value);
      sink_ = s.size();
    };
    const auto ref = [&] {
      std::string s = boost::json::serialize(ref_value);
      sink_ = s.size();
    };
    std::printf("encode %.1f MB (%zu bytes), %d calls a side a round, in-process, answers equal;"
                " ours writes %zu bytes, Boost.JSON %zu; allocator settings: %s\n",
                mb, text.size(), reps, ours_bytes, ref_bytes, runner_alloc ? "the runner's" : "defaults");
    std::printf("round  ours_ms  boost_ms  ratio  ours_faults  boost_faults\n");
    for (int r = 0; r < rounds; ++r) {
      const auto [a, b] = Round(reps, ours, ref, [] {});
      worst = std::max(worst, a.seconds / b.seconds);
      std::printf("%5d  %7.3f  %8.3f  %5.3f  %11.0f  %12.0f\n", r + 1, a.seconds * 1e3, b.seconds * 1e3,
                  a.seconds / b.seconds, a.faults, b.faults);
    }
  }
  std::printf("worst ratio %.3f\n", worst);
  return 0;
}
