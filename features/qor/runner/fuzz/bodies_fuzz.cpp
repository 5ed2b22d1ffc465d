// Feeds arbitrary bytes to the readers of what agents post to the feature
// (ask, ask state, offer and answer bodies) and of the answer cache's
// files, and checks the limits that every accepted value keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "features/qor/runner/feeds.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

namespace q = qvl::features::qor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<qvl::base::Json> body;
  if (auto doc = qvl::base::Unmarshal(text)) body = std::move(*doc);

  if (auto a = q::ReadAskPost(body)) {
    if (a->Text.empty() || qvl::base::RuneCount(a->Text) > 2000 || !q::FromOK(a->From)) std::abort();
  }
  if (auto s = q::ReadAskState(body)) {
    if (s->State != "running" && s->State != "answered" && s->State != "failed") std::abort();
    if (qvl::base::RuneCount(s->Answer) > 8000 || qvl::base::RuneCount(s->Window) > 64) std::abort();
    q::AskFeed feed([] { return int64_t{1000}; });
    (void)feed.Add("agent", "x");
    (void)feed.Move(s->Seq, s->State, s->Answer, s->Window);
  }
  if (auto o = q::ReadOffer(body, 1)) {
    if (o->Why.size() > 280 || !q::FromOK(o->From)) std::abort();
    if (o->Solution && (o->Solution->Tags.size() > 8 || o->Solution->Problem.empty())) std::abort();
    (void)qvl::base::Marshal(q::ToJSON(*o));
  }
  if (auto p = q::ReadAnswerPost(body)) {
    if (p->Answer.empty() || p->Answer.size() > q::kMaxAnswerBytes || !q::ContextOK(p->Context)) std::abort();
    if (p->LifetimeMs < 60'000 || p->LifetimeMs > int64_t{720} * 3'600'000) std::abort();
  }
  if (auto f = q::ReadAnswerFile(text)) (void)qvl::base::Marshal(q::ToJSON(*f));
  (void)q::ParseInt64(text);
  (void)q::PrintableOK(text);
  (void)q::NormaliseQuestion(text);
  return 0;
}
