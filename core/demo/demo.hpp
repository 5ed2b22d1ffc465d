// The four demonstration block graphs: small, realistic examples of pure
// logic between effects, seams wired from inside a record, seams that cannot
// be wired, a human approval as a block, and a model call whose output is
// never a settled fact.
//
// Each function returns a fresh graph on every call; callers may change it.
//
//   qvl::model::BlockGraph g = qvl::demo::QuotePipeline();   // 8 blocks, root "quote.send"
#pragma once

#include <string_view>

#include "core/model/model.hpp"

namespace qvl::demo {

// The host of the mail service that quote.send and reply.send reach
// ("net.http" scope "https://<host>/*").
inline constexpr std::string_view kMailHost = "mail.example.com";
// The host of the blog that release.publish posts to.
inline constexpr std::string_view kBlogHost = "blog.example.com";

// "quote-pipeline", root "quote.send", 8 blocks: a checkout quote.
[[nodiscard]] model::BlockGraph QuotePipeline();
// "ambiguous-seams", root "charge.send", 4 blocks: two seams that cannot be wired.
[[nodiscard]] model::BlockGraph AmbiguousSeams();
// "approval-gate", root "release.publish", 3 blocks: a human approval as a block.
[[nodiscard]] model::BlockGraph ApprovalGate();
// "llm-draft", root "reply.send", 6 blocks: a model draft approved by a person.
[[nodiscard]] model::BlockGraph LLMDraft();

}  // namespace qvl::demo
