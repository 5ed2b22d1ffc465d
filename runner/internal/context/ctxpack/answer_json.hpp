// The JSON object of a context answer: the budget's keys first, then the
// answer's own members by their member list.
//
//   base::Json ToJSON(const FindResult& r) { return AnswerJSON(r, kFindFields); }
#pragma once

#include <tuple>

#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "runner/internal/context/ctxpack/budget.hpp"

namespace qvl::ctxpack {

// An answer's object: the budget's keys (of its member `budget`) first,
// then the answer's members by `fields`.
template <class R, class... F>
[[nodiscard]] base::Json AnswerJSON(const R& r, const std::tuple<F...>& fields) {
  base::Json o = base::Json::object();
  BudgetJSON(r.budget, o);
  base::AppendFields(o, r, fields);
  return o;
}

}  // namespace qvl::ctxpack
