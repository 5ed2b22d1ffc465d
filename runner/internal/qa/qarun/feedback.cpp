// Scenarios made from the steps a visitor's page recorded with a feedback
// note: the replay of the visitor's path, and the check that tells the
// fixed page from the broken one.
#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

using base::Json;

namespace {

constexpr size_t kMaxName = 120;
constexpr size_t kMaxSelector = 300;
constexpr size_t kMaxErrorText = 200;
constexpr size_t kMaxCheckText = 200;

// A field of a recorded step: a string, or null for none.
Result<std::string> textField(const Json& obj, std::string_view key) {
  const Json* v = obj.find(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Failf("{} is a {}, not a string", key, v->type_name());
  return v->as_string();
}

Result<Target> clickTarget(const Json& j) {
  Target t;
  std::string* fields[] = {&t.Role, &t.Name, &t.Text, &t.CSS};
  const char* keys[] = {"role", "name", "text", "css"};
  for (size_t i = 0; i < 4; ++i) {
    auto v = textField(j, keys[i]);
    if (!v) return Fail(Wrap(v.error(), "click"));
    *fields[i] = std::move(*v);
  }
  return t;
}

// A role as an accessibility tree names it: 1 to 30 letters a to z.
bool roleOK(std::string_view role) {
  if (role.empty() || role.size() > 30) return false;
  for (char c : role) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// A note id usable as a file name: a letter or digit, then 7 to 63
// letters, digits or hyphens.
bool noteIDOK(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || c != '-')) return false;
  }
  return true;
}

std::string cutTo(std::string_view s, size_t n) { return std::string(base::TruncateRunes(s, n)); }

}  // namespace

Result<std::vector<FeedbackStep>> FeedbackStepsFromJSON(const Json& j) {
  std::vector<FeedbackStep> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Failf("the steps are a {}, not a list", j.type_name());
  size_t i = 0;
  for (const Json& one : j.as_array()) {
    ++i;
    FeedbackStep s;
    if (one.is_null()) {
      out.push_back(std::move(s));
      continue;
    }
    if (!one.is_object()) return Failf("step {} is a {}, not an object", i, one.type_name());
    auto g = textField(one, "goto");
    auto u = textField(one, "url");
    auto e = textField(one, "error");
    for (auto* r : {&g, &u, &e}) {
      if (!*r) return Fail(Wrap(r->error(), fmt::format("step {}", i)));
    }
    s.Goto = std::move(*g);
    s.URL = std::move(*u);
    s.Error = std::move(*e);
    if (const Json* c = one.find("click"); c != nullptr && !c->is_null()) {
      if (!c->is_object()) return Failf("step {}: click is a {}, not an object", i, c->type_name());
      auto t = clickTarget(*c);
      if (!t) return Fail(Wrap(t.error(), fmt::format("step {}", i)));
      s.Click = std::move(*t);
    }
    out.push_back(std::move(s));
  }
  return out;
}

FeedbackBuild FeedbackScenario(std::string_view title, std::string_view page, const std::vector<FeedbackStep>& steps) {
  FeedbackBuild b;
  struct PageError {
    size_t after;
    std::string text;
  };
  std::vector<PageError> errors;
  std::vector<Step> made;
  size_t n = 0;
  for (const FeedbackStep& rec : steps) {
    ++n;
    if (!rec.Goto.empty()) {
      std::string path = SitePath(rec.Goto);
      if (path.empty()) {
        b.Notes.push_back(fmt::format("recorded step {} left out: a page outside the site", n));
        continue;
      }
      Step s;
      s.Goto = std::move(path);
      made.push_back(std::move(s));
    } else if (!rec.URL.empty()) {
      // An address outside the site says nothing the replay can check.
      std::string path = SitePath(rec.URL);
      if (path.empty()) continue;
      Step s;
      s.URL = std::move(path);
      made.push_back(std::move(s));
    } else if (rec.Click) {
      const Target& t = *rec.Click;
      if (!roleOK(t.Role)) {
        b.Notes.push_back(fmt::format("recorded step {} left out: not a role", n));
        continue;
      }
      Target into;
      if (const std::string name = base::TrimSpace(t.Name); !name.empty()) {
        into.Role = t.Role;
        into.Name = cutTo(name, kMaxName);
      } else if (const std::string css = base::TrimSpace(t.CSS); !css.empty()) {
        into.CSS = cutTo(css, kMaxSelector);
      } else {
        // A recorded text alone would click whatever else shows it.
        b.Notes.push_back(
            fmt::format("recorded step {} left out: a click on a {} without a name (a hidden field)", n, t.Role));
        continue;
      }
      Step s;
      s.Click = std::move(into);
      made.push_back(std::move(s));
    } else if (!base::TrimSpace(rec.Error).empty()) {
      // Masked whole before the cut: a page error may quote a credential,
      // and one running past the cut would leave a head too short to know.
      errors.push_back(PageError{made.size(), cutTo(secretmask::Mask(rec.Error).text, kMaxErrorText)});
    }
  }
  if (made.empty()) {
    b.Err = Error("the note has no steps to replay");
    return b;
  }
  if (made.front().Goto.empty()) {
    Step start;
    start.Goto = SitePath(page);
    if (start.Goto.empty()) start.Goto = "/";
    made.insert(made.begin(), std::move(start));
    for (PageError& e : errors) ++e.after;
  }
  for (const PageError& e : errors) {
    b.Notes.push_back(fmt::format("the page reported an error after step {}: {}", e.after, e.text));
  }
  b.Built.Version = 2;
  b.Built.Title = base::TrimSpace(title);
  b.Built.Envs = {"local"};
  // The visitor's path may send or save things: never on a read-only env.
  b.Built.Mutates = true;
  b.Built.Steps = std::move(made);
  return b;
}

std::string FeedbackScenarioPath(std::string_view note_id) {
  return std::string(kScenarioDir) + "/feedback-" + std::string(note_id) + ".json";
}

Result<std::string> WriteFeedbackScenario(const std::string& root, std::string_view note_id, const Scenario& s) {
  if (!noteIDOK(note_id)) return Failf("{} is not a feedback note id", base::Quote(note_id));
  Scenario out = s;
  out.Title = base::TrimSpace(s.Title);
  if (out.Title.empty()) return Failf("a scenario needs a title: what does it prove?");
  // Beneath the root: a scenario folder that is a link out of the working
  // copy is not written through.
  auto dir = base::MkdirAllBeneath(root, kScenarioDir, 0755);
  if (!dir) return Fail(dir.error());
  const std::string name = "feedback-" + std::string(note_id) + ".json";
  if (auto w = base::WriteFileAt(dir->get(), name, base::MarshalIndent(ToJSON(out)) + "\n", 0644); !w) {
    return Fail(w.error());
  }
  return FeedbackScenarioPath(note_id);
}

Scenario WithFixCheck(Scenario s, std::string_view see, std::string_view gone) {
  if (const std::string t = base::TrimSpace(see); !t.empty()) {
    Step st;
    st.See = cutTo(t, kMaxCheckText);
    s.Steps.push_back(std::move(st));
  }
  if (const std::string t = base::TrimSpace(gone); !t.empty()) {
    Step st;
    st.Gone = cutTo(t, kMaxCheckText);
    s.Steps.push_back(std::move(st));
  }
  return s;
}

}  // namespace qvl::qarun
