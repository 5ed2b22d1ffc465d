/*
 * Decides whether a phone may run code here and takes its job from decoded JSON to a result.
 * Service::Run first gets consent through Devices, then finds the working copy by its normalised
 * repository address, and only then patches and runs under the one-job lock. Expected failures
 * travel as errors whose kind is one of the refusal codes, which RefusalOf turns back into a code
 * and a reason; other errors stay plain. The devices file is the shared state behind consent: it
 * is read and written under mu_, and where both locks are needed, asking_ is taken before mu_.
 */
#include "runner/internal/workspaces/pocketrun/pocketrun.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/on_exit.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/runs/screenask/screenask.hpp"

namespace qvl::pocketrun {

using base::Json;

namespace {

constexpr base::MapRules kRules{};

// The devices file is small; anything larger is not one of ours.
constexpr size_t kMaxDevicesFile = size_t{4} << 20;
// Counted in bytes. A shorter id is turned away before the file is read or a question is shown.
constexpr size_t kMinDeviceID = 16;
// The point at which copying stops, not a hard limit: with 39 bytes kept, a four-byte letter still
// goes in whole and makes 43.
constexpr size_t kNameBytes = 40;

// The kinds RefusalOf knows. A new code has to be added here too, or its errors reach the caller
// as plain ones.
const Sentinel* const kCodes[] = {&kDenied, &kNotConfirmed, &kNoRepo, &kNoCopy, &kPatch};

// Appends without looking for an existing key, so a caller must put each key once; members come
// out in the order they were put.
void put(Json& obj, std::string_view key, Json v) { obj.items().emplace_back(std::string(key), std::move(v)); }

Json stringMap(const std::map<std::string, std::string>& m) {
  Json obj = Json::object();
  for (const auto& [k, v] : m) put(obj, k, Json(v));
  return obj;
}

}  // namespace

// The keys must stay the ones Devices::store writes, or a saved list no longer reads and every
// phone in it has to be asked about again.
Result<> FromJSON(const Json& v, Device& d) {
  base::ObjectMapper m(v, "Device", kRules);
  m.Map("id", d.ID).Map("name", d.Name).Map("allowedAt", d.AllowedAt);
  return m.Done();
}

Result<> FromJSON(const Json& v, WireRequest& r) {
  base::ObjectMapper m(v, "WireRequest", kRules);
  m.Map("method", r.Method).Map("url", r.URL).Map("headers", r.Headers).Map("body", r.Body);
  return m.Done();
}

constexpr auto kJobFields = base::JsonFields(
    base::Key("baseSha", &Job::BaseSHA), base::Key("patch", &Job::Patch), base::Key("entry", &Job::Entry),
    base::Key("request", &Job::Request), base::Key("vars", &Job::Vars), base::Key("secrets", &Job::Secrets),
    base::Key("timeoutMs", &Job::TimeoutMs), base::Key("repo", &Job::Repo));
Result<> FromJSON(const Json& v, Job& j) { return base::DecodeFields(v, j, "Job", kJobFields, kRules); }

Result<Job> JobFromJSON(const Json& v) {
  Job job;
  if (auto r = FromJSON(v, job); !r) return Fail(r.error());
  return job;
}

// The sentinel's own text is the code: an error made by Refuse(kDenied, "no") gives Code
// "pocket_denied" and Reason "no". ErrPatch is not in the list, so a patch error is no refusal
// until Run has rewrapped it.
std::optional<Refusal> RefusalOf(const Error& err) {
  for (const Sentinel* code : kCodes) {
    if (Is(err, *code)) return Refusal{.Code = std::string(code->message), .Reason = err.Message()};
  }
  return std::nullopt;
}

Error Refuse(const Sentinel& code, std::string reason) { return Error(std::move(reason), code); }

std::string Question(std::string_view name) {
  return fmt::format(
      "{} wants to run code on this computer with Quorvel Pocket. It runs only the project and request you send "
      "from that phone.",
      name);
}

// A "no" is a successful answer of false here; Ensure is what turns it into ErrDenied. An
// unanswered dialog is changed to this namespace's ErrNobody, and other failures keep their cause
// under the added text.
Result<bool> ScreenAsker(const Context& ctx, std::string_view name) {
  auto said = screenask::Confirm(ctx, "Quorvel Pocket", Question(name));
  if (said) return *said;
  if (Is(said.error(), screenask::ErrNobody)) return Fail(Error(ErrNobody));
  return Fail(Wrap(said.error(), "the computer could not show the question"));
}

// Characters that are not allowed are dropped, not replaced: "my/phone 2" becomes "myphone 2".
// Whole runes are copied, so the cut never splits a letter.
std::string PhoneName(std::string_view text) {
  std::string kept;
  size_t i = 0;
  while (i < text.size() && kept.size() < kNameBytes) {
    auto [r, size] = base::DecodeRune(text.substr(i));
    const std::string_view bytes = text.substr(i, size);
    i += size;
    const bool valid = r != 0xFFFD || bytes == "\uFFFD";
    if (valid && (base::IsLetter(r) || base::IsDigit(r) || r == ' ' || r == '-' || r == '.' || r == '_')) {
      kept.append(bytes);
    }
  }
  // Trimming comes after the cut, so 40 spaces followed by letters leave nothing and give "a
  // phone".
  std::string name = base::TrimSpace(kept);
  return name.empty() ? "a phone" : name;
}

// All or nothing: one entry that does not decode empties the whole list. store then sees a broken
// file and sets it aside, where skipping the entry would silently lose it at the next write.
std::vector<Device> ParseDevices(std::string_view text) {
  auto v = base::Unmarshal(text);
  if (!v || !v->is_array()) return {};
  std::vector<Device> out;
  for (const Json& item : v->as_array()) {
    Device d;
    if (!FromJSON(item, d)) return {};
    out.push_back(std::move(d));
  }
  return out;
}

// Takes no lock: the caller must hold mu_, which is not recursive.
std::vector<Device> Devices::read(bool* broken) const {
  auto text = base::ReadFileLimit(path_, kMaxDevicesFile);
  if (!text) {
    // A missing file is the normal state before the first phone is allowed; any other read error
    // counts as broken.
    if (broken != nullptr) *broken = !Is(text.error(), ErrNotExist);
    return {};
  }
  std::vector<Device> list = ParseDevices(*text);
  // An empty list is written as "[]": anything else that gives none did not read.
  if (broken != nullptr) *broken = list.empty() && base::TrimSpace(*text) != "[]";
  return list;
}

std::vector<Device> Devices::List() const {
  std::lock_guard lock(mu_);
  return read();
}

bool Devices::Allowed(std::string_view id) const {
  // Without this, a stored entry with an empty id would let in a phone that sends none.
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  // In the loop below the compare stands left of `|| found`, so it also runs after a match; with
  // the operands swapped, || would skip it.
  bool found = false;
  // Every stored id is compared, so the time taken does not tell how far
  // down the list a match was.
  for (const Device& d : read()) found = base::ConstantTimeEqual(id, d.ID) || found;
  return found;
}

Result<> Devices::store(const Device& d) {
  // Held from the read to the write, so two phones stored at once can not overwrite each other's
  // entry.
  std::lock_guard lock(mu_);
  bool broken = false;
  std::vector<Device> list = read(&broken);
  // A file that is there and does not read is kept aside, not written
  // over: it may be the only copy of the phones the person allowed.
  if (broken) {
    // read gave an empty list for the broken file, so after this the new file starts with only
    // this device.
    if (auto r = base::SetAsideBroken(path_); !r) {
      return Failf("{} could not be read and could not be kept aside ({}): nothing is written", path_,
                   r.error().Message());
    }
  }
  // An id is kept once: an older entry for it goes, and the new one is added at the end.
  std::erase_if(list, [&](const Device& have) { return base::ConstantTimeEqual(have.ID, d.ID); });
  list.push_back(d);
  Json arr = Json::array();
  for (const Device& e : list) {
    Json obj = Json::object();
    put(obj, "id", Json(e.ID));
    put(obj, "name", Json(e.Name));
    put(obj, "allowedAt", Json(base::FormatRFC3339Nano(e.AllowedAt.UTC())));
    arr.push_back(std::move(obj));
  }
  if (auto r = base::MkdirAll(base::Dir(path_), 0700); !r) return r;
  // The ids are what lets a phone in: the file is the person's alone.
  return base::WriteFileAtomic(path_, base::MarshalIndent(arr) + "\n", 0600);
}

// Known phones pass at once; others wait for their turn at the screen. Only a yes is stored, so a
// phone that was denied, or got no answer, is asked about again on its next call.
Result<> Devices::Ensure(const Context& ctx, std::string_view id, std::string_view name) {
  if (id.size() < kMinDeviceID) return Fail(Error(ErrNoDeviceID));
  // Checked before asking_ is taken, so an allowed phone does not wait behind a question about
  // another one.
  if (Allowed(id)) return Ok();
  std::lock_guard asking(asking_);
  // The same phone may have been allowed while this call waited its turn.
  if (Allowed(id)) return Ok();
  // Calling an empty std::function would throw.
  if (!ask_) return Fail(Error(ErrNoAsker));
  const std::string shown = PhoneName(name);
  // mu_ is free while the dialog is open, so checks of other phones go on meanwhile.
  auto yes = ask_(ctx, shown);
  if (!yes) return Fail(yes.error());
  if (!*yes) return Fail(Error(ErrDenied));
  // The stored name is the one the person saw. If the write fails, its error is returned and the
  // phone is not let in, although the answer was yes.
  return store(Device{.ID = std::string(id), .Name = shown, .AllowedAt = base::Time::Now().UTC()});
}

// Narrows what Devices reports to the two consent refusals. Whatever is not a clear "no" becomes
// "pocket_not_confirmed", including a missing id and a devices file that could not be written.
Result<> Service::ensure(const Context& ctx, std::string_view device, std::string_view name) const {
  if (!devices) return Fail(Refuse(kNotConfirmed, std::string(ErrNoAsker.message)));
  auto ok = devices->Ensure(ctx, device, name);
  if (ok) return Ok();
  const Error& err = ok.error();
  if (Is(err, ErrDenied)) {
    return Fail(Refuse(kDenied, "the person at " + machine + " did not allow this phone to run code there"));
  }
  // Both kinds are checked because an asker other than ScreenAsker may pass on the dialog's own
  // error.
  if (Is(err, ErrNobody) || Is(err, screenask::ErrNobody)) {
    return Fail(
        Refuse(kNotConfirmed, "nobody answered the question on " + machine + "'s screen; run again and press Allow there"));
  }
  return Fail(Refuse(kNotConfirmed, err.Message()));
}

namespace {

// The authority and path of `url` ("scheme://authority/path?query#frag").
struct UrlParts {
  std::string host{};
  std::string path{};
};

// For scheme ssh, authority u@[::1]:22 and path /A%20b this gives host "::1" and path "/A b". An
// address without a scheme, with an unclosed bracket or with an escape that does not decode gives
// nothing.
std::optional<UrlParts> splitURL(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (char c : url.substr(0, scheme_end)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // Cut first: a slash inside a query would otherwise be taken for the start of the path.
  if (const size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  // The last "@" is the divider, as the user part may hold one itself.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  // An IPv6 host has colons of its own, so the brackets and not the last colon mark its end.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  for (char c : host) {
    // The cast matters where char is signed: bytes of non-ASCII letters would be negative there
    // and fail the test for control characters and spaces.
    if (static_cast<unsigned char>(c) < 0x21 || c == '/' || c == '\\' || c == '%') return std::nullopt;
  }
  // Decoded after the split, so an escaped slash or question mark can not move the borders found
  // above.
  auto decoded = net::Unescape(path);
  if (!decoded) return std::nullopt;
  return UrlParts{.host = std::string(host), .path = std::move(*decoded)};
}

}  // namespace

// Brings an address to the form in which copyOf compares repositories. Scheme, user, port, query
// and outer slashes are dropped: the scp-like form of Own/App.git on Host ends as "host/own/app".
std::string RepoKey(std::string_view address) {
  std::string a = base::TrimSpace(address);
  if (a.empty()) return "";
  if (a.find("://") == std::string::npos) {
    const size_t at = a.find('@');
    if (at != std::string::npos && a.find(':', at + 1) != std::string::npos) {
      std::string rest = a.substr(at + 1);
      // Only the first colon divides host and path; later ones belong to the path. The scheme
      // added next just makes the text parse and is not part of the key.
      rest[rest.find(':')] = '/';
      a = "ssh://" + rest;
    } else {
      a = "https://" + a;
    }
  }
  auto parts = splitURL(a);
  // A local path such as /srv/app ends here, since nothing stands before its first slash and the
  // host is empty.
  if (!parts || parts->host.empty()) return "";
  std::string_view path = parts->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Runs after the slashes are gone, so "app.git/" loses its ending too. A path that is only
  // ".git" becomes empty and names no repository.
  if (path.size() > 3 && path.ends_with(".git")) path.remove_suffix(4);
  if (path.empty()) return "";
  return base::ToLower(parts->host + "/" + std::string(path));
}

Result<std::string> Service::copyOf(const Context& ctx, std::string_view repo) const {
  const std::string key = RepoKey(repo);
  if (key.empty()) return Fail(Refuse(kNoRepo, "the phone did not say which repository this is"));
  if (!copies) return Fail(Error("this computer lists no working copies"));
  auto map = copies(ctx);
  if (!map) return Fail(map.error());
  // Both sides go through RepoKey, so the phone may use another form than the working copy's
  // remote. An address without a key can not match, as `key` is not empty here. If several match,
  // the first in the map's sorted order is taken.
  for (const auto& [address, folder] : *map) {
    if (RepoKey(address) == key) return folder;
  }
  return Fail(Refuse(kNoCopy, key + " is not on " + machine + ": open it in Quorvel there, or run on this device"));
}

// Consent comes first, so a phone that is not allowed learns nothing about which repositories are
// here. The steps up to the lock can run for several phones at once.
Result<JobResult> Service::Run(const Context& ctx, std::string_view device, std::string_view name, const Job& job) {
  if (auto ok = ensure(ctx, device, name); !ok) return Fail(ok.error());
  std::string local;
  // A project from the empty tree has no working copy, so `local` stays empty and the job needs no
  // Repo.
  if (base::TrimSpace(job.BaseSHA) != kEmptyTree) {
    auto folder = copyOf(ctx, job.Repo);
    if (!folder) return Fail(folder.error());
    local = std::move(*folder);
  }
  if (!prepare || !execute) return Fail(Error("running phone jobs is not part of this build"));
  std::lock_guard one_job(*mu);
  // Started once the lock is held, so waiting behind another job does not count as patch time.
  const auto started = std::chrono::steady_clock::now();
  auto copy = prepare(ctx, local, job.BaseSHA, job.Patch, scratch);
  if (!copy) {
    // Only the phone's own fault becomes a refusal; a failure of this computer stays a plain
    // error.
    if (Is(copy.error(), ErrPatch)) return Fail(Refuse(kPatch, copy.error().Message()));
    return Fail(copy.error());
  }
  const int64_t patch_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Closes the copy on each return below. It is declared after the lock and the copy and so is
  // destroyed before them: the folder is removed before the next job may start.
  base::OnExit close_copy{[&c = *copy] { c.Close(); }};
  auto result = execute(ctx, copy->Dir, local, job);
  if (!result) return Fail(result.error());
  result->Machine = machine;
  // A patch step of 300 ms and a build of 1200 ms are reported as 1500. Without a build entry the
  // patch time is left out.
  if (result->Build) result->Build->Ms += patch_ms;
  return std::move(*result);
}

// Parts that did not happen are left out, not written as null, and so are an empty stack, source
// text, skip reason and machine. The logs, sql and waitUntil arrays are present even when empty.
Json ToJSON(const JobResult& r) {
  Json obj = Json::object();
  put(obj, "placement", Json(r.Placement));
  put(obj, "parity", Json(r.Parity));
  if (r.Response) {
    Json resp = Json::object();
    put(resp, "status", Json(r.Response->Status));
    put(resp, "headers", stringMap(r.Response->Headers));
    put(resp, "body", Json(r.Response->Body));
    put(obj, "response", std::move(resp));
  }
  Json logs = Json::array();
  for (const LogEntry& e : r.Logs) {
    Json entry = Json::object();
    put(entry, "level", Json(e.Level));
    put(entry, "at", Json(e.At));
    put(entry, "message", Json(e.Message));
    logs.push_back(std::move(entry));
  }
  put(obj, "logs", std::move(logs));
  // JobResult has no field for this or for waitUntil, so both are written as empty arrays.
  put(obj, "sql", Json::array());
  if (r.Error) {
    Json err = Json::object();
    put(err, "kind", Json(r.Error->Kind));
    put(err, "message", Json(r.Error->Message));
    if (!r.Error->Stack.empty()) put(err, "stack", Json(r.Error->Stack));
    if (r.Error->At) {
      Json at = Json::object();
      put(at, "file", Json(r.Error->At->File));
      put(at, "line", Json(r.Error->At->Line));
      put(at, "column", Json(r.Error->At->Column));
      if (!r.Error->At->Text.empty()) put(at, "text", Json(r.Error->At->Text));
      put(err, "at", std::move(at));
    }
    put(obj, "error", std::move(err));
  }
  put(obj, "waitUntil", Json::array());
  put(obj, "ms", Json(r.Ms));
  if (r.Build) {
    Json build = Json::object();
    put(build, "ms", Json(r.Build->Ms));
    put(obj, "build", std::move(build));
  }
  if (r.Typecheck) {
    Json tc = Json::object();
    put(tc, "ok", Json(r.Typecheck->Ok));
    put(tc, "errors", Json(r.Typecheck->Errors));
    if (!r.Typecheck->Skipped.empty()) put(tc, "skipped", Json(r.Typecheck->Skipped));
    put(tc, "ms", Json(r.Typecheck->Ms));
    put(obj, "typecheck", std::move(tc));
  }
  if (!r.Machine.empty()) put(obj, "machine", Json(r.Machine));
  return obj;
}

}  // namespace qvl::pocketrun
