// A table of bodies a JSON route refuses, each with the status, the `error`
// code and the `message` its answer must carry, checked one by one:
//
//   testutil::ExpectRefusals(
//       {
//           {"{", 400, "bad_request", "body must be JSON"},
//           {R"({"n":-1})", 400, "bad_field", "n must not be negative"},
//       },
//       [&](const std::string& body) { return testutil::JsonAnswer::Of(...); });
//
// The sender may also answer with the status and the decoded body as a
// pair, as many test fixtures' call helpers do.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/testutil/json_answer.hpp"

namespace qvl::testutil {

struct Refusal {
  std::string body;
  int status;
  std::string code;     // the answer's `error`
  std::string message;  // the answer's `message`, whole
};

inline JsonAnswer AnswerOf(JsonAnswer a) { return a; }
inline JsonAnswer AnswerOf(std::pair<int, base::Json> a) {
  std::string raw = base::Marshal(a.second);
  return JsonAnswer{a.first, std::move(a.second), std::move(raw)};
}

// Sends the body of each refusal through `send` and checks the status, the
// code and the message of what comes back; a failure names the body (its
// first 80 bytes: some are large on purpose).
template <class Send>
void ExpectRefusals(const std::vector<Refusal>& refusals, Send&& send) {
  for (const Refusal& r : refusals) {
    const std::string label = r.body.substr(0, 80);
    const JsonAnswer got = AnswerOf(send(r.body));
    EXPECT_EQ(got.status, r.status) << label << " -> " << got.raw.substr(0, 400);
    EXPECT_EQ(got.str("error"), r.code) << label;
    EXPECT_EQ(got.str("message"), r.message) << label;
  }
}

}  // namespace qvl::testutil
