/*
 * Makes new experiment repositories from built-in templates, lists the files of existing ones, and
 * declares the feature's routes. A create request passes its name through FolderName and its
 * template id through TemplateByID; the template's Make then builds a map from relative path to
 * file text in memory, and the configured port turns that map into a repository under Root().
 * Requests about an existing experiment's files go through Doors::inside first, which refuses
 * workspaces outside that root. One Doors object holds the state behind the routes, and
 * registerDoors must set its host before a handler runs. Without a port, New registers the same
 * routes with an "off" answer instead.
 */
#include "features/experiments/runner/experiments.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "features/experiments/runner/doors.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/base/tree.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::experiments {

using base::Json;

namespace {

constexpr std::string_view kOffMessage = "this runner cannot make experiments";

// ---- template files ----

constexpr std::string_view kGitignore = "node_modules/\ndist/\n.DS_Store\n";

// Ends with a blank line so that the text appended by callers starts its own paragraph: "demo"
// gives "# demo", an empty line, then the text.
std::string heading(std::string_view name) { return "# " + std::string(name) + "\n\n"; }

std::string tsconfig() {
  Json opts = Json::object();
  opts["target"] = "ESNext";
  opts["module"] = "ESNext";
  // TypeScript accepts "bundler" only together with an ES-style module setting such as the
  // "ESNext" above, so change the two together.
  opts["moduleResolution"] = "bundler";
  opts["strict"] = true;
  opts["skipLibCheck"] = true;
  opts["types"] = Json::array({Json("bun-types")});
  Json o = Json::object();
  o["compilerOptions"] = std::move(opts);
  return base::MarshalIndent(o) + "\n";
}

// A name as a JavaScript string literal (the folder name is lower-case
// letters, digits, ".", "_" and "-", so JSON's quoting is enough).
std::string jsString(std::string_view s) { return base::Marshal(Json(std::string(s))); }

// Writes no package.json, which agrees with the empty Entry in this template's row: there is no
// program to start.
Files emptyFiles(std::string_view name) {
  return {{".gitignore", std::string(kGitignore)},
          {"README.md", heading(name) + "A repository made on the Quorvel canvas.\n"}};
}

// The files every Bun project starts with: the ignore list, the README
// (its heading, then `about`), the TypeScript settings and the package that
// runs `entry`, previewed on the card when `web`.
Files bunFiles(std::string_view name, std::string_view about, std::string_view entry, bool web) {
  Files f{{".gitignore", std::string(kGitignore)}};
  f["README.md"] = heading(name) + std::string(about);
  f["tsconfig.json"] = tsconfig();
  // `entry` is only written down here, not checked. The caller has to add a file under that same
  // path, or the start script points at nothing.
  f["package.json"] = packageJSON(name, entry, web);
  return f;
}

// The path "src/index.ts" stands in the package, in the map key below and in the template's Entry,
// so a rename has to touch all three, and the README sentence too.
Files scriptFiles(std::string_view name) {
  Files f = bunFiles(name,
                     "An experiment made on the Quorvel canvas. Press Run on its card, or run `bun run src/index.ts` "
                     "here.\n",
                     "src/index.ts", false);
  // Only the `name` literal is filled in here; the ${...} parts are left for Bun to expand when
  // the script runs. Three steps with a 300 ms sleep each spread the output over about 0.9
  // seconds, so it arrives line by line.
  f["src/index.ts"] = "// Change anything here, then press Run on the card.\n"
                      "const name = " + jsString(name) + ";\n"
                      "\n"
                      "console.log(`Hello from ${name}, running on Bun ${Bun.version}`);\n"
                      "for (const step of [1, 2, 3]) {\n"
                      "  console.log(\"step\", step);\n"
                      "  await Bun.sleep(300);\n"
                      "}\n"
                      "console.log(\"done\");\n";
  return f;
}

Files webFiles(std::string_view name) {
  Files f = bunFiles(name,
                     "A small web app made on the Quorvel canvas. Press Run on its card to see it there, or run `bun "
                     "run src/server.ts` here.\n",
                     "src/server.ts", true);
  // Files are found relative to the server's own source file, not the working directory: "/"
  // becomes ../public/index.html and "/style.css" becomes ../public/style.css. The /api/visits
  // test comes before the file lookup, so that path never reaches the public folder. `visits`
  // lives in memory and starts again from 0 with each run.
  f["src/server.ts"] =
      "// The runner gives the port in PORT when it runs the app for the card; it is 3000 otherwise.\n"
      "const port = Number(process.env.PORT ?? 3000);\n"
      "let visits = 0;\n"
      "\n"
      "const server = Bun.serve({\n"
      "  port,\n"
      "  async fetch(req) {\n"
      "    const path = new URL(req.url).pathname;\n"
      "    if (path === \"/api/visits\") {\n"
      "      visits += 1;\n"
      "      return Response.json({ visits });\n"
      "    }\n"
      "    if (path.includes(\"..\")) return new Response(\"Not found\", { status: 404 });\n"
      "    try {\n"
      "      const name = path === \"/\" ? \"index.html\" : path.slice(1);\n"
      "      const file = Bun.file(new URL(\"../public/\" + name, import.meta.url));\n"
      "      if (!(await file.exists())) return new Response(\"Not found\", { status: 404 });\n"
      "      return new Response(file);\n"
      "    } catch {\n"
      "      return new Response(\"Not found\", { status: 404 });\n"
      "    }\n"
      "  },\n"
      "});\n"
      "\n"
      "console.log(`Listening on http://localhost:${server.port}`);\n";
  // The folder name holds no character that HTML would read as markup.
  const std::string title(name);
  // The ids "visits", "n" and "add" are looked up by public/app.js, so rename them in both places.
  // The script tag comes last in the body because app.js uses those elements as soon as it loads.
  f["public/index.html"] = "<!doctype html>\n"
                           "<html lang=\"en\">\n"
                           "<head>\n"
                           "  <meta charset=\"utf-8\">\n"
                           "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                           "  <title>" + title + "</title>\n"
                           "  <link rel=\"stylesheet\" href=\"/style.css\">\n"
                           "</head>\n"
                           "<body>\n"
                           "  <h1>" + title + "</h1>\n"
                           "  <p>Served by Bun. Visits so far: <span id=\"visits\">…</span></p>\n"
                           "  <p id=\"n\" class=\"number\">0</p>\n"
                           "  <button id=\"add\">Add one</button>\n"
                           "  <script src=\"/app.js\"></script>\n"
                           "</body>\n"
                           "</html>\n";
  f["public/style.css"] = "body {\n"
                          "  font-family: system-ui, -apple-system, sans-serif;\n"
                          "  margin: 0;\n"
                          "  padding: 3rem 2rem;\n"
                          "  background: #fbf7f0;\n"
                          "  color: #2b2925;\n"
                          "  line-height: 1.6;\n"
                          "}\n"
                          "\n"
                          "button {\n"
                          "  font: inherit;\n"
                          "  padding: 0.6rem 1.4rem;\n"
                          "  border: none;\n"
                          "  border-radius: 999px;\n"
                          "  background: #f5c842;\n"
                          "  cursor: pointer;\n"
                          "}\n"
                          "\n"
                          ".number {\n"
                          "  font-size: 4rem;\n"
                          "  font-weight: 700;\n"
                          "  margin: 1rem 0;\n"
                          "}\n";
  // The two numbers are independent. Asking for /api/visits is itself what raises the server's
  // count, so a page load adds one, while the button changes only the number in the page, which is
  // back at 0 after a reload.
  f["public/app.js"] = "fetch(\"/api/visits\")\n"
                       "  .then((r) => r.json())\n"
                       "  .then((d) => {\n"
                       "    document.getElementById(\"visits\").textContent = String(d.visits);\n"
                       "  });\n"
                       "\n"
                       "const n = document.getElementById(\"n\");\n"
                       "document.getElementById(\"add\").addEventListener(\"click\", () => {\n"
                       "  n.textContent = String(Number(n.textContent) + 1);\n"
                       "});\n";
  return f;
}

// Built once, on the first call, and const from then on. TemplateByID hands out pointers into this
// vector, so its elements must stay where they are for the life of the program.
const std::vector<Template>& templates() {
  static const std::vector<Template> t = {
      {.ID = "empty", .Title = "Empty repo", .Hint = "a README and git, nothing to run yet", .Entry = "",
       .Web = false, .Make = emptyFiles},
      {.ID = "ts-script", .Title = "TypeScript script", .Hint = "runs once and prints", .Entry = "src/index.ts",
       .Web = false, .Make = scriptFiles},
      {.ID = "web-app", .Title = "Small web app", .Hint = "a page served by Bun, shown on the card",
       .Entry = "src/server.ts", .Web = true, .Make = webFiles},
  };
  return t;
}

// The JSON keys of a template as the status answer sends them. Make is a function and has no key
// here.
constexpr auto kTemplateFields =
    base::JsonFields(base::Key("id", &Template::ID), base::Key("title", &Template::Title),
                     base::Key("hint", &Template::Hint), base::Key("entry", &Template::Entry),
                     base::Key("web", &Template::Web));

// Accepts 1 to 64 bytes of ASCII lower-case letters, digits, ".", "_" and "-", starting with a
// letter or digit: "my.app_2" passes, "-x" and ".env" do not. The template builders lean on this
// set when they place the name in JavaScript and HTML without further escaping.
bool folderNameShape(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto lowerDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerDigit(s[0])) return false;
  for (char c : s) {
    if (!lowerDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  // Single dots are fine, but two in a row are refused although each character passes the loop:
  // "a.b" is a name, "a..b" is not.
  return !base::Contains(s, "..");
}

// Compared with a folder's own name at any depth, so packages/a/dist is left out as well. A plain
// file with one of these names is still listed.
constexpr std::string_view kSkipped[] = {".git", "node_modules", "dist", ".turbo"};

// Ends a file walk that holds as many paths as it may.
constexpr Sentinel kFull{"full"};

}  // namespace

std::span<const Template> Templates() { return templates(); }

// A blank id means the script template. Any other id is compared exactly as given, and nullptr
// means there is no such template. The pointer leads into the static table, so the caller must not
// free it.
const Template* TemplateByID(std::string_view id) {
  if (base::TrimSpace(id).empty()) id = "ts-script";
  for (const Template& t : templates()) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

// Lower-cases the typed name and joins its words with single dashes: "  My First  App " becomes
// "my-first-app". The shape and the 64 limit are tested on the joined result, so the dashes count
// towards the length.
Result<std::string> FolderName(std::string_view typed) {
  std::string name;
  for (const std::string& piece : base::Fields(base::ToLower(base::TrimSpace(typed)))) {
    if (!name.empty()) name += '-';
    name += piece;
  }
  // The shape test would refuse an empty name too; testing it first gives blank input its own
  // message.
  if (name.empty()) return Fail(Error("give the experiment a name"));
  if (!folderNameShape(name)) return Fail(Error("use letters, digits, dashes and dots, up to 64, starting with a letter or digit"));
  return name;
}

// `entry` goes both into "module" and into the start script, so "src/index.ts" yields "bun run
// src/index.ts". The preview mark is left out altogether, not written as false, for programs
// without a page.
std::string packageJSON(std::string_view name, std::string_view entry, bool preview) {
  Json o = Json::object();
  o["module"] = std::string(entry);
  o["name"] = std::string(name);
  o["private"] = true;
  if (preview) {
    Json q = Json::object();
    q["preview"] = true;
    o["quorvel"] = std::move(q);
  }
  Json scripts = Json::object();
  scripts["start"] = "bun run " + std::string(entry);
  o["scripts"] = std::move(scripts);
  o["type"] = "module";
  return base::MarshalIndent(o) + "\n";
}

// Gives paths relative to `dir`, at most `max` of them. `more` is set only when a further file
// turns up: with a max of 300, exactly 300 files leave it false and the 301st sets it.
Result<FileList> listFiles(const std::string& dir, size_t max) {
  FileList out;
  // The cleaned path has no trailing slash, which the cut below counts on: with start "/x/demo",
  // "/x/demo/src/a.ts" loses start.size() + 1 characters and becomes "src/a.ts".
  const std::string start = base::Clean(dir);
  // The last callback answers Ok to errors met on the way, so an entry that cannot be read does
  // not by itself fail the listing.
  auto walked = base::WalkNoFollow(
      start,
      [&](const base::WalkEntry& e) -> Result<base::WalkNext> {
        // The walk also visits the start folder. It has to pass before the skip test, or an
        // experiment that is itself named "dist" would list as empty.
        if (e.path == start) return base::WalkNext::kContinue;
        if (e.info.is_dir) {
          const std::string name = base::Base(e.path);
          if (std::ranges::find(kSkipped, name) != std::end(kSkipped)) return base::WalkNext::kSkipDir;
          return base::WalkNext::kContinue;
        }
        if (out.files.size() >= max) {
          out.more = true;
          // Failing is how the callback ends the whole walk early; the kFull mark lets the code
          // after the walk tell this from a real error.
          return Fail(Error("full", kFull));
        }
        out.files.push_back(e.path.substr(start.size() + 1));
        return base::WalkNext::kContinue;
      },
      [](const std::string&, const Error&) -> Result<> { return Ok(); });
  // A walk stopped by kFull is a good, shortened result; any other error goes to the caller.
  if (!walked && !Is(walked.error(), kFull)) return Fail(walked.error());
  return out;
}

// ---- the feature's state ----

std::string Doors::Root() const {
  // A configured root wins over the home folder. Callers have to handle the empty result: create
  // answers 503 and inside refuses the workspace.
  if (!cfg.root.empty()) return cfg.root;
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return "";
  return base::Join(*home, "Quorvel", "experiments");
}

// When this returns nothing the response has been dealt with already, so a handler should just
// return.
std::optional<std::string> Doors::inside(net::ResponseWriter& w, net::Request& r) {
  auto ws = host->WorkspaceDir(w, r);
  if (!ws) return std::nullopt;
  const std::string root = Root();
  if (!root.empty()) {
    // Both sides are resolved to real paths before they are compared as text, so a link in either
    // one does not change the outcome.
    const std::string real_ws = host->RealPath(*ws);
    const std::string real_root = host->RealPath(root);
    // With root "/h/experiments", the added slash keeps "/h/experiments-old" out and the size test
    // keeps out the root itself, while "/h/experiments/a" passes. The empty test matters because
    // an empty root would leave "/" as the prefix, which matches any absolute path.
    if (!real_root.empty() && base::HasPrefix(real_ws, real_root + "/") && real_ws.size() > real_root.size() + 1) {
      return real_ws;
    }
  }
  (void)runnerkit::WriteErr(w, 403, "not_an_experiment", "only experiments run from here");
  return std::nullopt;
}

// Answers 200 even without a home folder, with "root" as an empty string. "bunInstallable" tells
// whether there is a package for this platform, regardless of whether a Bun was found.
void Doors::status(net::ResponseWriter& w, net::Request&) {
  Json ts = Json::array();
  for (const Template& t : templates()) ts.push_back(base::EncodeFields(t, kTemplateFields));
  Json o = Json::object();
  o["root"] = Root();
  o["templates"] = std::move(ts);
  o["bun"] = !bunPath().empty();
  o["bunInstallable"] = bunPkg().has_value();
  (void)runnerkit::WriteJSONValue(w, 200, o);
}

// The body, name, template and root are all checked before the disk is touched, so a request
// refused by those checks leaves no folder behind.
void Doors::create(net::ResponseWriter& w, net::Request& r) {
  Json body;
  // Valid JSON that is not an object, such as an array, gets the same 400 as a broken body.
  if (auto d = runnerkit::DecodeJSON(r, body); !d || !body.is_object()) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "send a name and a template");
    return;
  }
  runnerkit::Fields f{body};
  const std::string typed = f.str("name");
  const std::string tid = f.str("template");
  // One test after both reads covers either field.
  if (!f.ok) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "send a name and a template");
    return;
  }
  auto name = FolderName(typed);
  if (runnerkit::WriteFailed(w, name, 400, "bad_name")) return;
  const Template* t = TemplateByID(tid);
  if (t == nullptr) {
    (void)runnerkit::WriteErr(w, 400, "bad_template",
                              "pick one of the templates: empty repo, TypeScript script or small web app");
    return;
  }
  const std::string root = Root();
  if (root.empty()) {
    (void)runnerkit::WriteErr(w, 503, "no_home", "this machine has no home folder for experiments");
    return;
  }
  // The root is made on demand, so the first experiment on a machine needs no setup. The cause of
  // a failure goes to the log and the client gets a general sentence.
  if (auto made = base::MkdirAll(root, 0755); !made) {
    host->Log("experiments").Warn("experiments folder", {{"error", made.error()}});
    (void)runnerkit::WriteErr(w, 500, "no_folder", "the experiments folder could not be made");
    return;
  }
  // Pass the checked name, not `typed`: the builders put it into file texts as it is.
  const Files files = t->Make(*name);
  auto created = cfg.port->Create(r.Context(), root, *name, files);
  if (!created) {
    // The port chooses the status and wording for its own errors.
    cfg.port->WriteErr(w, created.error());
    return;
  }
  Json paths = Json::array();
  for (const auto& [path, _] : files) paths.push_back(path);  // a std::map is in byte order
  Json o = Json::object();
  o["id"] = created->ID;
  o["name"] = *name;
  o["path"] = created->Path;
  o["template"] = t->ID;
  o["branch"] = created->Branch;
  o["commit"] = created->Commit;
  o["files"] = std::move(paths);
  o["entry"] = t->Entry;
  (void)runnerkit::WriteJSONValue(w, 201, o);
}

void Doors::files(net::ResponseWriter& w, net::Request& r) {
  auto dir = inside(w, r);
  if (!dir) return;
  auto listed = listFiles(*dir, 300);
  if (!listed) {
    (void)runnerkit::WriteErr(w, 500, "read_failed", "the files of this experiment could not be read");
    return;
  }
  Json paths = Json::array();
  for (const std::string& p : listed->files) paths.push_back(p);
  Json o = Json::object();
  o["files"] = std::move(paths);
  o["more"] = listed->more;
  (void)runnerkit::WriteJSONValue(w, 200, o);
}

// Clears `session` first, so an old value never survives. Only a body that fails to decode gives
// false; `[]` or {"session": 5} gives true with an empty session, the same as no body.
bool optionalSession(net::Request& r, std::string& session) {
  session.clear();
  if (r.ContentLength() == 0) return true;
  Json body;
  if (auto d = runnerkit::DecodeJSON(r, body); !d) return false;
  if (body.is_object()) {
    if (const Json* s = body.find("session"); s != nullptr && s->is_string()) session = base::TrimSpace(s->as_string());
  }
  return true;
}

// ---- routes ----

namespace {

// The routes in registration order.
const std::vector<runnerkit::MemberRoute<Doors>>& table() {
  // Used for both the live routes and the off answers, so a row added here appears in both.
  // Preview takes six methods with one handler, which has to look at the method itself if it
  // matters.
  static const std::vector<runnerkit::MemberRoute<Doors>> rows = {
      {"/experiments", {{"GET", &Doors::status}, {"POST", &Doors::create}}},
      {"/experiments/bun", {{"GET", &Doors::bunProgress}, {"POST", &Doors::installBun}}},
      {"/experiments/{id}/files", {{"GET", &Doors::files}}},
      {"/experiments/{id}/run", {{"POST", &Doors::run}}},
      {"/experiments/{id}/keep", {{"POST", &Doors::keep}}},
      {"/experiments/{id}/output", {{"GET", &Doors::output}}},
      {"/experiments/{id}/preview",
       {{"GET", &Doors::preview},
        {"HEAD", &Doors::preview},
        {"POST", &Doors::preview},
        {"PUT", &Doors::preview},
        {"PATCH", &Doors::preview},
        {"DELETE", &Doors::preview}}},
  };
  return rows;
}

Result<> registerDoors(const std::shared_ptr<Doors>& d, net::Mux& mux, runnerkit::Host& host) {
  // Set before the routes are registered, because handlers use `host` without a null test. It is a
  // plain pointer, so the host must outlive the requests served through this object.
  d->host = &host;
  return runnerkit::Members<Doors>(mux, host, kName, d, table());
}

}  // namespace

// Built from the same rows as the live feature, so both cover the same paths.
std::span<const Route> RouteTable() {
  static const runnerkit::OffTable off(table(), kOffCode, kOffMessage);
  return off.Routes();
}

// Tests the port before `cfg` is moved into Doors. The Routes lambda keeps its own shared pointer,
// so the state lives as long as the returned feature does, and registering twice would share one
// state.
runnerkit::Feature New(Config cfg) {
  if (!cfg.port) {
    return runnerkit::Feature{.Name = std::string(kName),
                              .Routes = [](net::Mux& mux, runnerkit::Host& host) {
                                return runnerkit::RegisterOff(mux, host, kName, RouteTable());
                              },
                              .Answers = {}};
  }
  auto d = std::make_shared<Doors>(std::move(cfg));
  return runnerkit::Feature{
      .Name = std::string(kName),
      .Routes = [d](net::Mux& mux, runnerkit::Host& host) { return registerDoors(d, mux, host); },
      .Answers = {}};
}

// Sets only the port and leaves the rest of Config at its defaults; the registrar below uses this
// form.
runnerkit::Feature Feature(std::shared_ptr<Port> port) { return New(Config{.port = std::move(port)}); }

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::OnPort(kName, 200, kExperimentsPort, Feature));

}  // namespace

}  // namespace qvl::features::experiments
