// What outside programs hand the QA tools: a command's output read for its
// digest, and a card object from the board that the proof's links join.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcptools/qa_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const qvl::mcptools::Digest d = qvl::mcptools::qaDigest(in);
  if (d.Ok) {
    auto j = qvl::base::Unmarshal(d.Text);
    if (!j || !j->is_object()) std::abort();
  } else if (!qvl::base::HasPrefix(d.Text, "qa did not produce a report; the tail of its output:\n") &&
             !qvl::base::HasPrefix(d.Text, "qa printed a report the tool could not parse:\n")) {
    std::abort();
  }
  (void)qvl::mcptools::isTaskKey(in);

  auto card = qvl::base::Unmarshal(in);
  if (!card || !card->is_object()) return 0;
  qvl::qarun::Proof p;
  p.ID = "20260302-140307-cart";
  p.Dir = ".quorvel/qa/proofs/20260302-140307-cart";
  p.VideoURL = "https://cdn.example/v.webm";
  const qvl::base::Json once = qvl::mcptools::linkedCard(*card, p, 2, 1);
  const qvl::base::Json twice = qvl::mcptools::linkedCard(once, p, 2, 1);
  // Linking the same proof again adds nothing.
  if (qvl::base::Marshal(once) != qvl::base::Marshal(twice)) std::abort();
  if (!once["links"].is_array()) std::abort();
  return 0;
}
