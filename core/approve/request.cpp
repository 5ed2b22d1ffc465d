#include "core/approve/request.hpp"

#include "platform/base/json_fields.hpp"

namespace qvl::approve {

int Rank(std::string_view risk) {
  for (size_t i = 0; i < kLadder.size(); ++i) {
    if (kLadder[i] == risk) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// The request's messages name the key: "approve: kind is not a string",
// "approve: who is not an object" (the request itself is "request").
Error Mismatch(const base::Mismatch& m) {
  if (m.Want().kind == base::JsonType::Kind::kRecord) {
    return Errorf("approve: {} is not an object", m.Field().empty() ? m.WantName() : std::string(m.Field()));
  }
  return Errorf("approve: {} is not a string", m.Field());
}

// Keys match exactly and are read in field order; unknown keys are ignored.
constexpr base::MapRules kRules{
    .pick = base::MapRules::Pick::kLast, .fold_case = false, .null_record = false, .mismatch = &Mismatch};

}  // namespace

// Each record's members, for writing it and reading it back.

constexpr auto kWhoFields = base::JsonFields(base::Key("kind", &WhoAsks::kind), base::OmitEmpty("id", &WhoAsks::id),
                                             base::OmitEmpty("session", &WhoAsks::session));
base::Json ToJSON(const WhoAsks& x) { return base::EncodeFields(x, kWhoFields); }
Result<> FromJSON(const base::Json& v, WhoAsks& x) { return base::DecodeFields(v, x, "who", kWhoFields, kRules); }

constexpr auto kWhatFields =
    base::JsonFields(base::Key("action", &WhatIsDone::action), base::Key("target", &WhatIsDone::target));
base::Json ToJSON(const WhatIsDone& x) { return base::EncodeFields(x, kWhatFields); }
Result<> FromJSON(const base::Json& v, WhatIsDone& x) { return base::DecodeFields(v, x, "what", kWhatFields, kRules); }

constexpr auto kWhereFields = base::JsonFields(base::OmitEmpty("machine", &WhereItRuns::machine),
                                               base::OmitEmpty("project", &WhereItRuns::project));
base::Json ToJSON(const WhereItRuns& x) { return base::EncodeFields(x, kWhereFields); }
Result<> FromJSON(const base::Json& v, WhereItRuns& x) {
  return base::DecodeFields(v, x, "where", kWhereFields, kRules);
}

constexpr auto kRequestFields =
    base::JsonFields(base::Key("who", &Request::who), base::Key("what", &Request::what),
                     base::Key("where", &Request::where), base::Key("risk", &Request::risk));
base::Json ToJSON(const Request& x) { return base::EncodeFields(x, kRequestFields); }
Result<> FromJSON(const base::Json& v, Request& x) {
  return base::DecodeFields(v, x, "request", kRequestFields, kRules);
}

}  // namespace qvl::approve
