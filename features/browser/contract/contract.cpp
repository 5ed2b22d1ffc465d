/*
 * Builds one sample JSON value for each kind of answer and files them in a table by method, path
 * and status. The values show shape and not data: "" stands for text, 0 for a number, false for a
 * boolean, and a one-element array shows what its elements look like. Larger shapes are put
 * together from the smaller functions, so a key added to the session also reaches the session
 * list, the step answer and the routes that answer a session.
 */
#include "features/browser/contract/contract.hpp"

namespace qvl::features::browser::contract {

using base::Json;

Json BrowserSessionsInstall() { return Json::object({{"present", false}, {"path", ""}, {"about", ""}}); }

// Key order is part of the contract and contract_test checks it, so a new key needs its place both
// here and in that test. The cursor uses 0.0 because its coordinates may be fractions, unlike
// width and height.
Json BrowserSession() {
  return Json::object({{"id", ""},
                       {"owner", ""},
                       {"purpose", ""},
                       {"url", ""},
                       {"step", ""},
                       {"status", ""},
                       {"opened", ""},
                       {"touched", ""},
                       {"holder", ""},
                       {"cursor", Json::object({{"x", 0.0}, {"y", 0.0}})},
                       {"cdp", ""},
                       {"taping", false},
                       {"device", ""},
                       {"width", 0},
                       {"height", 0},
                       {"profile", ""},
                       {"headed", false},
                       {"kind", ""},
                       {"label", ""},
                       {"adopted", false}});
}

Json BrowserSessions() {
  return Json::object({{"sessions", Json::array({BrowserSession()})},
                       {"max", 0},
                       {"browsersMissing", false},
                       {"install", BrowserSessionsInstall()}});
}

// Takes the place of a session when no browser is installed. It comes with status 200 as well, so
// a client tells the two apart by the "browsersMissing" key.
Json BrowsersMissing() { return Json::object({{"browsersMissing", false}, {"install", BrowserSessionsInstall()}}); }
Json BrowserClosed() { return Json::object({{"closed", ""}}); }
Json BrowserRead() { return Json::object({{"kind", ""}, {"text", ""}}); }
Json BrowserCdp() { return Json::object({{"cdp", ""}}); }
Json BrowserTapeCount() { return Json::object({{"steps", 0}}); }

// Here "steps" is a list, while in BrowserTapeCount it is a number. The sample step shows all its
// possible keys at once.
Json BrowserTapeStopped() {
  const Json target = Json::object({{"role", ""}, {"name", ""}, {"text", ""}, {"css", ""}});
  const Json step = Json::object({{"goto", ""},
                                  {"click", target},
                                  {"type", Json::object({{"into", target}, {"text", ""}})},
                                  {"press", ""},
                                  {"scroll", 0},
                                  {"see", ""},
                                  {"url", ""}});
  return Json::object({{"steps", Json::array({step})}});
}

// "reason" and "waited" belong to different outcomes: the step route sends "reason" for an
// expectation that was not met and "waited" for one that was.
Json BrowserStepAnswer() {
  return Json::object({{"ok", false}, {"reason", ""}, {"waited", false}, {"session", BrowserSession()}});
}

// "consequence" is sent only while the install still waits for confirmation.
Json BrowserInstallAnswer() {
  return Json::object({{"install", BrowserSessionsInstall()}, {"installed", false}, {"consequence", ""}});
}

Json BrowserProfile() {
  return Json::object({{"id", ""},
                       {"name", ""},
                       {"kind", ""},
                       {"color", ""},
                       {"shared", false},
                       {"addedAt", ""},
                       {"signedInAt", ""}});
}

Json BrowserProfiles() { return Json::object({{"profiles", Json::array({BrowserProfile()})}}); }
Json BrowserProfileForgotten() { return Json::object({{"forgotten", ""}}); }

// An entry with two shapes is a route with two kinds of success: opening gives a session or the
// missing-browser answer, and a tape gives a session on start and the steps on stop.
runnerkit::Answers Answers() {
  return {
      {"GET /browser/sessions 200", {{BrowserSessions()}}},
      {"POST /browser/sessions 200", {{BrowserSession(), BrowsersMissing()}}},
      {"DELETE /browser/sessions/{id} 200", {{BrowserClosed()}}},
      {"POST /browser/sessions/adopt 200", {{BrowserSession()}}},
      {"POST /browser/sessions/{id}/act 200", {{BrowserSession()}}},
      {"GET /browser/sessions/{id}/read 200", {{BrowserRead()}}},
      {"GET /browser/sessions/{id}/cdp 200", {{BrowserCdp()}}},
      {"POST /browser/sessions/{id}/hold 200", {{BrowserSession()}}},
      {"GET /browser/sessions/{id}/tape 200", {{BrowserTapeCount()}}},
      {"POST /browser/sessions/{id}/tape 200", {{BrowserSession(), BrowserTapeStopped()}}},
      {"POST /browser/sessions/{id}/step 200", {{BrowserStepAnswer()}}},
      {"POST /browser/install 200", {{BrowserInstallAnswer()}}},
      {"GET /browser/profiles 200", {{BrowserProfiles()}}},
      {"POST /browser/profiles 200", {{BrowserProfile()}}},
      {"PATCH /browser/profiles/{id} 200", {{BrowserProfile()}}},
      {"DELETE /browser/profiles/{id} 200", {{BrowserProfileForgotten()}}},
      {"POST /browser/profiles/{id}/signin 200", {{BrowserSession(), BrowsersMissing()}}},
  };
}

}  // namespace qvl::features::browser::contract
