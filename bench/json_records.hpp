// The JSON the JSON benchmarks encode and decode: run records with the
// escapes, numbers, nesting and non-ASCII text the runner's answers carry.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "platform/base/json.hpp"

namespace qvl::benchjson {

// One run record; `i` varies its id and numbers.
inline base::Json Record(int i) {
  base::Json r = base::Json::object();
  r["id"] = "run-" + std::to_string(i);
  r["title"] = "Fix <script> & \"quotes\" in the\tpage\n";
  r["started_at"] = "2026-12-16T21:04:20.123Z";
  r["duration_s"] = 12.375 + i;
  r["count"] = i * 7;
  r["ok"] = (i % 2) == 0;
  r["tags"] = base::Json::array({"alpha", "beta", "gamma\xe2\x80\xa8", "δέλτα"});
  r["owner"] = base::Json::object({{"name", "Ada"}, {"email", "ada@example.org"}, {"zone", "personal"}});
  base::Json steps = base::Json::array();
  for (int s = 0; s < 6; ++s) {
    steps.push_back(base::Json::object({{"n", s}, {"cmd", "git log --oneline -n 20 > out.txt"}, {"exit", 0},
                                        {"ratio", 0.1 * s}}));
  }
  r["steps"] = std::move(steps);
  return r;
}

// An array of records whose encoding (one record a line) is at least
// `bytes` long.
inline base::Json Records(size_t bytes) {
  base::Json a = base::Json::array();
  size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    a.push_back(Record(i));
    size += base::Marshal(a.as_array().back()).size() + 1;
  }
  return a;
}

}  // namespace qvl::benchjson
