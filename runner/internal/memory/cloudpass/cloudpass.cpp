#include "runner/internal/memory/cloudpass/cloudpass.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/readat.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::cloudpass {
namespace {

using base::Json;

constexpr auto kPassTimeout = std::chrono::seconds(30);
constexpr auto kRecordingTimeout = std::chrono::seconds(300);
constexpr std::string_view kNotLinkedKeep = ", запись пока осталась на диске";
// Every WebM file begins with the EBML header's magic.
constexpr std::string_view kWebMMagic = "\x1A\x45\xDF\xA3";

using runnerkit::Refuse;

// The first `max` bytes of the body and whether more followed them.
struct Head {
  std::string data;
  bool more = false;
};

Result<Head> readHead(net::Request& r, size_t max) {
  Head h;
  h.data.resize(max);
  size_t have = 0;
  auto& body = r.Body();
  while (have < max) {
    auto n = body.Read(h.data.data() + have, max - have);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  h.data.resize(have);
  if (have == max) {
    char probe = 0;
    auto n = body.Read(&probe, 1);
    h.more = n && *n > 0;
  }
  return h;
}

// The machine's credential; none without a bearer token (a provider key
// alone links no machine).
std::optional<qvlauth::Credential> linked() {
  auto cred = qvlauth::ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "", Error("no credential"));
  if (!cred || cred->Bearer.empty()) return std::nullopt;
  return *cred;
}

bool isBase64(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

// The answer of a control-plane call: its status line and at most
// kMaxAnswer bytes of its body (what lies past them is not wanted, and a
// read that breaks off keeps what came).
struct Answer {
  int status = 0;
  std::string status_text;
  std::string body;
};

Result<Answer> send(const Context& ctx, net::ClientRequest& req) {
  Answer a;
  req.on_body = net::KeepUpTo(a.body, kMaxAnswer);
  net::Client client;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  a.status = resp->status;
  a.status_text = resp->status_text;
  return a;
}

// A JSON POST of `body` to the control plane's `path` as this machine;
// the answer is passed on as it came. `code` names the failures.
void passJSON(net::ResponseWriter& w, net::Request& r, const qvlauth::Credential& cred, std::string_view path,
              std::string body, std::string_view code) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = qvlauth::ControlURL() + std::string(path);
  req.body = std::move(body);
  req.header.Set("Content-Type", "application/json");
  cred.Apply(req.header);
  req.timeout = kPassTimeout;
  auto answer = send(r.Context(), req);
  if (!answer) return Refuse(w, 502, code, answer.error().Message());
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(answer->status);
  (void)w.Write(answer->body);
}

// The upload request's members; a member that is there must be a string
// (null reads as empty).
struct UploadRequest {
  std::string path, project, run, kase, env;
};

std::optional<UploadRequest> decodeUpload(std::string_view data) {
  auto v = base::DecodeFirst(data, kMaxUploadRequest);
  if (!v || !v->is_object()) return std::nullopt;
  UploadRequest u;
  const std::pair<const char*, std::string*> fields[] = {
      {"path", &u.path}, {"project", &u.project}, {"run", &u.run}, {"case", &u.kase}, {"env", &u.env}};
  for (const auto& [key, dest] : fields) {
    const Json* m = v->find(key);
    if (!m || m->is_null()) continue;
    if (!m->is_string()) return std::nullopt;
    *dest = m->as_string();
  }
  return u;
}

// Where `raw` lies beneath the workspaces root, by name only: a relative
// path is taken from the root, and the cleaned result must stay inside it.
// Returns the real root and the path relative to it.
std::optional<std::pair<std::string, std::string>> beneathRoot(const std::string& root, std::string_view raw) {
  if (raw.empty() || raw.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string clean_root = base::Clean(root);
  if (clean_root.empty() || clean_root.front() != '/') return std::nullopt;
  auto real_root = base::EvalSymlinks(clean_root);
  if (!real_root) return std::nullopt;
  const std::string joined = raw.front() == '/' ? base::Clean(raw) : base::Clean(base::Join(clean_root, raw));
  for (const std::string& r : {clean_root, *real_root}) {
    const std::string prefix = r == "/" ? "/" : r + "/";
    if (base::HasPrefix(joined, prefix) && joined.size() > prefix.size()) {
      return std::make_pair(*real_root, joined.substr(prefix.size()));
    }
  }
  return std::nullopt;
}

}  // namespace

Json Masked(Json v, bool keep_pictures) {
  if (!keep_pictures || !v.is_object()) {
    secretmask::MaskStrings(v);
    return v;
  }
  for (auto& [key, member] : v.items()) {
    if ((key == "image" || key == "thumb") && member.is_string() && isBase64(member.as_string())) continue;
    secretmask::MaskStrings(member);
  }
  return v;
}

void handleMediaPut(net::ResponseWriter& w, net::Request& r) {
  auto head = readHead(r, kMaxMediaBody);
  if (!head) return Refuse(w, 400, "bad_request", "не прочитал тело");
  // A body cut at the limit would reach the control plane as broken JSON:
  // it is refused whole instead.
  if (head->more) return Refuse(w, 413, "too_large", "the media upload is larger than 4 MiB");
  auto value = base::Unmarshal(head->data);
  if (!value || !value->is_object()) return Refuse(w, 400, "bad_request", "the media upload must be a JSON object");
  auto cred = linked();
  if (!cred) return Refuse(w, 409, "device_not_linked", kNotLinked);
  auto body = base::MarshalChecked(Masked(std::move(*value), true));
  if (!body) return Refuse(w, 500, "cloud_failed", body.error().Message());
  passJSON(w, r, *cred, "/api/media", std::move(*body), "cloud_failed");
}

void handleWorkSubmit(net::ResponseWriter& w, net::Request& r) {
  auto head = readHead(r, kMaxWorkBody);
  if (!head || base::TrimSpace(head->data).empty()) return Refuse(w, 400, "bad_request", "пустая заявка");
  auto value = base::Unmarshal(head->data);
  if (!value) return Refuse(w, 400, "bad_request", "заявка должна быть JSON");
  auto cred = linked();
  if (!cred) return Refuse(w, 409, "device_not_linked", kNotLinked);
  auto body = base::MarshalChecked(Masked(std::move(*value), false));
  if (!body) return Refuse(w, 500, "submit_failed", body.error().Message());
  passJSON(w, r, *cred, "/api/work", std::move(*body), "submit_failed");
}

void handleRecordingUpload(net::ResponseWriter& w, net::Request& r, const std::string& root) {
  auto head = readHead(r, kMaxUploadRequest);
  std::optional<UploadRequest> up;
  if (head) up = decodeUpload(head->data);
  if (!up) return Refuse(w, 400, "bad_request", "не разобрал заявку на заливку");
  if (up->project.empty()) return Refuse(w, 400, "bad_request", "project обязателен: без него записи негде лежать");
  auto where = beneathRoot(root, up->path);
  if (!where) return Refuse(w, 400, "bad_path", "путь ведёт наружу воркспейса");
  auto cred = linked();
  if (!cred) return Refuse(w, 409, "device_not_linked", std::string(kNotLinked) + std::string(kNotLinkedKeep));

  const auto& [real_root, rel] = *where;
  // The file is opened beneath the root by the kernel: a link that leads
  // out of it is refused like a name that does.
  auto fd = base::OpenBeneath(real_root, rel, O_RDONLY);
  if (!fd) {
    if (Is(fd.error(), base::ErrOutsideRoot)) return Refuse(w, 400, "bad_path", "путь ведёт наружу воркспейса");
    return Refuse(w, 404, "no_recording", "записи по этому пути нет");
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Refuse(w, 404, "no_recording", "записи по этому пути нет");
  }
  // A recording cannot go through the secret mask, so nothing but a WebM
  // file leaves under its name.
  char magic[4] = {};
  if (base::ReadAt(fd->get(), magic, sizeof magic, 0) != sizeof magic ||
      std::string_view(magic, sizeof magic) != kWebMMagic) {
    return Refuse(w, 400, "bad_request", "the file is not a WebM recording");
  }

  net::ClientRequest req;
  req.method = "POST";
  // The query leaves the machine too: its values go through the mask.
  auto q = [](const std::string& v) { return net::QueryEscape(secretmask::Mask(v).text); };
  req.url = qvlauth::ControlURL() + "/api/recordings?case=" + q(up->kase) + "&env=" + q(up->env) +
            "&project=" + q(up->project) + "&run=" + q(up->run);
  req.header.Set("Content-Type", "video/webm");
  cred->Apply(req.header);
  req.timeout = kRecordingTimeout;
  // The file is streamed from its descriptor, never held whole in memory.
  const int file = fd->get();
  off_t offset = 0;
  req.body_size = st.st_size;
  req.body_source = [file, &offset](char* buf, size_t n) -> Result<size_t> {
    int err = 0;
    const size_t got = base::ReadAt(file, buf, n, offset, &err);
    if (err != 0) return Fail(Errorf("read the recording: {}", std::strerror(err)));
    offset += static_cast<off_t>(got);
    return got;
  };
  auto answer = send(r.Context(), req);
  if (!answer) return Refuse(w, 502, "upload_failed", answer.error().Message());
  if (answer->status >= 300) {
    return Refuse(w, 502, "upload_failed", "облако отказало (" + answer->status_text + "): " + answer->body);
  }
  auto got = base::Unmarshal(answer->body);
  const Json* url = got && got->is_object() ? got->find("url") : nullptr;
  if (!url || !url->is_string() || url->as_string().empty()) {
    return Refuse(w, 502, "upload_failed", "облако ответило без адреса записи");
  }
  // The recording leaves the disk only now, and only when the entry still
  // is the file that was sent.
  const std::string parent = base::Dir(rel) == "." ? "" : base::Dir(rel);
  if (auto dir = base::OpenBeneath(real_root, parent, O_PATH | O_DIRECTORY)) {
    struct stat now{};
    const std::string name = base::Base(rel);
    if (::fstatat(dir->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino) {
      (void)base::RemoveAt(dir->get(), name);
    }
  }
  Json out = Json::object();
  out["id"] = (*got)["id"];
  out["url"] = *url;
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

}  // namespace qvl::cloudpass
