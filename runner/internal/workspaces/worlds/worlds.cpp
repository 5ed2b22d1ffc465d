/*
 * Makes, records, runs and removes task worlds: each is a git worktree with its own ports, a
 * compose project if the branch has a compose file, and an install that runs in the background.
 * Manager does the work and keeps the outcome through Store, which rereads and rewrites one JSON
 * file under its lock for each change. Git and stack commands run outside that lock, so later
 * results go back through Store::Update, which alters the current record rather than an old copy.
 * Running installs are tracked under the manager's own lock by sequence number.
 */
#include "runner/internal/workspaces/worlds/worlds.hpp"

#include <set>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::worlds {

namespace {

using namespace std::chrono_literals;
using base::Json;

// The largest list file read.
constexpr size_t kMaxListBytes = size_t{64} << 20;
// Local files carried into a new worktree are small by nature.
constexpr int64_t kMaxCarry = 65536;

// The ErrBadInput cause is what makes writeWorldFail answer 400 with this text instead of 500.
Error badInput(std::string msg) { return Error(std::move(msg), ErrBadInput); }

// The worlds of a product home live here.
std::string worldsDir(const std::string& root) { return base::Join(root, "worlds"); }

// The text of a failed git run as the worlds' messages give it: git's own
// failure ("exit status 128") and its trimmed output.
std::string gitFailure(const gitrun::Exec& e) {
  // Call this only for a failed run: e.error is read without a test.
  const Error* cause = e.error->Cause();
  return fmt::format("{}: {}", cause != nullptr ? cause->Message() : e.error->Message(),
                     base::TrimSpace(e.out + e.err));
}

// Copies the repository's small local files (.env, .env.*, *.local) from
// its top folder into the worktree.
Result<> carry(const std::string& repo, const std::string& worktree) {
  // Only the top folder is read; local files deeper in the repository are not carried.
  auto entries = base::ReadDir(repo);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    bool wanted = false;
    for (std::string_view pattern : {".env", ".env.*", "*.local"}) {
      auto m = base::Match(pattern, e.name);
      // A name may match twice, as .env.local does, and is still copied once; .envrc matches none
      // of the patterns.
      if (m && *m) wanted = true;
    }
    if (!wanted) continue;
    const std::string from = base::Join(repo, e.name);
    auto info = base::Stat(from);
    // A file of exactly 65536 bytes is still carried. A larger one, or one that vanished since the
    // listing, is skipped without an error, so it does not stop the world from being made.
    if (!info || info->is_dir || info->size > kMaxCarry) continue;
    // The limit is given again because the file can grow between the Stat and this read.
    auto data = base::ReadFileLimit(from, static_cast<size_t>(kMaxCarry));
    if (!data) return Fail(data.error());
    // Written by rename: a link the branch checked out under this name is
    // replaced, never followed out of the worktree.
    if (auto r = base::WriteFileAtomic(base::Join(worktree, e.name), *data, 0600); !r) return r;
  }
  return Ok();
}

// The folder as EnvFor compares it: links resolved, else absolute, else as
// given; cleaned. "" for a blank folder.
std::string resolve(std::string_view dir) {
  const std::string d = base::TrimSpace(dir);
  if (d.empty()) return "";
  // Resolving fails for a path that does not exist; the absolute form then still allows a
  // comparison.
  if (auto real = base::EvalSymlinks(d)) return base::Clean(*real);
  if (auto abs = base::Abs(d)) return base::Clean(*abs);
  return base::Clean(d);
}

// Both paths must come from resolve, or a link would hide a match. For world /w/a, the folder
// /w/a/src gives "src" and is inside, while /w/ab gives "../ab" and is not. A plain prefix test
// would accept /w/ab. A child folder named "..x" still counts as inside.
bool inside(const std::string& world, const std::string& dir) {
  if (dir == world) return true;
  auto rel = base::Rel(world, dir);
  return rel && *rel != ".." && !rel->starts_with("../");
}

// Takes back the worktree of a world that was never recorded (and the branch
// when it was made for it): nothing lists that world, so nothing else would.
void undoWorktree(const World& w, bool made_branch) {
  // A background context, so the clean-up runs even when the request that led here has been
  // cancelled.
  const Context bg = Context::Background();
  gitrun::Exec removed =
      gitrun::gitExecEnv(bg, w.Repo, gitrun::kDefaultTimeout, {}, {"worktree", "remove", "--force", w.Path});
  // When git will not remove the worktree, the folder is deleted directly and prune makes git
  // forget it. Otherwise git would still hold the branch as checked out and refuse to delete it
  // below.
  if (!removed) {
    (void)base::RemoveAll(w.Path);
    (void)gitrun::gitExecEnv(bg, w.Repo, gitrun::kDefaultTimeout, {}, {"worktree", "prune"});
  }
  // Only after the worktree is gone, for the same reason. A branch that existed before the world
  // is left alone.
  if (made_branch) {
    (void)gitrun::gitExecEnv(bg, w.Repo, gitrun::kDefaultTimeout, {}, {"branch", "-D", w.Branch});
  }
}

}  // namespace

// ---- the record ----

// All but the time of its making, which is written in UTC.
constexpr auto kWorldFields = base::JsonFields(
    base::Key("id", &World::ID), base::Key("repo", &World::Repo), base::Key("branch", &World::Branch),
    base::Key("path", &World::Path), base::Key("project", &World::Project), base::Key("ports", &World::Ports),
    base::Key("state", &World::State), base::OmitEmpty("reason", &World::Reason),
    base::OmitEmpty("compose", &World::Compose), base::OmitEmpty("install", &World::Install),
    base::OmitEmpty("installTool", &World::InstallTool), base::OmitEmpty("installReason", &World::InstallReason));

// Used for the list file as well as the HTTP replies, so a field added to kWorldFields appears in
// both.
Json ToJSON(const World& w) {
  Json o = base::EncodeFields(w, kWorldFields);
  o["createdAt"] = base::FormatRFC3339Nano(w.Created.UTC());
  return o;
}

Result<> FromJSON(const Json& v, World& w) {
  base::ObjectMapper m(v, "World");
  return base::MapFields(m, w, kWorldFields).Map("createdAt", w.Created).Done();
}

Result<std::vector<World>> ParseWorldList(std::string_view text) {
  return base::UnmarshalAs<std::vector<World>>(text);
}

// Each run of other characters becomes one "-", and none is kept at either end: "/Task/One--x!"
// gives "task-one-x". Bytes outside ASCII count as separators, so a name written wholly in them
// can give "".
std::string slug(std::string_view s) {
  const std::string lower = base::ToLower(s);
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

World New(std::string_view repo, std::string_view branch) {
  // Repository /src/shop with branch task/one gives "shop-task-one". The id also names the
  // worktree folder and, behind "qvl-", the compose project.
  std::string id = slug(base::Base(repo)) + "-" + slug(branch);
  // When both slugs are empty the id is just "-", so a hash of the two names stands in for it. The
  // same pair gives the same id each time.
  if (id.find_first_not_of('-') == std::string::npos) {
    std::string key(repo);
    // The zero byte keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would
    // hash alike.
    key += '\0';
    key += branch;
    id = "world-" + base::Sha1Hex(key).substr(0, 8);
  }
  // Drops the dash left when only one slug is empty: "-main" has a = 1 and b = 4, which gives
  // "main".
  const size_t a = id.find_first_not_of('-');
  const size_t b = id.find_last_not_of('-');
  id = a == std::string::npos ? "" : id.substr(a, b - a + 1);
  World w;
  w.ID = id;
  w.Repo = std::string(repo);
  w.Branch = std::string(branch);
  w.Project = "qvl-" + id;
  return w;
}

Result<> CheckRequest(const std::string& repo, const std::string& branch) {
  if (!base::IsAbs(repo)) return Fail(badInput("repo must be the absolute path of a repository folder"));
  auto info = base::Stat(repo);
  if (!info || !info->is_dir) return Fail(badInput("repo " + base::Quote(repo) + " is not a folder on this machine"));
  const std::string bad = "branch " + base::Quote(branch) + " is not a valid branch name";
  // HEAD is refused by name because git's format check accepts refs/heads/HEAD.
  if (!workspace::validRef(branch) || branch == "HEAD") return Fail(badInput(bad));
  // Git's own rules for a branch name, with the name behind "refs/heads/"
  // so that it can never read as an option.
  gitrun::Text t = gitrun::gitOut(Context::Background(), "", gitrun::kDefaultTimeout,
                                  {"check-ref-format", "refs/heads/" + branch});
  if (!t) {
    // A positive exit code is git's verdict on the name, so the request is at fault. Any other
    // failure is passed on as it is, without blaming the branch.
    if (t.exit_code > 0) return Fail(badInput(bad));
    return Fail(*t.error);
  }
  return Ok();
}

namespace {

// The worktree step, saying whether it made the branch too: a world that
// fails after it undoes both, so that trying again starts from where the
// person was and not from "already exists".
Result<World> createWorktree(std::string_view repo_in, std::string_view branch_in, const std::string& root,
                             bool& made_branch) {
  // Set at once so that the caller reads a defined value after any early return; it turns true
  // only when the add has succeeded.
  made_branch = false;
  World w = New(repo_in, branch_in);
  const std::string repo(repo_in);
  const std::string branch(branch_in);
  w.Path = base::Join(worldsDir(root), w.ID);
  w.State = "creating";
  if (auto r = base::MkdirAll(worldsDir(root), 0700); !r) return Fail(r.error());
  // The worktree's git commands belong to the world, not to the request
  // that asked for it: a client that goes away leaves no half-made worktree.
  const Context bg = Context::Background();
  // Has to be asked before the add: afterwards the branch exists either way, and undoWorktree
  // could delete one that was there before.
  const bool exists =
      gitrun::gitOut(bg, repo, gitrun::kDefaultTimeout, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch})
          .ok();
  // An existing branch is checked out as it is; otherwise -b creates it from the repository's
  // current HEAD.
  std::vector<std::string> args = exists ? std::vector<std::string>{"worktree", "add", w.Path, branch}
                                         : std::vector<std::string>{"worktree", "add", "-b", branch, w.Path};
  gitrun::Exec added = gitrun::gitExecEnv(bg, repo, gitrun::kCloneTimeout, {}, args);
  if (!added) return Fail(Errorf("git worktree add: {}", gitFailure(added)));
  made_branch = !exists;
  // Undone here because the caller gets only an error and has no World to undo with.
  if (auto r = carry(repo, w.Path); !r) {
    undoWorktree(w, made_branch);
    return Fail(r.error());
  }
  return w;
}

}  // namespace

// Makes the worktree and nothing more: the world comes back in state "creating", without ports,
// install or record.
Result<World> Create(std::string_view repo_in, std::string_view branch_in, const std::string& root) {
  bool made_branch = false;
  return createWorktree(repo_in, branch_in, root, made_branch);
}

Result<> Remove(const World& w) {
  // A world without a path has no worktree, so there is nothing to do and that counts as success.
  if (w.Path.empty()) return Ok();
  gitrun::Exec removed =
      gitrun::gitExecEnv(Context::Background(), w.Repo, gitrun::kDefaultTimeout, {}, {"worktree", "remove", "--force", w.Path});
  if (removed) return Ok();
  // A folder that can be deleted directly is good enough; git's message is reported only when this
  // fails too.
  if (base::RemoveAll(w.Path)) return Ok();
  return Failf("git worktree remove: {}", gitFailure(removed));
}

// ---- the store ----

Result<std::vector<World>> Store::read() const {
  // Neither read nor write takes the lock. The public methods hold mu_ across both, so that two
  // changes cannot each start from the same list and lose one of them.
  auto data = base::ReadFileLimit(path_, kMaxListBytes);
  if (!data) {
    // No file yet means no worlds. Any other failure must stay an error: taken as an empty list,
    // the next Put would write over the records.
    if (Is(data.error(), ErrNotExist)) return std::vector<World>{};
    return Fail(data.error());
  }
  auto list = ParseWorldList(*data);
  if (!list) return Fail(Wrapf(list.error(), "read {}", path_));
  return list;
}

Result<> Store::write(const std::vector<World>& list) const {
  if (auto r = base::MkdirAll(base::Dir(path_), 0700); !r) return r;
  Json arr = Json::array();
  for (const auto& w : list) arr.push_back(ToJSON(w));
  // The list is replaced as a whole, so a write that breaks off does not leave half a list behind.
  return base::WriteFileAtomic(path_, base::MarshalIndent(arr), 0600);
}

Result<std::vector<World>> Store::List() const {
  std::lock_guard lock(mu_);
  return read();
}

Result<World> Store::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto list = read();
  if (!list) return Fail(list.error());
  for (auto& w : *list) {
    if (w.ID == id) return std::move(w);
  }
  return Fail(Error(fmt::format("{}: {}", ErrNoSuchWorld.message, id), ErrNoSuchWorld));
}

Result<> Store::Put(World w) {
  std::lock_guard lock(mu_);
  auto list = read();
  if (!list) return Fail(list.error());
  // Filled in only when unset, so replacing a record keeps the time it brings with it.
  if (w.Created.IsZero()) w.Created = base::Time::Now().UTC();
  for (auto& have : *list) {
    if (have.ID == w.ID) {
      // A record with the same id is replaced in its place; a new one goes to the end of the list.
      have = std::move(w);
      return write(*list);
    }
  }
  list->push_back(std::move(w));
  return write(*list);
}

Result<World> Store::Update(std::string_view id, const std::function<void(World&)>& change) {
  std::lock_guard lock(mu_);
  auto list = read();
  if (!list) return Fail(list.error());
  for (auto& have : *list) {
    if (have.ID != id) continue;
    // Runs with mu_ held on the record as just read, so fields it does not touch keep what others
    // stored. The callback must not call the store, which would lock mu_ again.
    change(have);
    World changed = have;
    if (auto r = write(*list); !r) return Fail(r.error());
    return changed;
  }
  return Fail(Error(fmt::format("{}: {}", ErrNoSuchWorld.message, id), ErrNoSuchWorld));
}

Result<> Store::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  auto list = read();
  if (!list) return Fail(list.error());
  // An unknown id is no error here: nothing is erased and the list is written back unchanged.
  std::erase_if(*list, [&](const World& w) { return w.ID == id; });
  return write(*list);
}

// ---- the manager ----

Manager::Manager(std::string root) : Root(std::move(root)), store(base::Join(Root, "worlds.json")) {}

Manager::~Manager() {
  // The cancel functions are copied under the lock but called after it is released. Ending tasks
  // take mu_ to remove their entries, so waiting with it held would never finish. The wait itself
  // is needed because the tasks use this manager.
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, run] : installs_) cancels.push_back(run.cancel);
  }
  for (auto& c : cancels) c();
  (void)tasks_.Wait();
}

std::shared_ptr<Manager> NewManager(std::string root) { return std::make_shared<Manager>(std::move(root)); }

Result<std::vector<World>> Manager::List() { return store.List(); }

Result<World> Manager::Get(std::string_view id) { return store.Get(id); }

Result<std::map<std::string, int64_t>> Manager::allocate(const Recipe& recipe) {
  auto list = store.List();
  if (!list) return Fail(list.error());
  std::set<int64_t> held;
  for (const auto& w : *list) {
    // Ports of sleeping worlds count as held too: nothing may be listening on them now, but the
    // world will want them when it comes up again.
    for (const auto& [_, p] : w.Ports) held.insert(p);
  }
  std::map<std::string, int64_t> ports;
  int64_t next = kFirstPort;
  for (const auto& svc : recipe.Services()) {
    while (true) {
      auto found = FreePorts(1, next);
      if (!found) return Fail(found.error());
      const int64_t p = found->front();
      // The next search starts one past the port just found, whether or not it was taken. If 5001
      // is free but held by another world, the search goes on from 5002, and two services do not
      // get the same port.
      next = p + 1;
      if (held.contains(p)) continue;
      ports[svc] = p;
      break;
    }
  }
  return ports;
}

Result<World> Manager::Create(const Context& ctx, std::string_view repo_in, std::string_view branch_in) {
  const std::string repo(repo_in);
  const std::string branch(branch_in);
  // Comes before anything is created, so a refused request leaves nothing to undo.
  if (auto ok = CheckRequest(repo, branch); !ok) return Fail(ok.error());
  bool made_branch = false;
  auto made = createWorktree(repo, branch, Root, made_branch);
  if (!made) return Fail(made.error());
  World w = std::move(*made);
  w.Created = base::Time::Now().UTC();
  // Looked for in the worktree, not the repository folder: the branch's own files decide whether
  // there is a stack.
  w.Compose = FindCompose(w.Path);
  // A world whose record cannot be written is listed nowhere: what was made
  // for it goes again.
  const auto unsaved = [&](const Error& err, bool stack_up) -> Result<World> {
    // The stack goes first because its command runs in the worktree folder, which undoWorktree
    // removes.
    if (stack_up) (void)stack.Run(Context::Background(), w.Path, {"-p", w.Project, "down", "-v"});
    undoWorktree(w, made_branch);
    return Fail(err);
  };
  // Once the worktree exists, a later failure is recorded and returned as a world in state
  // "failed" with its reason, not as an error. The world is then listed and can be deleted; only a
  // record that cannot be written ends in an error.
  const auto failed = [&](const Error& err) -> Result<World> {
    w.State = "failed";
    w.Reason = err.Message();
    if (auto r = store.Put(w); !r) return unsaved(r.error(), false);
    return w;
  };
  auto recipe = ReadRecipe(w.Path);
  if (!recipe) return failed(recipe.error());
  auto ports = allocate(*recipe);
  if (!ports) return failed(ports.error());
  w.Ports = std::move(*ports);
  if (auto r = WriteOverride(w.Path, w.Ports, recipe->Expose); !r) return failed(r.error());
  InstallPlan plan = PlanInstall(w.Path, *recipe);
  w.InstallTool = plan.Tool;
  // The install fields are settled before the record is written, so the first stored version
  // already says "running" or "skipped".
  if (!plan.Steps.empty()) {
    w.Install = "running";
    w.InstallReason.clear();
  } else {
    w.Install = "skipped";
    w.InstallReason = plan.Reason;
  }
  if (!w.Compose.empty()) {
    // A stack that does not start fails the world's state but not the call, and the install still
    // runs.
    if (auto up = stack.Up(ctx, w); !up) {
      w.State = "failed";
      w.Reason = up.error().Message();
    } else {
      w.State = "up";
    }
  } else {
    w.State = "down";
  }
  // The stack is taken down even if Up failed, because a failed start can leave containers behind.
  if (auto r = store.Put(w); !r) return unsaved(r.error(), !w.Compose.empty());
  // Only after the Put: the install reports its end through Store::Update, which finds nothing for
  // an id not yet recorded.
  if (w.Install == "running") startInstall(plan, w, *recipe);
  return w;
}

// Copies just State and Reason. The caller's w was read before a slow stack command, and storing
// it whole could overwrite an install result that arrived in the meantime.
Result<World> Manager::saveState(const World& w) {
  return store.Update(w.ID, [&](World& stored) {
    stored.State = w.State;
    stored.Reason = w.Reason;
  });
}

// Hands the error back for the caller to return. A failure to record it is dropped, so the first
// cause is what gets reported.
Error Manager::saveFailed(World& w, Error err) {
  w.State = "failed";
  w.Reason = err.Message();
  (void)saveState(w);
  return err;
}

Result<World> Manager::saveSettled(World& w, std::string state) {
  w.State = std::move(state);
  // Cleared so that the text of an earlier failure does not stay beside a good state.
  w.Reason.clear();
  return saveState(w);
}

Result<World> Manager::Up(const Context& ctx, std::string_view id) {
  auto w = store.Get(id);
  if (!w) return Fail(w.error());
  auto up = stack.Up(ctx, *w);
  // A world without a stack has nothing to start, so this settles as "down" instead of failing.
  if (!up && Is(up.error(), ErrNoStack)) {
    w->State = "down";
    return saveState(*w);
  }
  if (!up) return Fail(saveFailed(*w, up.error()));
  return saveSettled(*w, "up");
}

Result<World> Manager::Sleep(const Context& ctx, std::string_view id) {
  auto w = store.Get(id);
  if (!w) return Fail(w.error());
  if (!w->Compose.empty()) {
    // The stop command keeps the containers and their volumes, so a later Up finds the data again.
    if (auto [_, err] = stack.Run(ctx, w->Path, {"-p", w->Project, "stop"}); err) {
      return Fail(saveFailed(*w, std::move(*err)));
    }
  }
  return saveSettled(*w, "asleep");
}

Result<World> Manager::Reset(const Context& ctx, std::string_view id) {
  auto w = store.Get(id);
  if (!w) return Fail(w.error());
  if (w->Compose.empty()) return Fail(Error(ErrNoStack));
  auto recipe = ReadRecipe(w->Path);
  // Nothing has been done to the stack yet, so the recorded state is left as it is.
  if (!recipe) return Fail(recipe.error());
  if (auto r = stack.Reset(ctx, *recipe, *w); !r) return Fail(saveFailed(*w, r.error()));
  return saveSettled(*w, "up");
}

// Returns as soon as the install is started; its end shows only in the stored record. The
// request's context is not used, since the run outlives the request.
Result<World> Manager::Reinstall(const Context&, std::string_view id) {
  auto w = store.Get(id);
  if (!w) return Fail(w.error());
  auto recipe = ReadRecipe(w->Path);
  if (!recipe) return Fail(recipe.error());
  InstallPlan plan = PlanInstall(w->Path, *recipe);
  if (plan.Steps.empty()) {
    return store.Update(w->ID, [&](World& s) {
      s.Install = "skipped";
      s.InstallTool = plan.Tool;
      s.InstallReason = plan.Reason;
    });
  }
  // "running" is stored before the start. The other way round, a quick install could record "done"
  // and then be overwritten.
  auto changed = store.Update(w->ID, [&](World& s) {
    s.Install = "running";
    s.InstallTool = plan.Tool;
    s.InstallReason.clear();
  });
  if (!changed) return Fail(changed.error());
  startInstall(plan, *changed, *recipe);
  return changed;
}

Result<std::string> Manager::Delete(const Context& ctx, std::string_view id) {
  auto w = store.Get(id);
  if (!w) return Fail(w.error());
  // Only a folder where this runner keeps worlds is ever removed whole.
  if (!w->Path.empty() && base::Clean(w->Path) != base::Join(worldsDir(Root), w->ID)) {
    return Failf("the world's folder {} is not where this runner keeps its worlds", base::Quote(w->Path));
  }
  stopInstall(w->ID);
  std::string warning;
  if (!w->Compose.empty()) {
    if (auto [_, err] = stack.Run(ctx, w->Path, {"-p", w->Project, "down", "-v"}); err) {
      // A failed teardown becomes a warning, so a world can be deleted while docker is not
      // running; the text gives the command to finish the job. It has to be tried before Remove,
      // since it runs in the world's folder.
      warning = fmt::format(
          "the world is gone, but its containers and volumes could not be removed ({}). When docker is back: docker "
          "compose -p {} down -v",
          err->Message(), w->Project);
    }
  }
  if (auto r = Remove(*w); !r) return Fail(r.error());
  // The record goes last: if removing the folder fails, the world is still listed and the delete
  // can be repeated.
  if (auto r = store.Delete(w->ID); !r) return Fail(r.error());
  return warning;
}

std::optional<std::map<std::string, std::string>> Manager::EnvFor(std::string_view folder) {
  const std::string dir = resolve(folder);
  if (dir.empty()) return std::nullopt;
  auto list = store.List();
  if (!list) return std::nullopt;
  for (const auto& w : *list) {
    // Both sides are resolved, so a child started through a link into the world still gets its
    // variables.
    const std::string path = resolve(w.Path);
    if (path.empty() || !inside(path, dir)) continue;
    std::map<std::string, std::string> vars;
    // An unreadable recipe costs only the recipe's own variables; the two below are still set.
    if (auto recipe = ReadRecipe(w.Path)) vars = recipe->Env(w.Ports);
    // Set after the recipe's variables, so a recipe that uses these names cannot change them.
    vars[std::string(kWorldVar)] = w.ID;
    vars[std::string(kWorldBranchVar)] = w.Branch;
    return vars;
  }
  return std::nullopt;
}

void Manager::startInstall(const InstallPlan& plan, const World& w, const Recipe& recipe) {
  // Bounded by its own time limit and not tied to a request, whose end would otherwise stop the
  // install.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kInstallLimit);
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    // One install per world: the older run is cancelled, and its entry is replaced under the same
    // lock, so no other start can slip in between.
    if (auto it = installs_.find(w.ID); it != installs_.end()) it->second.cancel();
    seq = ++installSeq_;
    installs_[w.ID] = Running{.seq = seq, .cancel = cancel};
  }
  // The plan, world and variables are copied into the task because the caller's references may be
  // gone while it still runs.
  tasks_.Go(Context::Background(), "worlds/install",
            [this, ctx = ctx, cancel = cancel, seq, plan, w, vars = recipe.Env(w.Ports)](const Context&) mutable -> Result<> {
              // Cleans up on every way out of the task. It refers to the task's own captures,
              // which outlive it.
              struct Untrack {
                Manager* m;
                const std::string& id;
                uint64_t seq;
                std::function<void()>& cancel;
                ~Untrack() {
                  cancel();
                  std::lock_guard lock(m->mu_);
                  // Erases only its own entry. If run 1 was replaced by run 2, it finds seq 2 here
                  // and leaves it, so run 2 can still be cancelled.
                  if (auto it = m->installs_.find(id); it != m->installs_.end() && it->second.seq == seq) {
                    m->installs_.erase(it);
                  }
                }
              } untrack{this, w.ID, seq, cancel};
              auto r = install(ctx, w.Path, plan, vars);
              if (ctx.Done()) return Ok();  // cancelled by a newer install or a delete, or out of time
              (void)store.Update(w.ID, [&](World& s) {
                if (r) {
                  s.Install = "done";
                  s.InstallReason.clear();
                } else {
                  s.Install = "failed";
                  s.InstallReason = r.error().Message();
                }
              });
              return Ok();
            });
}

// Asks the install to stop and does not wait for it. The entry stays until the task ends and
// removes it, and a cancelled run stores no result. The function is copied out so that it is
// called without the lock.
void Manager::stopInstall(std::string_view id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = installs_.find(id); it != installs_.end()) cancel = it->second.cancel;
  }
  if (cancel) cancel();
}

}  // namespace qvl::worlds
