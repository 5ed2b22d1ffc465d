#include "runner/internal/service/docker/client.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"

namespace qvl::docker {

namespace {

using base::Json;

// The most of a listing or report that is kept; a longer one does not
// decode and reads as unreadable.
constexpr size_t kListLimit = size_t{32} << 20;
// The most of an error answer that is looked at.
constexpr size_t kErrorLimit = 8192;
// The deadline of the slow disk-use report.
constexpr auto kUsageDeadline = std::chrono::seconds(120);

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

std::string str(const Json& j, std::string_view key) { return j.value(key, std::string()); }

int64_t num(const Json& j, std::string_view key) {
  const Json* m = j.find(key);
  // as_int saturates a fraction or an out-of-range figure instead of
  // converting it unchecked.
  return m && m->is_number() ? m->as_int() : 0;
}

base::Time unixTime(int64_t sec) { return sec > 0 ? base::Time::FromUnix(sec) : base::Time(); }

std::string timeText(const base::Time& t) { return base::FormatRFC3339(t.UTC()); }

// An id or name as one path segment. An empty one, "." or "..", would name
// another path than the object's, so it is refused before any request.
Result<std::string> segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return Failf("docker: bad name {}", base::Quote(id));
  return net::PathEscape(id);
}

Result<Json> decode(std::string_view body, std::string_view what) {
  auto j = base::Unmarshal(body);
  if (!j) return Fail(Wrapf(j.error(), "docker: unreadable {}", what));
  return j;
}

// An answer that must be a JSON object.
Result<Json> decodeObject(std::string_view body, std::string_view what) {
  auto j = decode(body, what);
  if (j && !j->is_object()) return Failf("docker: unreadable {}: not an object", what);
  return j;
}

// The "Id" of an answer that must be an object holding one; a missing id
// is named `name` in the failure.
Result<std::string> idIn(std::string_view body, std::string_view what, std::string_view name) {
  auto j = decodeObject(body, what);
  if (!j) return Fail(j.error());
  std::string id = str(*j, "Id");
  if (id.empty()) return Failf("docker: unreadable {}: no {}", what, name);
  return id;
}

// An answer that must be a JSON list: each of its elements as `read` makes it.
template <class Read>
auto readList(std::string_view body, std::string_view what, const Read& read)
    -> Result<std::vector<std::invoke_result_t<const Read&, const Json&>>> {
  auto j = decode(body, what);
  if (!j) return Fail(j.error());
  if (!j->is_array()) return Failf("docker: unreadable {}: not a list", what);
  std::vector<std::invoke_result_t<const Read&, const Json&>> out;
  for (const Json& e : j->as_array()) out.push_back(read(e));
  return out;
}

// A listed container's name: the first of its names, without the leading "/".
std::string firstName(const Json& e) {
  const Json* names = e.find("Names");
  if (!names || !names->is_array() || names->empty() || !(*names)[0].is_string()) return "";
  std::string_view n = (*names)[0].as_string();
  if (n.starts_with("/")) n.remove_prefix(1);
  return std::string(n);
}

// The end of a call that answers nothing more than its status: the call's
// own failure, else the engine's when the status is none of `ok`.
template <class Answer>
Result<> acceptedOnly(const Result<Answer>& a, std::initializer_list<int> ok) {
  if (!a) return Fail(a.error());
  if (std::find(ok.begin(), ok.end(), a->status) == ok.end()) return Fail(DaemonError(a->body));
  return Ok();
}

}  // namespace

// ---- records ----

Json ToJSON(const Port& p) { return Json::object({{"host", p.Host}, {"container", p.Container}, {"proto", p.Proto}}); }

Json ToJSON(const Container& c) {
  Json ports = Json::array();
  for (const auto& p : c.Ports) ports.push_back(ToJSON(p));
  return Json::object({{"id", c.ID},
                       {"name", c.Name},
                       {"image", c.Image},
                       {"state", c.State},
                       {"status", c.Status},
                       {"ports", std::move(ports)},
                       {"createdAt", timeText(c.CreatedAt)}});
}

Json ToJSON(const Image& i) {
  return Json::object({{"id", i.ID},
                       {"tags", Json(i.Tags)},
                       {"dangling", i.Dangling},
                       {"size", i.Size},
                       {"inUse", i.InUse},
                       {"createdAt", timeText(i.CreatedAt)}});
}

Json ToJSON(const Volume& v) {
  return Json::object({{"name", v.Name},
                       {"driver", v.Driver},
                       {"mountpoint", v.Mountpoint},
                       {"anonymous", v.Anonymous},
                       {"createdAt", timeText(v.CreatedAt)}});
}

Json ToJSON(const Usage& u) {
  Json vols = Json::object();
  for (const auto& [name, use] : u.Volumes) {
    vols[name] = Json::object({{"size", use.Size}, {"refCount", use.RefCount}});
  }
  return Json::object({{"volumes", std::move(vols)}});
}

Json ToJSON(const EngineInfo& e) {
  return Json::object({{"version", e.Version},
                       {"apiVersion", e.APIVersion},
                       {"platform", e.Platform},
                       {"operatingSystem", e.OperatingSystem},
                       {"cpus", e.CPUs},
                       {"memoryBytes", e.MemoryBytes}});
}

// ---- readers ----

Error DaemonError(std::string_view body) {
  body = body.substr(0, std::min(body.size(), kErrorLimit));
  if (auto j = base::Unmarshal(body); j && j->is_object()) {
    std::string msg = str(*j, "message");
    if (!msg.empty()) return Error("docker: " + msg);
  }
  return Error("docker: " + base::TrimSpace(body));
}

Result<std::vector<Container>> ParseContainers(std::string_view body) {
  return readList(body, "container list", [](const Json& e) {
    Container c;
    c.ID = cut(str(e, "Id"), 12);
    c.Name = firstName(e);
    c.Image = str(e, "Image");
    c.State = str(e, "State");
    c.Status = str(e, "Status");
    c.CreatedAt = unixTime(num(e, "Created"));
    // The engine lists a port published on IPv4 and IPv6 twice; exposed
    // but unpublished ports have no public side.
    std::set<std::tuple<int64_t, int64_t, std::string>> seen;
    if (const Json* ports = e.find("Ports"); ports && ports->is_array()) {
      for (const Json& p : ports->as_array()) {
        Port port{.Host = num(p, "PublicPort"), .Container = num(p, "PrivatePort"), .Proto = str(p, "Type")};
        if (port.Host == 0) continue;
        if (!seen.emplace(port.Host, port.Container, port.Proto).second) continue;
        c.Ports.push_back(std::move(port));
      }
    }
    return c;
  });
}

Result<EngineInfo> ParseEngineInfo(std::string_view version_body, std::string_view info_body) {
  auto v = decode(version_body, "version answer");
  if (!v) return Fail(v.error());
  auto i = decode(info_body, "system answer");
  if (!i) return Fail(i.error());
  if (!v->is_object() || !i->is_object()) return Fail(Error("docker: unreadable engine description: not an object"));
  EngineInfo e;
  e.Version = str(*v, "Version");
  if (e.Version.empty()) e.Version = str(*i, "ServerVersion");
  e.APIVersion = str(*v, "ApiVersion");
  if (const Json* platform = v->find("Platform"); platform && platform->is_object()) e.Platform = str(*platform, "Name");
  e.OperatingSystem = str(*i, "OperatingSystem");
  e.CPUs = num(*i, "NCPU");
  e.MemoryBytes = num(*i, "MemTotal");
  return e;
}

Result<std::vector<LabeledContainer>> ParseLabeled(std::string_view body) {
  return readList(body, "container list", [](const Json& e) {
    LabeledContainer c;
    c.ID = str(e, "Id");
    c.Image = str(e, "Image");
    c.State = str(e, "State");
    c.CreatedAt = unixTime(num(e, "Created"));
    c.Name = firstName(e);
    if (const Json* labels = e.find("Labels"); labels && labels->is_object()) {
      for (const auto& [k, val] : labels->as_object()) {
        if (val.is_string()) c.Labels[k] = val.as_string();
      }
    }
    return c;
  });
}

Result<ContainerStats> ParseStats(std::string_view body) {
  auto j = decodeObject(body, "stats answer");
  if (!j) return Fail(j.error());
  ContainerStats s;
  const Json& doc = *j;  // read only: the mutable subscript would add members
  const Json& mem = doc["memory_stats"];
  int64_t usage = num(mem, "usage");
  const Json& mstats = mem["stats"];
  // What the engine's own tools show: the page cache the kernel can drop is
  // not counted (cgroup v2 names it inactive_file, v1 total_inactive_file).
  int64_t cache = num(mstats, "inactive_file");
  if (cache == 0) cache = num(mstats, "total_inactive_file");
  if (cache > 0 && cache < usage) usage -= cache;
  s.MemoryBytes = std::max<int64_t>(usage, 0);
  const Json& cpu = doc["cpu_stats"];
  const Json& pre = doc["precpu_stats"];
  const auto total = [](const Json& c) {
    const Json* u = c.find("cpu_usage");
    const Json* t = u ? u->find("total_usage") : nullptr;
    return t && t->is_number() ? t->as_double() : 0.0;
  };
  const auto system = [](const Json& c) {
    const Json* t = c.find("system_cpu_usage");
    return t && t->is_number() ? t->as_double() : 0.0;
  };
  const double cpu_delta = total(cpu) - total(pre);
  const double system_delta = system(cpu) - system(pre);
  double online = static_cast<double>(num(cpu, "online_cpus"));
  if (online <= 0) {
    const Json* u = cpu.find("cpu_usage");
    const Json* per = u ? u->find("percpu_usage") : nullptr;
    online = per && per->is_array() ? static_cast<double>(per->size()) : 1.0;
  }
  if (online <= 0) online = 1.0;
  if (cpu_delta > 0 && system_delta > 0) s.CPUPercent = cpu_delta / system_delta * online * 100.0;
  return s;
}

Result<std::vector<Image>> ParseImages(std::string_view body) {
  return readList(body, "image list", [](const Json& e) {
    Image i;
    const std::string full = str(e, "Id");
    std::string_view id = full;
    if (id.starts_with("sha256:")) id.remove_prefix(7);
    i.ID = cut(id, 12);
    i.Size = num(e, "Size");
    i.InUse = num(e, "Containers");
    i.CreatedAt = unixTime(num(e, "Created"));
    if (const Json* tags = e.find("RepoTags"); tags && tags->is_array()) {
      for (const Json& t : tags->as_array()) {
        if (!t.is_string() || t.as_string().empty() || t.as_string() == "<none>:<none>") continue;
        i.Tags.push_back(t.as_string());
      }
    }
    i.Dangling = i.Tags.empty();
    return i;
  });
}

Result<std::vector<Volume>> ParseVolumes(std::string_view body) {
  auto j = decodeObject(body, "volume list");
  if (!j) return Fail(j.error());
  std::vector<Volume> out;
  const Json* vols = j->find("Volumes");
  if (!vols || !vols->is_array()) return out;
  for (const Json& e : vols->as_array()) {
    Volume v{.Name = str(e, "Name"), .Driver = str(e, "Driver"), .Mountpoint = str(e, "Mountpoint")};
    const Json* labels = e.find("Labels");
    v.Anonymous = labels && labels->is_object() && labels->contains("com.docker.volume.anonymous");
    if (auto t = base::ParseRFC3339(str(e, "CreatedAt"))) v.CreatedAt = t->UTC();
    out.push_back(std::move(v));
  }
  return out;
}

Result<docker::Usage> ParseUsage(std::string_view body) {
  auto j = decodeObject(body, "usage report");
  if (!j) return Fail(j.error());
  docker::Usage out;
  const Json* vols = j->find("Volumes");
  if (!vols || !vols->is_array()) return out;
  for (const Json& e : vols->as_array()) {
    const Json* use = e.find("UsageData");
    if (!use || !use->is_object()) continue;
    out.Volumes[str(e, "Name")] = VolumeUsage{.Size = num(*use, "Size"), .RefCount = num(*use, "RefCount")};
  }
  return out;
}

Result<> FrameReader::Feed(std::string_view chunk, const Sink& sink) {
  while (!chunk.empty()) {
    if (verbatim_) return sink(chunk);
    if (remaining_ == 0) {
      const size_t take = std::min(sizeof head_ - have_, chunk.size());
      std::memcpy(head_ + have_, chunk.data(), take);
      have_ += take;
      chunk.remove_prefix(take);
      if (have_ < sizeof head_) return Ok();
      have_ = 0;
      const auto b = [&](size_t i) { return static_cast<unsigned char>(head_[i]); };
      if (b(0) > 2 || b(1) != 0 || b(2) != 0 || b(3) != 0) {
        verbatim_ = rest_is_text_;
        if (auto r = sink(std::string_view(head_, sizeof head_)); !r) return r;
        continue;
      }
      remaining_ = (uint64_t{b(4)} << 24) | (uint64_t{b(5)} << 16) | (uint64_t{b(6)} << 8) | uint64_t{b(7)};
      continue;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, chunk.size()));
    if (auto r = sink(chunk.substr(0, take)); !r) return r;
    remaining_ -= take;
    chunk.remove_prefix(take);
  }
  return Ok();
}

void LogTail::Feed(std::string_view chunk) {
  (void)frames_.Feed(chunk, [this](std::string_view text) -> Result<> {
    keep(text);
    return Ok();
  });
}

void LogTail::keep(std::string_view text) {
  if (text.empty()) return;
  if (limit_ == 0) {
    dropped_ = true;
    before_ = text.back();
    return;
  }
  if (text.size() > limit_) {
    // Everything held, and the front of this text, is older than the limit.
    const size_t cut = text.size() - limit_;
    dropped_ = true;
    before_ = text[cut - 1];
    buf_.clear();
    start_ = 0;
    text.remove_prefix(cut);
  }
  if (buf_.size() < limit_) {
    const size_t n = std::min(limit_ - buf_.size(), text.size());
    buf_.append(text.substr(0, n));
    text.remove_prefix(n);
  }
  // What is left goes over the oldest bytes of the full buffer.
  while (!text.empty()) {
    const size_t n = std::min(text.size(), limit_ - start_);
    dropped_ = true;
    before_ = buf_[start_ + n - 1];
    std::memcpy(buf_.data() + start_, text.data(), n);
    start_ = (start_ + n) % limit_;
    text.remove_prefix(n);
  }
}

std::string LogTail::Finish() {
  keep(frames_.PendingHeader());
  std::rotate(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.end());
  start_ = 0;
  if (dropped_ && before_ != '\n') {
    // The oldest kept line lost its start: it goes, unless it is all there is.
    const size_t nl = buf_.find('\n');
    if (nl != std::string::npos && nl + 1 < buf_.size()) buf_.erase(0, nl + 1);
  }
  return std::move(buf_);
}

std::string Demux(std::string_view raw) {
  // The text is never longer than the raw stream, so nothing is dropped.
  LogTail text(raw.size());
  text.Feed(raw);
  return text.Finish();
}

Result<> DemuxStream::Feed(std::string_view chunk) { return frames_.Feed(chunk, sink_); }

Result<> DemuxStream::Finish() const {
  if (!frames_.PendingHeader().empty()) return Fail(Error("docker: the exec stream ended inside a frame header"));
  return Ok();
}

// ---- the client ----

Client::Client(std::string socket, base::Duration limit) : socket_(std::move(socket)), limit_(limit) {}

Result<Client::Answer> Client::call(const Context& ctx, std::string_view method, const std::string& path,
                                    size_t max_body, bool long_call, const std::string& json_body,
                                    const std::function<bool(std::string_view)>& stream,
                                    std::string_view content_type) const {
  if (socket_.empty()) {
    return Fail(Error(std::string(ErrEngineUnavailable.message) + ": no docker socket on this machine",
                      ErrEngineUnavailable));
  }
  net::ClientRequest req;
  req.method = std::string(method);
  // The host is a placeholder: every connection goes to the socket.
  req.url = "http://docker" + path;
  req.unix_socket = socket_;
  req.path_as_is = true;
  req.follow_redirects = false;
  if (!long_call) req.timeout = limit_;
  if (!json_body.empty()) {
    req.body = json_body;
    req.header.Set("Content-Type", std::string(content_type));
  }
  Answer ans;
  req.on_response = [&ans](int status, const net::Header&) {
    ans.status = status;
    return true;
  };
  req.on_body = [&ans, max_body, &stream](std::string_view chunk) {
    // A success streams to the reader; an error answer is kept as usual.
    if (stream && ans.status >= 200 && ans.status < 300) return stream(chunk);
    size_t room = max_body - ans.body.size();
    ans.body.append(chunk.substr(0, std::min(room, chunk.size())));
    return ans.body.size() < max_body;
  };
  auto resp = net::Client().Do(ctx, req);
  if (!resp) {
    return Fail(Error(std::string(ErrEngineUnavailable.message) + ": " + resp.error().Message(),
                      ErrEngineUnavailable));
  }
  ans.status = resp->status;
  return ans;
}

Result<std::vector<Container>> Client::Containers(const Context& ctx) const {
  auto a = call(ctx, "GET", "/containers/json?all=1", kListLimit, false);
  if (!a) return Fail(a.error());
  if (a->status != 200) return Fail(DaemonError(a->body));
  return ParseContainers(a->body);
}

Result<std::string> Client::Logs(const Context& ctx, std::string_view id, int64_t tail) const {
  auto seg = segment(id);
  if (!seg) return Fail(seg.error());
  if (tail <= 0) tail = kDefaultTail;
  // The whole answer is read, keeping only its newest text: a tail longer
  // than the limit still ends with the last line the container wrote.
  LogTail text;
  auto a = call(ctx, "GET", fmt::format("/containers/{}/logs?stdout=1&stderr=1&tail={}", *seg, tail), kErrorLimit,
                false, {}, [&text](std::string_view chunk) {
                  text.Feed(chunk);
                  return true;
                });
  if (!a) return Fail(a.error());
  if (a->status != 200) return Fail(DaemonError(a->body));
  return text.Finish();
}

Result<> Client::Act(const Context& ctx, std::string_view id, std::string_view action) const {
  if (action != "start" && action != "stop" && action != "restart") {
    return Failf("docker: unknown action {}", base::Quote(action));
  }
  auto seg = segment(id);
  if (!seg) return Fail(seg.error());
  auto a = call(ctx, "POST", fmt::format("/containers/{}/{}", *seg, action), kErrorLimit, false);
  return acceptedOnly(a, {200, 204, 304});
}

Result<std::vector<Image>> Client::Images(const Context& ctx) const {
  auto a = call(ctx, "GET", "/images/json", kListLimit, false);
  if (!a) return Fail(a.error());
  if (a->status != 200) return Fail(DaemonError(a->body));
  return ParseImages(a->body);
}

Result<EngineInfo> Client::Info(const Context& ctx) const {
  auto v = call(ctx, "GET", "/version", kListLimit, false);
  if (!v) return Fail(v.error());
  if (v->status != 200) return Fail(DaemonError(v->body));
  auto i = call(ctx, "GET", "/info", kListLimit, false);
  if (!i) return Fail(i.error());
  if (i->status != 200) return Fail(DaemonError(i->body));
  return ParseEngineInfo(v->body, i->body);
}

Result<std::vector<LabeledContainer>> Client::ListLabeled(const Context& ctx, std::string_view label) const {
  Json filters = Json::object({{"label", Json::array({std::string(label)})}});
  auto a = call(ctx, "GET", "/containers/json?all=1&filters=" + net::QueryEscape(base::Marshal(filters)), kListLimit,
                false);
  if (!a) return Fail(a.error());
  if (a->status != 200) return Fail(DaemonError(a->body));
  return ParseLabeled(a->body);
}

Result<ContainerStats> Client::Stats(const Context& ctx, std::string_view id) const {
  auto seg = segment(id);
  if (!seg) return Fail(seg.error());
  auto a = call(ctx, "GET", "/containers/" + *seg + "/stats?stream=false", kListLimit, false);
  if (!a) return Fail(a.error());
  if (a->status != 200) return Fail(DaemonError(a->body));
  return ParseStats(a->body);
}

Result<std::vector<Volume>> Client::Volumes(const Context& ctx) const {
  auto a = call(ctx, "GET", "/volumes", kListLimit, false);
  if (!a) return Fail(a.error());
  if (a->status != 200) return Fail(DaemonError(a->body));
  return ParseVolumes(a->body);
}

Result<docker::Usage> Client::Usage(const Context& ctx) const {
  auto [sub, cancel] = WithTimeout(ctx, kUsageDeadline);
  auto a = call(sub, "GET", "/system/df", kListLimit, true);
  cancel();
  if (!a) return Fail(a.error());
  if (a->status != 200) return Fail(DaemonError(a->body));
  return ParseUsage(a->body);
}

Result<> Client::remove(const Context& ctx, const std::string& path) const {
  auto a = call(ctx, "DELETE", path, kErrorLimit, false);
  return acceptedOnly(a, {200, 204});
}

Result<> Client::RemoveImage(const Context& ctx, std::string_view id) const {
  auto seg = segment(id);
  if (!seg) return Fail(seg.error());
  return remove(ctx, "/images/" + *seg);
}

Result<> Client::RemoveVolume(const Context& ctx, std::string_view name) const {
  auto seg = segment(name);
  if (!seg) return Fail(seg.error());
  return remove(ctx, "/volumes/" + *seg);
}

}  // namespace qvl::docker

namespace qvl::docker {

namespace {

// "name:tag" split at the last ":" after the last "/"; no tag is "latest".
std::pair<std::string, std::string> splitRef(std::string_view ref) {
  const size_t slash = ref.rfind('/');
  const size_t colon = ref.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
  }
  return {std::string(ref), "latest"};
}

}  // namespace

// ---- the pull and build streams ----

Result<> JsonLineStream::line(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return Ok();
  auto j = base::Unmarshal(trimmed);
  if (!j) return Fail(Wrapf(j.error(), "{}", broke_));
  if (!j->is_object()) return Failf("{}: not an object", broke_);
  return object(*j);
}

Result<> JsonLineStream::Feed(std::string_view chunk) {
  if (failed_) return Fail(*failed_);
  const auto fed = lines_.Feed(chunk, [&](std::string_view text) {
    auto r = line(text);
    if (!r) failed_ = r.error();
    return r.has_value();
  });
  if (fed == base::LineReader::Fed::kTooLong) failed_ = Error(too_long_);
  if (failed_) return Fail(*failed_);
  return Ok();
}

Result<> JsonLineStream::Finish() {
  if (failed_) return Fail(*failed_);
  auto r = line(lines_.TakeRest());
  if (!r) failed_ = r.error();
  return r;
}

Result<> PullStream::object(const Json& j) {
  std::string err = str(j, "error");
  if (const Json* d = j.find("errorDetail"); err.empty() && d && d->is_object()) err = str(*d, "message");
  if (!err.empty()) return Fail(Error("docker: " + err));
  PullProgress p{.Status = str(j, "status"), .Layer = str(j, "id")};
  if (const Json* d = j.find("progressDetail"); d && d->is_object()) {
    p.Current = num(*d, "current");
    p.Total = num(*d, "total");
  }
  if (cb_) cb_(p);
  return Ok();
}

Result<> BuildStream::object(const Json& j) {
  if (const std::string err = base::TrimSpace(str(j, "error")); !err.empty()) {
    return Failf("docker build: {} ({})", err, base::Join(kept_, " | "));
  }
  // One object may carry several lines of output.
  for (auto part : base::Split(str(j, "stream"), "\n")) {
    std::string out = base::TrimSpace(part);
    if (out.empty()) continue;
    if (kept_.size() == kBuildKeptLines) kept_.erase(kept_.begin());
    kept_.push_back(out);
    if (cb_) cb_(kept_.back());
  }
  return Ok();
}

// ---- create and wait answers ----

Result<std::string> ParseCreated(std::string_view body) {
  return idIn(body, "create answer", "id");
}

Result<int64_t> ParseWait(std::string_view body) {
  auto j = decodeObject(body, "wait answer");
  if (!j) return Fail(j.error());
  if (const Json* e = j->find("Error"); e && e->is_object()) {
    std::string msg = str(*e, "Message");
    if (!msg.empty()) return Fail(Error("docker: " + msg));
  }
  return num(*j, "StatusCode");
}

Json CreateBody(const RunSpec& spec) {
  Json body = Json::object({{"Image", spec.Image}});
  if (!spec.Cmd.empty()) body["Cmd"] = Json(spec.Cmd);
  if (!spec.Env.empty()) {
    std::vector<std::string> env;
    for (const auto& [k, v] : spec.Env) env.push_back(k + "=" + v);
    body["Env"] = Json(env);
  }
  if (!spec.WorkingDir.empty()) body["WorkingDir"] = spec.WorkingDir;
  if (!spec.Labels.empty()) {
    Json labels = Json::object();
    for (const auto& [k, v] : spec.Labels) labels[k] = v;
    body["Labels"] = std::move(labels);
  }
  if (!spec.Hostname.empty()) body["Hostname"] = spec.Hostname;
  Json host = Json::object();
  if (!spec.Ports.empty()) {
    Json exposed = Json::object();
    Json bindings = Json::object();
    for (const auto& p : spec.Ports) {
      const std::string key = fmt::format("{}/tcp", p.Container);
      exposed[key] = Json::object();
      if (!bindings.contains(key)) bindings[key] = Json::array();
      bindings[key].push_back(Json::object({{"HostIp", p.HostIP}, {"HostPort", fmt::format("{}", p.Host)}}));
    }
    body["ExposedPorts"] = std::move(exposed);
    host["PortBindings"] = std::move(bindings);
  }
  if (!spec.Restart.empty()) host["RestartPolicy"] = Json::object({{"Name", spec.Restart}});
  Json mounts = Json::array();
  for (const auto& v : spec.Volumes) {
    mounts.push_back(Json::object({{"Type", "volume"}, {"Source", v.Name}, {"Target", v.ContainerPath}}));
  }
  for (const auto& m : spec.Mounts) {
    mounts.push_back(Json::object(
        {{"Type", "bind"}, {"Source", m.HostPath}, {"Target", m.ContainerPath}, {"ReadOnly", !m.Writable}}));
  }
  if (!mounts.empty()) host["Mounts"] = std::move(mounts);
  if (!spec.Network.empty()) host["NetworkMode"] = spec.Network;
  if (spec.MemoryBytes > 0) host["Memory"] = spec.MemoryBytes;
  if (spec.NanoCPUs > 0) host["NanoCpus"] = spec.NanoCPUs;
  if (spec.PidsLimit > 0) host["PidsLimit"] = spec.PidsLimit;
  if (spec.ShmBytes > 0) host["ShmSize"] = spec.ShmBytes;
  if (!spec.CapDrop.empty()) host["CapDrop"] = Json(spec.CapDrop);
  if (!spec.SecurityOpt.empty()) host["SecurityOpt"] = Json(spec.SecurityOpt);
  if (spec.Init) host["Init"] = true;
  if (spec.GPU) {
    Json caps = Json::array();
    caps.push_back(Json::array({"gpu"}));
    Json req = Json::object({{"Count", -1}, {"Capabilities", std::move(caps)}});
    Json reqs = Json::array();
    reqs.push_back(std::move(req));
    host["DeviceRequests"] = std::move(reqs);
  }
  if (!host.empty()) body["HostConfig"] = std::move(host);
  return body;
}

// ---- the operations the local model runtime and sandboxed runs use ----

Result<std::pair<Container, bool>> Client::FindByName(const Context& ctx, std::string_view name) const {
  auto list = Containers(ctx);
  if (!list) return Fail(list.error());
  for (auto& c : *list) {
    if (c.Name == name) return std::pair<Container, bool>{std::move(c), true};
  }
  return std::pair<Container, bool>{Container{}, false};
}

Result<bool> Client::HasImage(const Context& ctx, std::string_view ref) const {
  if (ref.empty()) return Failf("docker: bad name {}", base::Quote(ref));
  // The reference keeps its "/" (the engine's route takes the rest of the
  // path as the name); everything else is escaped.
  std::string path = "/images/";
  for (auto part : base::Split(ref, "/")) {
    if (part.empty() || part == "." || part == "..") return Failf("docker: bad name {}", base::Quote(ref));
    if (path.size() > 8) path += "/";
    path += net::PathEscape(part);
  }
  auto a = call(ctx, "GET", path + "/json", kErrorLimit, true);
  if (!a) return Fail(a.error());
  if (a->status == 200) return true;
  if (a->status == 404) return false;
  return Fail(DaemonError(a->body));
}

Result<> Client::streamPost(const Context& ctx, const std::string& path, const std::string& body,
                            const std::function<Result<>(std::string_view)>& feed,
                            std::string_view content_type) const {
  std::optional<Error> failed;
  auto a = call(ctx, "POST", path, kErrorLimit, true, body,
                [&](std::string_view chunk) {
                  if (auto r = feed(chunk); !r) {
                    failed = r.error();
                    return false;
                  }
                  return true;
                },
                content_type);
  if (failed) return Fail(*failed);
  if (!a) return Fail(a.error());
  if (a->status != 200) return Fail(DaemonError(a->body));
  return Ok();
}

Result<> Client::PullImage(const Context& ctx, std::string_view ref, const PullCallback& cb) const {
  if (ref.empty()) return Failf("docker: bad name {}", base::Quote(ref));
  auto [name, tag] = splitRef(ref);
  PullStream reader(cb);
  auto fed = streamPost(ctx,
                        fmt::format("/images/create?fromImage={}&tag={}", net::QueryEscape(name),
                                    net::QueryEscape(tag)),
                        {}, [&](std::string_view chunk) { return reader.Feed(chunk); });
  if (!fed) return fed;
  return reader.Finish();
}

Result<> Client::RemoveContainer(const Context& ctx, std::string_view id, bool force) const {
  auto seg = segment(id);
  if (!seg) return Fail(seg.error());
  auto a = call(ctx, "DELETE", fmt::format("/containers/{}?v=1&force={}", *seg, force ? 1 : 0), kErrorLimit, true);
  return acceptedOnly(a, {200, 204, 404});
}

Result<std::string> Client::create(const Context& ctx, const RunSpec& spec) const {
  std::string path = "/containers/create";
  if (!spec.Name.empty()) path += "?name=" + net::QueryEscape(spec.Name);
  auto a = call(ctx, "POST", path, kErrorLimit, false, base::Marshal(CreateBody(spec)));
  if (!a) return Fail(a.error());
  if (a->status != 201 && a->status != 200) return Fail(DaemonError(a->body));
  return ParseCreated(a->body);
}

Result<std::string> Client::Run(const Context& ctx, const RunSpec& spec) const {
  auto id = create(ctx, spec);
  if (!id) return Fail(id.error());
  if (auto st = Start(ctx, *id); !st) return Fail(st.error());
  return *id;
}

Result<> Client::Start(const Context& ctx, std::string_view id) const {
  auto seg = segment(id);
  if (!seg) return Fail(seg.error());
  auto a = call(ctx, "POST", fmt::format("/containers/{}/start", *seg), kErrorLimit, true);
  return acceptedOnly(a, {204, 304});
}

Result<> Client::EnsureNetwork(const Context& ctx, std::string_view name) const {
  auto seg = segment(name);
  if (!seg) return Fail(seg.error());
  auto a = call(ctx, "GET", "/networks/" + *seg, kErrorLimit, false);
  if (!a) return Fail(a.error());
  if (a->status == 200) return Ok();
  const Json body = Json::object({{"Name", std::string(name)},
                                  {"Driver", "bridge"},
                                  {"CheckDuplicate", true},
                                  {"Options", Json::object({{"com.docker.network.bridge.enable_icc", "false"}})}});
  auto made = call(ctx, "POST", "/networks/create", kErrorLimit, true, base::Marshal(body));
  // 409: someone else made it meanwhile.
  return acceptedOnly(made, {200, 201, 409});
}

Result<> Client::Build(const Context& ctx, std::string_view tag, const std::string& context_tar,
                       const BuildCallback& cb) const {
  if (tag.empty()) return Failf("docker: bad name {}", base::Quote(tag));
  BuildStream reader(cb);
  auto fed = streamPost(ctx, "/build?forcerm=1&rm=1&t=" + net::QueryEscape(tag), context_tar,
                        [&](std::string_view chunk) { return reader.Feed(chunk); }, "application/x-tar");
  if (!fed) return fed;
  return reader.Finish();
}

Result<Client::OnceResult> Client::RunOnce(const Context& ctx, const RunSpec& spec) const {
  auto id = create(ctx, spec);
  if (!id) return Fail(id.error());
  // Removed in every case, even when the caller's context has ended.
  struct Remover {
    const Client* c;
    std::string id;
    ~Remover() { (void)c->RemoveContainer(Context::Background(), id, true); }
  } remover{this, *id};
  if (auto st = Act(ctx, *id, "start"); !st) return Fail(st.error());
  auto seg = segment(*id);
  if (!seg) return Fail(seg.error());
  auto w = call(ctx, "POST", fmt::format("/containers/{}/wait", *seg), kErrorLimit, true);
  if (!w) return Fail(w.error());
  if (w->status != 200) return Fail(DaemonError(w->body));
  auto code = ParseWait(w->body);
  if (!code) return Fail(code.error());
  OnceResult out;
  out.run.ExitCode = *code;
  auto logs = Logs(ctx, *id, kRunOnceTail);
  if (logs) {
    out.run.Output = std::move(*logs);
  } else {
    out.read_error = logs.error();
  }
  return out;
}

// ---- commands inside a running container ----

namespace {

// The exec's id from the engine's create answer.
Result<std::string> parseExecID(std::string_view body) {
  return idIn(body, "exec response", "Id");
}

}  // namespace

Result<std::string> Client::createExec(const Context& ctx, std::string_view id, const std::vector<std::string>& cmd,
                                       bool with_stderr) const {
  auto seg = segment(id);
  if (!seg) return Fail(seg.error());
  const Json create = Json::object({{"AttachStdout", true}, {"AttachStderr", with_stderr}, {"Cmd", Json(cmd)}});
  auto made = call(ctx, "POST", fmt::format("/containers/{}/exec", *seg), kErrorLimit, true, base::Marshal(create));
  if (!made) return Fail(made.error());
  if (made->status != 200 && made->status != 201) return Fail(DaemonError(made->body));
  auto exec_id = parseExecID(made->body);
  if (!exec_id) return Fail(exec_id.error());
  return segment(*exec_id);
}

Result<ExecResult> Client::Exec(const Context& ctx, std::string_view id, const std::vector<std::string>& cmd) const {
  auto exec_seg = createExec(ctx, id, cmd, true);
  if (!exec_seg) return Fail(exec_seg.error());
  const Json start = Json::object({{"Detach", false}, {"Tty", false}});
  auto ran = call(ctx, "POST", fmt::format("/exec/{}/start", *exec_seg), kExecLimit, true, base::Marshal(start));
  if (!ran) return Fail(ran.error());
  if (ran->status != 200) return Fail(DaemonError(ran->body));
  ExecResult out;
  out.Output = Demux(ran->body);
  auto state = call(ctx, "GET", fmt::format("/exec/{}/json", *exec_seg), kErrorLimit, true);
  if (!state) {
    out.StateError = state.error();
  } else if (state->status != 200) {
    out.StateError = DaemonError(state->body);
  } else if (auto j = decodeObject(state->body, "exec state"); !j) {
    out.StateError = j.error();
  } else {
    out.ExitCode = num(*j, "ExitCode");
  }
  return out;
}

Result<> Client::ExecStream(const Context& ctx, std::string_view id, const std::vector<std::string>& cmd,
                            const DemuxStream::Sink& sink) const {
  auto exec_seg = createExec(ctx, id, cmd, false);
  if (!exec_seg) return Fail(exec_seg.error());
  DemuxStream demux(sink);
  const Json start = Json::object({{"Detach", false}, {"Tty", false}});
  auto fed = streamPost(ctx, fmt::format("/exec/{}/start", *exec_seg), base::Marshal(start),
                        [&](std::string_view chunk) { return demux.Feed(chunk); });
  if (!fed) return fed;
  return demux.Finish();
}

}  // namespace qvl::docker
