#include "features/editor/contract/contract.hpp"

#include "platform/base/json_fields.hpp"

namespace qvl::features::editor::contract {

using base::Json;
using base::Key;
using base::OmitEmpty;

namespace {

constexpr auto kSearchHitFields =
    base::JsonFields(Key("path", &SearchHit::path), Key("line", &SearchHit::line), Key("text", &SearchHit::text));

constexpr auto kSearchAnswerFields =
    base::JsonFields(Key("hits", &SearchAnswer::hits), Key("truncated", &SearchAnswer::truncated),
                     OmitEmpty("scope", &SearchAnswer::scope), OmitEmpty("dir", &SearchAnswer::dir));

constexpr auto kDebugInfoFields =
    base::JsonFields(Key("id", &DebugInfo::id), Key("lang", &DebugInfo::lang), Key("program", &DebugInfo::program),
                     Key("state", &DebugInfo::state), OmitEmpty("frame", &DebugInfo::frame));

constexpr auto kDebugEvaluatedFields =
    base::JsonFields(Key("result", &DebugEvaluated::result), Key("type", &DebugEvaluated::type));

constexpr auto kDebugStackFrameFields = base::JsonFields(
    Key("id", &DebugStackFrame::id), Key("name", &DebugStackFrame::name), Key("path", &DebugStackFrame::path),
    Key("line", &DebugStackFrame::line), Key("column", &DebugStackFrame::column));

constexpr auto kDebugVarFields =
    base::JsonFields(Key("name", &DebugVar::name), Key("value", &DebugVar::value), OmitEmpty("type", &DebugVar::type),
                     OmitEmpty("children", &DebugVar::children), OmitEmpty("truncated", &DebugVar::truncated));

// An absent `vars` or `scopes` is written as null, which the contract allows.
constexpr auto kDebugScopeFields = base::JsonFields(Key("name", &DebugScope::name), Key("vars", &DebugScope::vars));

constexpr auto kDebugFrameFields = base::JsonFields(
    Key("n", &DebugFrame::n), Key("threadId", &DebugFrame::threadId), Key("reason", &DebugFrame::reason),
    Key("stack", &DebugFrame::stack), Key("scopes", &DebugFrame::scopes), Key("truncated", &DebugFrame::truncated),
    Key("masked", &DebugFrame::masked));

}  // namespace

Json ToJSON(const SearchHit& v) { return base::EncodeFields(v, kSearchHitFields); }
Json ToJSON(const SearchAnswer& v) { return base::EncodeFields(v, kSearchAnswerFields); }
Json ToJSON(const DebugInfo& v) { return base::EncodeFields(v, kDebugInfoFields); }
Json ToJSON(const DebugEvaluated& v) { return base::EncodeFields(v, kDebugEvaluatedFields); }
Json ToJSON(const DebugStackFrame& v) { return base::EncodeFields(v, kDebugStackFrameFields); }
Json ToJSON(const DebugVar& v) { return base::EncodeFields(v, kDebugVarFields); }
Json ToJSON(const DebugScope& v) { return base::EncodeFields(v, kDebugScopeFields); }
Json ToJSON(const DebugFrame& v) { return base::EncodeFields(v, kDebugFrameFields); }

runnerkit::Answers Answers() {
  return runnerkit::Answers{
      {"GET /workspaces/{id}/search 200", runnerkit::AnyOf{{ToJSON(SearchAnswer{})}}},
      {"POST /workspaces/{id}/debug/sessions 200", runnerkit::AnyOf{{ToJSON(DebugInfo{})}}},
      {"POST /workspaces/{id}/debug/sessions/{sid}/evaluate 200", runnerkit::AnyOf{{ToJSON(DebugEvaluated{})}}},
      {"GET /workspaces/{id}/debug/sessions/{sid}/frames/{n} 200", runnerkit::AnyOf{{ToJSON(DebugFrame{})}}},
  };
}

}  // namespace qvl::features::editor::contract
