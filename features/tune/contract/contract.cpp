/*
 * Builds one sample value per answer of the tune feature and files them under "METHOD path status"
 * keys. The larger shapes are composed from the smaller ones, so a key added to `TuneSummary` also
 * shows up in the status and build answers.
 */
#include "features/tune/contract/contract.hpp"

namespace qvl::features::tune::contract {

using base::Json;

Json TuneSummary() {
  return Json::object({{"chats", 0},
                       {"noConsent", 0},
                       {"examples", 0},
                       {"ready", 0},
                       {"needsTeacher", 0},
                       {"rejected", 0},
                       {"holdout", 0},
                       {"masked", 0}});
}

Json TuneConsent() {
  // `projects` is an object with no fixed keys, hence empty here.
  return Json::object({{"projects", Json::object()}, {"noProject", false}, {"updated", ""}});
}

Json TuneStatusFeedback() { return Json::object({{"up", 0}, {"down", 0}, {"corrections", 0}}); }

Json TuneStatus() {
  // Zeros, empty strings and `false` stand for the type of each field. The arrays hold one empty
  // string to show the type of their elements, which an empty array could not.
  return Json::object({{"available", false},
                       {"base", ""},
                       {"consent", TuneConsent()},
                       {"consented", false},
                       {"dataset", TuneSummary()},
                       {"feedback", TuneStatusFeedback()},
                       {"jobs", 0},
                       {"teachers", Json::array({Json("")})},
                       {"trainers", Json::array({Json("")})}});
}

Json TuneFeedback() {
  return Json::object({{"chatId", ""},
                       {"turn", 0},
                       {"answer", ""},
                       {"verdict", ""},
                       {"correction", ""},
                       {"note", ""},
                       {"at", ""}});
}

Json TuneFeedbackList() { return Json::object({{"items", Json::array({TuneFeedback()})}}); }

Json TuneBuild() { return Json::object({{"summary", TuneSummary()}}); }

runnerkit::Answers Answers() {
  // Reading and writing the consent share one shape, so a change to `TuneConsent` alters both
  // answers.
  return {
      {"GET /tune 200", {{TuneStatus()}}},
      {"GET /tune/consent 200", {{TuneConsent()}}},
      {"PUT /tune/consent 200", {{TuneConsent()}}},
      {"GET /tune/feedback 200", {{TuneFeedbackList()}}},
      {"POST /tune/feedback 200", {{TuneFeedback()}}},
      {"POST /tune/dataset/build 200", {{TuneBuild()}}},
  };
}

}  // namespace qvl::features::tune::contract
