#include "runner/internal/workspaces/maproutes/maproutes.hpp"

#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/repomap/digest/digest.hpp"
#include "runner/internal/codemap/importer/service.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/projectmap/projectmap.hpp"

namespace qvl::maproutes {
namespace {

using runnerkit::Methods;

using runnerkit::Refuse;

void writeJSON(net::ResponseWriter& w, int status, const base::Json& v) { (void)runnerkit::WriteJSONValue(w, status, v); }

// Answers what `got` holds with 200, or refuses with `status` and `code`
// when it failed.
template <class T>
void answer(net::ResponseWriter& w, const Result<T>& got, int status, std::string_view code) {
  if (!got) return Refuse(w, status, code, got.error().Message());
  writeJSON(w, 200, ToJSON(*got));
}

// The workspace's feature map as it was saved, or nothing once a 500
// "features_unreadable" is answered.
std::optional<featuremap::Doc> savedFeatures(net::ResponseWriter& w, const std::string& root) {
  auto doc = featuremap::Load(root);
  if (!doc) {
    Refuse(w, 500, "features_unreadable", doc.error().Message());
    return std::nullopt;
  }
  return std::move(*doc);
}

// The request's workspace folder and its saved feature map, or nothing once
// either could not be had and the request was answered.
std::optional<std::pair<std::string, featuremap::Doc>> savedFeaturesOf(const Host& host, net::ResponseWriter& w,
                                                                       net::Request& r) {
  auto ws = host.wsDir(w, r);
  if (!ws) return std::nullopt;
  const std::string& root = std::get<0>(*ws);
  auto doc = savedFeatures(w, root);
  if (!doc) return std::nullopt;
  return std::pair<std::string, featuremap::Doc>{root, std::move(*doc)};
}

// A fresh survey of `root` over the saved map, or nothing once a 500
// "features_failed" is answered.
std::optional<featuremap::Merged> surveyAnswered(net::ResponseWriter& w, const Context& ctx, const std::string& root,
                                                 const featuremap::Doc& prev) {
  auto surveyed = featuremap::Survey(ctx, root, featuremap::DefaultOptions(), prev);
  if (!surveyed) {
    Refuse(w, 500, "features_failed", surveyed.error().Message());
    return std::nullopt;
  }
  return std::move(*surveyed);
}

// Answers the work machine's refusal to write into the repository with 403
// "machine_is_work"; false for any other error.
bool refuseWorkRepoWrite(net::ResponseWriter& w, const Error& err) {
  if (!Is(err, profile::ErrWorkMachine)) return false;
  Refuse(w, 403, "machine_is_work", err.Message());
  return true;
}

// Reads the string members named in `fields` from a JSON object, matching
// keys without regard to case (a later key wins); false when the value is
// not an object or a named member is neither a string nor null.
bool stringsOf(const base::Json& j, const std::vector<std::pair<std::string_view, std::string*>>& fields) {
  if (!j.is_object()) return false;
  for (const auto& [key, value] : j.as_object()) {
    const std::string lower = base::ToLower(key);
    for (const auto& [name, into] : fields) {
      if (lower != name) continue;
      if (value.is_null()) continue;
      if (!value.is_string()) return false;
      *into = value.as_string();
    }
  }
  return true;
}

// The request body, its string members `fields` read as `stringsOf` reads
// them: a body past the decoder's limit is answered 413, one that is not such
// an object 400 "bad_request" with `message`. Absent once answered.
std::optional<base::Json> stringsBody(net::ResponseWriter& w, net::Request& r,
                                      const std::vector<std::pair<std::string_view, std::string*>>& fields,
                                      std::string_view message) {
  auto body = runnerkit::DecodeJSONValue(r);
  if (runnerkit::WriteTooLarge(w, body)) return std::nullopt;
  if (!body || !stringsOf(*body, fields)) {
    Refuse(w, 400, "bad_request", message);
    return std::nullopt;
  }
  return std::move(*body);
}

// The naming model, as the map and features routes choose it.
digest::Choice pickNamer(const std::string& claude) {
  std::string tmp = proc::Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return digest::Pick(proc::Getenv("QUORVEL_LLM_KEY"), "", claude, tmp);
}

void walkFeatures(const std::vector<featuremap::Feature>& list, const std::function<void(const featuremap::Feature&)>& fn) {
  for (const auto& f : list) {
    fn(f);
    walkFeatures(f.Children, fn);
  }
}

int64_t countFeatures(const featuremap::Doc& d) {
  int64_t n = 0;
  walkFeatures(d.Features, [&](const featuremap::Feature&) { ++n; });
  return n;
}

int64_t countNamed(const featuremap::Doc& d) {
  int64_t n = 0;
  walkFeatures(d.Features, [&](const featuremap::Feature& f) { n += f.Source != featuremap::kInferred ? 1 : 0; });
  return n;
}

void refuseSave(net::ResponseWriter& w, const Error& err) {
  if (!refuseWorkRepoWrite(w, err)) Refuse(w, 500, "features_unwritable", err.Message());
}

// Saves the document with `generated` set now, answering the refusals
// itself; false when it answered one.
bool saveAnswered(net::ResponseWriter& w, const Context& ctx, const std::string& root, featuremap::Doc& doc) {
  doc.Generated = nowStamp();
  if (auto saved = featuremap::Save(ctx, root, doc); !saved) {
    refuseSave(w, saved.error());
    return false;
  }
  return true;
}

// Saves a rebuild of `base` as saveAnswered does, keeping what was declared
// or described while it ran; `doc` becomes the map that was written.
bool saveRebuiltAnswered(net::ResponseWriter& w, const Context& ctx, const std::string& root,
                         const featuremap::Doc& base, featuremap::Doc& doc) {
  doc.Generated = nowStamp();
  auto saved = featuremap::SaveRebuilt(ctx, root, base, std::move(doc));
  if (!saved) {
    refuseSave(w, saved.error());
    return false;
  }
  doc = std::move(*saved);
  return true;
}

}  // namespace

std::string nowStamp() { return base::FormatRFC3339(base::Time::Now().Local()); }

base::Json ToJSON(const IndexStatus& s) {
  base::Json j = {{"phase", s.phase}, {"parts", s.parts}, {"named", s.named}};
  if (!s.namedBy.empty()) j["namedBy"] = s.namedBy;
  if (!s.note.empty()) j["note"] = s.note;
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.startedAt.empty()) j["startedAt"] = s.startedAt;
  if (!s.finishedAt.empty()) j["finishedAt"] = s.finishedAt;
  return j;
}

Routes::Routes(Host host) : host_(std::move(host)), tasks_(std::make_unique<safego::Group>()) {}

Routes::~Routes() { (void)tasks_->Wait(); }

Result<> Routes::RegisterImport(net::Mux& mux) {
  return mux.Handle("/workspaces/{id}/import",
                    host_.guard(Methods{{"POST", [this](auto& w, auto& r) { handleImport(w, r); }}}));
}

Result<> Routes::RegisterMap(net::Mux& mux) {
  using H = void (Routes::*)(net::ResponseWriter&, net::Request&);
  struct Row {
    std::string_view pattern;
    std::vector<std::string_view> methods;
    H handler;
  };
  const Row rows[] = {
      {"/workspaces/{id}/map", {"GET"}, &Routes::handleMap},
      {"/workspaces/{id}/map/expand", {"POST"}, &Routes::handleMapExpand},
      {"/workspaces/{id}/map/inventory", {"GET"}, &Routes::handleMapInventory},
      {"/workspaces/{id}/map/decide", {"POST"}, &Routes::handleMapDecide},
      {"/workspaces/{id}/map/groups", {"GET", "POST"}, &Routes::handleMapGroups},
      {"/workspaces/{id}/features", {"GET", "POST"}, &Routes::handleFeatures},
      {"/workspaces/{id}/features/index", {"GET", "POST"}, &Routes::handleFeaturesIndex},
      {"/workspaces/{id}/features/drift", {"GET"}, &Routes::handleFeaturesDrift},
      {"/workspaces/{id}/features/declare", {"POST", "DELETE"}, &Routes::handleFeaturesDeclare},
  };
  for (const Row& row : rows) {
    Methods methods;
    for (auto m : row.methods) {
      methods[std::string(m)] = [this, h = row.handler](net::ResponseWriter& w, net::Request& r) { (this->*h)(w, r); };
    }
    if (auto r = mux.Handle(row.pattern, host_.guard(std::move(methods))); !r) return r;
  }
  return Ok();
}

void Routes::handleImport(net::ResponseWriter& w, net::Request& r) {
  auto ws = host_.wsDir(w, r);
  if (!ws) return;
  answer(w, host_.importer->Import(r.Context(), std::get<0>(*ws)), 500, "import_failed");
}

void Routes::handleMap(net::ResponseWriter& w, net::Request& r) {
  auto ws = host_.wsDir(w, r);
  if (!ws) return;
  answer(w, host_.importer->Current(r.Context(), std::get<0>(*ws)), 500, "map_failed");
}

void Routes::handleMapExpand(net::ResponseWriter& w, net::Request& r) {
  auto ws = host_.wsDir(w, r);
  if (!ws) return;
  std::string node;
  if (!stringsBody(w, r, {{"node", &node}}, "node is required")) return;
  if (node.empty()) return Refuse(w, 400, "bad_request", "node is required");
  answer(w, host_.importer->Expand(r.Context(), std::get<0>(*ws), node), 404, "unknown_node");
}

void Routes::handleMapDecide(net::ResponseWriter& w, net::Request& r) {
  auto ws = host_.wsDir(w, r);
  if (!ws) return;
  importer::Decision d;
  if (!stringsBody(w, r, {{"node", &d.node}, {"side", &d.side}, {"why", &d.why}, {"by", &d.by}, {"at", &d.at}},
                   "body must be a decision object")) {
    return;
  }
  auto m = host_.importer->Decide(r.Context(), std::get<0>(*ws), d.node, d.side, d.why, d.by, d.at);
  if (!m) {
    if (refuseWorkRepoWrite(w, m.error())) return;
    return Refuse(w, 400, "bad_decision", m.error().Message());
  }
  writeJSON(w, 200, importer::ToJSON(*m));
}

void Routes::handleMapGroups(net::ResponseWriter& w, net::Request& r) {
  auto ws = host_.wsDir(w, r);
  if (!ws) return;
  const std::string& root = std::get<0>(*ws);
  auto answer = [&](const std::vector<importer::Group>& groups) {
    writeJSON(w, 200, base::Json{{"groups", runnerkit::Encode(groups)}, {"described", !groups.empty()}});
  };
  if (r.Method() == "GET") return answer(host_.importer->Groups(root));
  auto pick = pickNamer(host_.claude);
  if (!pick.summarizer) return Refuse(w, 503, "grouping_unavailable", pick.reason);
  auto m = host_.importer->Current(r.Context(), root);
  if (!m) return Refuse(w, 500, "map_failed", m.error().Message());
  auto groups = digest::Subsystems(r.Context(), *pick.summarizer, *m);
  if (!groups) return Refuse(w, 502, "grouping_failed", groups.error().Message());
  std::vector<importer::Group> held;
  for (const auto& g : *groups) {
    held.push_back({.Name = g.name, .Does = g.does, .Packages = g.packages, .Outward = g.outward});
  }
  host_.importer->SetGroups(root, held);
  writeJSON(w, 200, base::Json{{"groups", runnerkit::Encode(held)}, {"described", true}});
}

void Routes::handleMapInventory(net::ResponseWriter& w, net::Request& r) {
  auto ws = host_.wsDir(w, r);
  if (!ws) return;
  answer(w, projectmap::Take(r.Context(), std::get<0>(*ws), r.Query("fresh") == "1", r.Query("drift") == "1"), 500,
         "inventory_failed");
}

void Routes::handleFeatures(net::ResponseWriter& w, net::Request& r) {
  auto saved = savedFeaturesOf(host_, w, r);
  if (!saved) return;
  const auto& [root, prev] = *saved;
  if (r.Method() == "GET") return writeJSON(w, 200, featuremap::ToJSON(prev));
  auto surveyed = surveyAnswered(w, r.Context(), root, prev);
  if (!surveyed) return;
  featuremap::Doc doc = std::move(surveyed->map);
  if (r.Query("name") != "0") {
    auto pick = pickNamer(host_.claude);
    if (pick.summarizer) {
      // Naming never fails the route: the unnamed document is saved instead.
      if (auto named = digest::NameFeatures(r.Context(), *pick.summarizer, doc); named) doc = std::move(*named);
    }
  }
  if (!saveRebuiltAnswered(w, r.Context(), root, prev, doc)) return;
  writeJSON(w, 200, featuremap::ToJSON(doc));
}

void Routes::handleFeaturesDrift(net::ResponseWriter& w, net::Request& r) {
  auto saved = savedFeaturesOf(host_, w, r);
  if (!saved) return;
  auto surveyed = surveyAnswered(w, r.Context(), saved->first, saved->second);
  if (!surveyed) return;
  (void)runnerkit::WriteList(w, "drift", surveyed->drift);
}

void Routes::handleFeaturesDeclare(net::ResponseWriter& w, net::Request& r) {
  auto ws = host_.wsDir(w, r);
  if (!ws) return;
  const std::string& root = std::get<0>(*ws);
  featuremap::Feature f;
  auto body = stringsBody(w, r, {{"id", &f.ID}, {"name", &f.Name}, {"does", &f.Does}}, "id is required");
  if (!body) return;
  bool ok = true;
  for (const auto& [key, value] : body->as_object()) {
    if (base::ToLower(key) != "members" || value.is_null()) continue;
    if (!value.is_array()) {
      ok = false;
      break;
    }
    f.Members.clear();
    for (const auto& m : value.as_array()) {
      if (!m.is_string()) ok = false;
      f.Members.push_back(m.as_string());
    }
  }
  if (!ok || f.ID.empty()) return Refuse(w, 400, "bad_request", "id is required");
  auto held = featuremap::LockMap(root);
  if (!held) return Refuse(w, 500, "features_unwritable", held.error().Message());
  auto doc = savedFeatures(w, root);
  if (!doc) return;
  if (r.Method() == "DELETE") {
    for (auto& top : doc->Features) {
      if (top.ID == f.ID && top.Source == featuremap::kDeclared) top.Source = std::string(featuremap::kInferred);
    }
  } else {
    if (f.Name.empty()) return Refuse(w, 400, "bad_request", "a declared feature needs a name");
    auto declared = featuremap::Declare(std::move(*doc), std::move(f));
    if (!declared) return Refuse(w, 400, "bad_declaration", declared.error().Message());
    *doc = std::move(*declared);
  }
  if (!saveAnswered(w, r.Context(), root, *doc)) return;
  writeJSON(w, 200, featuremap::ToJSON(*doc));
}

IndexStatus Routes::status(const std::string& folder) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(folder);
  return it == jobs_.end() ? IndexStatus{} : it->second;
}

void Routes::update(const std::string& folder, const std::function<void(IndexStatus&)>& change) {
  std::lock_guard lock(mu_);
  change(jobs_[folder]);
}

std::pair<IndexStatus, bool> Routes::begin(const std::string& folder) {
  IndexStatus fresh;
  {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(folder); it != jobs_.end()) {
      if (it->second.phase == "surveying" || it->second.phase == "naming") return {it->second, false};
    }
    fresh.phase = "surveying";
    fresh.startedAt = nowStamp();
    jobs_[folder] = fresh;
  }
  std::function<void()> end = host_.busy ? host_.busy->begin() : [] {};
  tasks_->Go(host_.life, "workspace/features-index", [this, folder, end](const Context& ctx) -> Result<> {
    safego::PanicError caught;
    auto ran = safego::Run(
        ctx, "workspace/features-index/run", [&](const Context& c) { return runIndex(c, folder); }, &caught);
    if (!ran && Is(ran.error(), safego::ErrPanic)) {
      update(folder, [&](IndexStatus& s) {
        s.phase = "error";
        s.error = caught.Value;
        s.finishedAt = nowStamp();
      });
    }
    end();
    return Ok();
  });
  return {fresh, true};
}

Result<> Routes::runIndex(const Context& ctx, const std::string& folder) {
  auto failed = [&](const Error& err) {
    update(folder, [&](IndexStatus& s) {
      s.phase = "error";
      s.error = err.Message();
      s.finishedAt = nowStamp();
    });
    return Ok();
  };
  auto prev = featuremap::Load(folder);
  if (!prev) return failed(prev.error());
  auto surveyed = featuremap::Survey(ctx, folder, featuremap::DefaultOptions(), *prev);
  if (!surveyed) return failed(surveyed.error());
  featuremap::Doc doc = std::move(surveyed->map);
  update(folder, [&](IndexStatus& s) {
    s.phase = "naming";
    s.parts = countFeatures(doc);
    s.named = countNamed(doc);
  });
  auto pick = pickNamer(host_.claude);
  std::string road = pick.mode;
  std::string note = pick.reason;
  if (pick.summarizer) {
    if (auto named = digest::NameFeatures(ctx, *pick.summarizer, doc); named) {
      doc = std::move(*named);
    } else {
      road = "none";
      note = named.error().Message();
    }
  }
  doc.Generated = nowStamp();
  auto saved = featuremap::SaveRebuilt(ctx, folder, *prev, std::move(doc));
  if (!saved) return failed(saved.error());
  doc = std::move(*saved);
  update(folder, [&](IndexStatus& s) {
    s.phase = "done";
    s.finishedAt = nowStamp();
    s.parts = countFeatures(doc);
    s.named = countNamed(doc);
    s.namedBy = road;
    s.note = note;
  });
  return Ok();
}

void Routes::handleFeaturesIndex(net::ResponseWriter& w, net::Request& r) {
  auto ws = host_.wsDir(w, r);
  if (!ws) return;
  const std::string& folder = std::get<0>(*ws);
  if (r.Method() == "GET") return writeJSON(w, 200, ToJSON(status(folder)));
  auto [st, started] = begin(folder);
  writeJSON(w, started ? 202 : 200, ToJSON(st));
}

}  // namespace qvl::maproutes
