// The models of the local Ollama server: offered only when the public
// registry gives back exactly what is removed. Ollama's own files are read
// to prove what a model is and when it was last used; removal and pull go
// through its API.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/base/tree.hpp"
#include "platform/net/keep_answer.hpp"
#include "platform/net/loopback.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"

namespace qvl::reclaim {
namespace {

constexpr base::Duration kGetLimit = std::chrono::seconds(20);
constexpr base::Duration kDeleteLimit = std::chrono::seconds(60);
// The client's overall limit; every request but a pull stays under it.
constexpr base::Duration kClientLimit = std::chrono::seconds(30);
// Answers are read up to these bounds and cut there, so an oversized JSON
// answer fails to decode rather than fill memory.
constexpr size_t kMaxBody = size_t{8} << 20;
// A pull is asked for with streaming off, so its answer is one short JSON reply and needs far less
// room than a listing or a manifest.
constexpr size_t kMaxPullReply = size_t{1} << 20;
constexpr size_t kMaxLedgerLine = size_t{4} << 20;
constexpr uint16_t kDefaultPort = 11434;

// Group 1 is the optional namespace, 2 the model, 3 the tag. "llama3:8b" gives "", "llama3" and
// "8b"; "me/tuned:Q4" gives "me", "tuned" and "Q4". The tag is required, capitals are accepted
// only there, and a name with two slashes, such as one that starts with a host, does not match.
constinit const base::LazyRegex kPlainName(
    R"(^(?:([a-z0-9][a-z0-9._-]*)/)?([a-z0-9][a-z0-9._-]*):([A-Za-z0-9][A-Za-z0-9._-]*)$)");

// Turns each way of not getting an answer into an error: a failed request, any status but 200
// (named with the path), and a body that is not JSON. The callers then only have to look at the
// shape of the document.
Result<base::Json> Get(const Context& ctx, const Ollama& o, std::string_view path) {
  net::ClientRequest req;
  req.url = o.API + std::string(path);
  req.timeout = std::min(kGetLimit, kClientLimit);
  auto got = net::DoKeeping(ctx, o.Client, std::move(req), kMaxBody);
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail(Errorf("{}: {}", path, got->status_text));
  return base::Unmarshal(got->body);
}

// The name goes out under both "model" and "name", with the same value. An absent `stream` leaves
// the key out altogether instead of sending false.
std::string JsonBody(const std::string& name, std::optional<bool> stream) {
  base::Json::Object o;
  o.emplace_back("model", name);
  o.emplace_back("name", name);
  if (stream) o.emplace_back("stream", *stream);
  return base::Marshal(base::Json(std::move(o)));
}

// An unreachable server becomes an item like the others; its filled `Keep` is what stops it from
// being offered for removal.
Item ServerEntry(const Error& e) {
  Item it;
  it.Provider = "ollama";
  it.Ref = "ollama";
  it.Kind = "server";
  it.Keep = fmt::format("Ollama does not answer on this machine: {}", e.Message());
  return it;
}

// For a model that has no listing entry to judge: digest, sizes and times stay at their defaults,
// and the reason is always given, so the item cannot pass for removable.
Item BareModel(const std::string& name, std::string keep) {
  Item it;
  it.Provider = "ollama";
  it.Ref = name;
  it.Keep = std::move(keep);
  return it;
}

}  // namespace

// Reads in 64 KiB chunks and hands `fn` each line without its newline, empty lines included. The
// view points into a buffer that is changed afterwards, so `fn` must copy whatever it wants to
// keep. On an error the lines before it have already been delivered.
Result<> eachLine(const std::string& path, size_t max_line, const std::function<void(std::string_view line)>& fn) {
  int raw;
  do {
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  base::Fd fd(raw);
  if (!fd) return Fail(ErrnoError("open", path, errno));
  std::string pending;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    pending.append(buf, size_t(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > max_line) return Fail(Errorf("{}: a line is longer than {} bytes", path, max_line));
      fn(std::string_view(pending).substr(start, nl - start));
    }
    // Only the unfinished line is carried into the next chunk. Checking its length here, before a
    // newline has been seen, bounds the buffer to about `max_line` plus one chunk even for a file
    // with no newline at all.
    pending.erase(0, start);
    if (pending.size() > max_line) return Fail(Errorf("{}: a line is longer than {} bytes", path, max_line));
  }
  // The last line may lack its newline; it is still delivered.
  if (!pending.empty()) fn(pending);
  return Ok();
}

Result<std::string> localAPI(std::string_view value) {
  const std::string v = base::TrimSpace(value);
  if (v.empty()) return fmt::format("http://127.0.0.1:{}", kDefaultPort);
  const std::string raw = v.find("://") == std::string::npos ? "http://" + v : v;
  auto bad = [&](std::string_view why) { return Fail(Errorf("OLLAMA_HOST {}: {}", base::Quote(v), why)); };

  const size_t scheme_end = raw.find("://");
  const std::string scheme = raw.substr(0, scheme_end);
  if (scheme.empty() || !base::Regex::MustCompile("^[A-Za-z][A-Za-z0-9+.-]*$").Match(scheme)) {
    return bad("missing protocol scheme");
  }
  std::string authority = raw.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host, port;
  if (authority.starts_with('[')) {
    // Brackets mark an IPv6 address, whose own colons must not be taken for the port separator:
    // "[::1]:8080" gives host "::1" and port "8080".
    const size_t close = authority.find(']');
    if (close == std::string::npos) return bad("missing ']' in host");
    host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return bad("invalid port after host");
      port = rest.substr(1);
    }
  } else {
    // Here the last colon splits off the port, so an IPv6 address has to come in brackets: a bare
    // "::1" would split into host ":" and port "1".
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  // The order matters: the length and digit tests run first, so std::stoi sees one to five digits
  // and can neither throw nor overflow. "70000" then fails on its value, "+80" on its sign. An
  // empty port, as in "localhost:", passes and gets the default below.
  if (!port.empty() && (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return c >= '0' && c <= '9';
      }) || std::stoi(port) > 65535)) {
    return bad(fmt::format("invalid port {} after host", base::Quote(":" + port)));
  }
  const std::string lower = base::ToLower(host);
  if (lower == "localhost" || lower == "0.0.0.0" || lower.empty()) {
    host = "127.0.0.1";
  } else if (!net::IsLoopbackIP(host)) {
    return Fail(Errorf("OLLAMA_HOST points at {}, which is not this machine; its models are not ours to remove",
                       base::Quote(host)));
  }
  if (port.empty()) port = std::to_string(kDefaultPort);
  // A colon in the host can only mean IPv6 at this point, and a URL needs the brackets back around
  // it.
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

// Only reads the environment and builds paths; no request is sent, so success does not mean that a
// server is running. An OLLAMA_MODELS that is set but empty counts as unset.
Result<std::shared_ptr<Ollama>> LocalOllama() {
  const char* env_host = std::getenv("OLLAMA_HOST");
  auto api = localAPI(env_host != nullptr ? env_host : "");
  if (!api) return Fail(api.error());
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  auto o = std::make_shared<Ollama>();
  o->API = *api;
  const char* models = std::getenv("OLLAMA_MODELS");
  o->ModelsDir = models != nullptr && *models != '\0' ? std::string(models) : base::Join(*home, ".ollama", "models");
  o->LedgerPath = base::Join(*home, ".quorvel", "usage.jsonl");
  o->Registry = std::string(kOllamaRegistry);
  return o;
}

// The pattern allows dots inside a part, so "a..b:x" would match it; the separate test refuses two
// dots in a row. Names that pass become parts of file paths and URLs, which is why the path
// builders, the removal and the pull all ask here first.
bool plainName(std::string_view name) {
  return name.find("..") == std::string_view::npos && kPlainName->Match(name);
}

// "llama3:8b" gives "library/llama3/manifests/8b": a name without a namespace lives under
// "library". A name that is not plain gives "". The match can be dereferenced because plainName
// has just run the same pattern.
std::string registryPath(std::string_view name) {
  if (!plainName(name)) return "";
  auto m = kPlainName->FindSubmatch(name);
  const std::string ns = (*m)[1].empty() ? "library" : (*m)[1];
  return fmt::format("{}/{}/manifests/{}", ns, (*m)[2], (*m)[3]);
}

// "llama3:8b" lies at manifests/registry.ollama.ai/library/llama3/8b inside the model folder.
// Callers have to handle the "" that a name that is not plain gives.
std::string manifestFile(const Ollama& o, std::string_view name) {
  if (!plainName(name)) return "";
  auto m = kPlainName->FindSubmatch(name);
  const std::string ns = (*m)[1].empty() ? "library" : (*m)[1];
  return base::Join(o.ModelsDir, "manifests", kOllamaRegistryHost, ns, (*m)[2], (*m)[3]);
}

// A digest "sha256:ab" is stored in a file named "sha256-ab"; only the first colon is replaced.
std::string blobFile(const Ollama& o, std::string_view digest) {
  std::string file(digest);
  if (const size_t colon = file.find(':'); colon != std::string::npos) file[colon] = '-';
  return base::Join(o.ModelsDir, "blobs", file);
}

// Lists the config blob first, then the layers in their order. A digest that occurs twice is kept
// once, with its first size, so it is not counted double in the sums of evaluateModel or in
// blobOwners. Entries without a digest are passed over, and a size that is no number counts as 0.
Result<blobSet> parseManifest(std::string_view text) {
  auto doc = base::Unmarshal(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal {} into a manifest", doc->type_name()));
  blobSet blobs;
  auto add = [&](const base::Json& b) {
    if (!b.is_object()) return;
    const std::string digest = b.value("digest", std::string());
    if (digest.empty()) return;
    for (const auto& [d, _] : blobs) {
      if (d == digest) return;
    }
    const base::Json& size = b["size"];
    blobs.emplace_back(digest, size.is_number() ? size.as_int() : 0);
  };
  add((*doc)["config"]);
  if (const base::Json& layers = (*doc)["layers"]; layers.is_array()) {
    for (const auto& l : layers.as_array()) add(l);
  }
  return blobs;
}

// Counts for each digest how many manifests name it. Since parseManifest drops repeats, two tags
// on the same weights give exactly 2. The whole manifests tree is walked, so models from other
// registries count as owners too. Files that cannot be read or parsed add nothing.
std::map<std::string, int, std::less<>> blobOwners(const Ollama& o) {
  std::map<std::string, int, std::less<>> owners;
  (void)base::WalkNoFollow(
      base::Join(o.ModelsDir, "manifests"),
      [&](const base::WalkEntry& e) -> Result<base::WalkNext> {
        if (!e.info.is_regular) return base::WalkNext::kContinue;
        auto text = base::ReadFileLimit(e.path, kMaxBody);
        if (!text) return base::WalkNext::kContinue;
        auto blobs = parseManifest(*text);
        if (!blobs) return base::WalkNext::kContinue;
        for (const auto& [d, _] : *blobs) ++owners[d];
        return base::WalkNext::kContinue;
      },
      [](const std::string&, const Error&) -> Result<> { return Ok(); });
  return owners;
}

// A ledger line may leave out the default tag: for "llama3:latest" lines naming "llama3" count as
// well, while "llama3:8b" needs an exact match. The result is the greatest time, whatever the
// order of the lines. A missing ledger gives the zero time, which moves nothing forward in
// evaluateModel.
base::Time lastUsedInLedger(const std::string& ledger, std::string_view name) {
  base::Time latest;
  std::string_view bare = name;
  const bool has_latest = bare.ends_with(":latest");
  if (has_latest) bare.remove_suffix(std::string_view(":latest").size());
  (void)eachLine(ledger, kMaxLedgerLine, [&](std::string_view line) {
    auto doc = base::Unmarshal(line);
    if (!doc || !doc->is_object()) return;
    const base::Json& model = (*doc)["model"];
    const base::Json& at = (*doc)["finishedAt"];
    if (!model.is_string() || !at.is_string()) return;
    if (model.as_string() != name && !(has_latest && model.as_string() == bare)) return;
    auto t = base::ParseRFC3339(at.as_string());
    if (t && t->After(latest)) latest = *t;
  });
  return latest;
}

std::optional<base::Time> accessTime(const std::string& path) {
  // Every system this runs on keeps an access time in the file's status;
  // a volume mounted noatime keeps it old, which only makes a model look
  // busier than it is.
  auto info = base::Lstat(path);
  if (!info) return std::nullopt;
  return info->atime;
}

// An answer without a "models" array gives an empty list, not an error. A time that does not parse
// leaves `Modified` at zero, so the other signs of use decide.
Result<std::vector<listedModel>> listModels(const Context& ctx, const Ollama& o) {
  auto doc = Get(ctx, o, "/api/tags");
  if (!doc) return Fail(doc.error());
  std::vector<listedModel> out;
  if (const base::Json& models = (*doc)["models"]; models.is_array()) {
    for (const auto& m : models.as_array()) {
      if (!m.is_object()) continue;
      listedModel lm;
      lm.Name = m.value("name", std::string());
      lm.Digest = m.value("digest", std::string());
      if (auto t = base::ParseRFC3339(m.value("modified_at", std::string()))) lm.Modified = *t;
      out.push_back(std::move(lm));
    }
  }
  return out;
}

// The error is passed on instead of an empty set: evaluateModel must tell "nothing is loaded" from
// "cannot tell", because the second keeps the model.
Result<std::set<std::string, std::less<>>> loaded(const Context& ctx, const Ollama& o) {
  auto doc = Get(ctx, o, "/api/ps");
  if (!doc) return Fail(doc.error());
  std::set<std::string, std::less<>> names;
  if (const base::Json& models = (*doc)["models"]; models.is_array()) {
    for (const auto& m : models.as_array()) {
      if (m.is_object()) names.insert(m.value("name", std::string()));
    }
  }
  return names;
}

// Has three outcomes: an error when the registry could not be asked, an empty optional when it
// does not have the model (404, or a name that is not plain), and otherwise the digest of what it
// serves now.
Result<std::optional<std::string>> registryDigest(const Context& ctx, const Ollama& o, std::string_view name) {
  const std::string path = registryPath(name);
  if (path.empty()) return std::optional<std::string>();
  net::ClientRequest req;
  std::string_view registry = o.Registry;
  while (registry.ends_with('/')) registry.remove_suffix(1);
  req.url = fmt::format("{}/v2/{}", registry, path);
  // The digest is taken over the raw bytes of the answer, so the registry must send the manifest
  // in the form whose hash Ollama lists; another representation would hash differently.
  req.header.Set("Accept", "application/vnd.docker.distribution.manifest.v2+json");
  req.timeout = kGetLimit;
  auto got = net::DoKeeping(ctx, o.Client, std::move(req), kMaxBody);
  if (!got) return Fail(got.error());
  if (got->status == 404) return std::optional<std::string>();
  if (got->status != 200) return Fail(Errorf("registry answered {}", got->status_text));
  return std::optional<std::string>(base::Sha256Hex(got->body));
}

// Each test that fails fills `Keep` and returns at once; a model that reaches the end with `Keep`
// empty can go. The local tests come first, so the registry is asked only about models whose files
// already agree with the listing. Whatever was filled in before a refusal stays in the item.
Item evaluateModel(const Context& ctx, const Ollama& o, const listedModel& m, const Options& opts,
                   const Result<std::set<std::string, std::less<>>>& loaded_now,
                   const std::map<std::string, int, std::less<>>& owners) {
  Item it;
  it.Provider = "ollama";
  it.Kind = "model";
  it.Ref = m.Name;
  it.Digest = m.Digest;
  it.Restore = "ollama pull " + m.Name;
  // This is the starting point; blob read times and the ledger can only move it later, never
  // earlier.
  it.LastTouched = m.Modified;

  if (!plainName(m.Name)) {
    it.Keep = fmt::format("not a plain {} name; this package only knows how to bring those back",
                          kOllamaRegistryHost);
    return it;
  }
  auto text = base::ReadFileLimit(manifestFile(o, m.Name), kMaxBody);
  if (!text) {
    it.Keep = fmt::format("its manifest is not where it should be: {}", text.error().Message());
    return it;
  }
  auto blobs = parseManifest(*text);
  if (!blobs) {
    it.Keep = fmt::format("its manifest cannot be read: {}", blobs.error().Message());
    return it;
  }
  // The sizes are what Ollama's manifest says: their sums hold at the bound.
  for (const auto& [digest, size] : *blobs) {
    it.Bytes = base::SatAdd(it.Bytes, size);
    auto owned = owners.find(digest);
    // A blob shared with another manifest stays on disk after the removal, so it counts in `Bytes`
    // but not in `Frees`. With 4 GB of weights under two tags and a config of 500 bytes of its
    // own, `Bytes` holds both and `Frees` only the 500.
    if (owned == owners.end() || owned->second <= 1) it.Frees = base::SatAdd(it.Frees, size);
    const std::string file = blobFile(o, digest);
    if (!base::Lstat(file)) continue;
    auto read_at = accessTime(file);
    if (!read_at) {
      it.Keep = "this system does not say when the weights were last read, so the model cannot be proven idle";
      return it;
    }
    if (read_at->After(it.LastTouched)) it.LastTouched = *read_at;
  }
  // The listed digest is the SHA-256 of the manifest file's bytes. Together with the registry
  // comparison below, this proves that the listing, the disk and the registry all mean the same
  // model.
  if (base::Sha256Hex(*text) != m.Digest) {
    it.Keep = "Ollama and its files disagree about what this model is";
    return it;
  }
  if (auto used = lastUsedInLedger(o.LedgerPath, m.Name); used.After(it.LastTouched)) it.LastTouched = used;
  auto remote = registryDigest(ctx, o, m.Name);
  if (!remote) {
    it.Keep = fmt::format("cannot ask the registry whether it still has this model: {}", remote.error().Message());
    return it;
  }
  // The empty optional must be tested before it is dereferenced; a missing model and a different
  // digest both mean that a pull would not restore this one.
  if (!*remote || **remote != m.Digest) {
    it.Keep = "the registry cannot give it back: it was made on this machine, or the tag has moved since the pull";
    return it;
  }
  const base::Duration quiet = opts.idle();
  const base::Duration since = base::Time::Now().Sub(it.LastTouched);
  // A model quiet for exactly the limit is offered. A last touch in the future gives a negative
  // age, so that model stays.
  if (since < quiet) {
    it.Keep = fmt::format("touched {} ago, offered after {} of quiet", roundDays(since), roundDays(quiet));
    return it;
  }
  if (!loaded_now) {
    it.Keep = fmt::format("cannot tell whether it is loaded: {}", loaded_now.error().Message());
    return it;
  }
  if (loaded_now->contains(m.Name)) {
    it.Keep = "in use: the model is loaded in memory right now";
    return it;
  }
  return it;
}

// The loaded set and the owner counts are fetched once and shared by all models, which saves a
// request and a folder walk for each. A failed listing ends the scan with the server entry alone.
std::vector<Item> scanOllama(const Context& ctx, const Ollama& o, const Options& opts) {
  auto models = listModels(ctx, o);
  if (!models) return {ServerEntry(models.error())};
  const auto loaded_now = loaded(ctx, o);
  const auto owners = blobOwners(o);
  std::vector<Item> items;
  items.reserve(models->size());
  for (const auto& m : *models) items.push_back(evaluateModel(ctx, o, m, opts, loaded_now, owners));
  return items;
}

// Takes nothing from the earlier scan except the name: the listing, the loaded set and the owner
// counts are read afresh, so a model used, moved or removed since then is seen as it is now.
Item reevaluateModel(const Context& ctx, const Ollama& o, const std::string& name, const Options& opts) {
  auto models = listModels(ctx, o);
  if (!models) return BareModel(name, fmt::format("Ollama does not answer on this machine: {}", models.error().Message()));
  for (const auto& m : *models) {
    if (m.Name == name) return evaluateModel(ctx, o, m, opts, loaded(ctx, o), blobOwners(o));
  }
  return BareModel(name, "the model is no longer there");
}

// Checks the form of the name and nothing else; whether the model may go has to be settled before
// the call, by evaluateModel.
Result<> removeModel(const Context& ctx, const Ollama& o, const std::string& name) {
  if (!plainName(name)) return Fail(Errorf("refused {}: not a plain registry name", base::Quote(name)));
  net::ClientRequest req;
  req.method = "DELETE";
  req.url = o.API + "/api/delete";
  req.header.Set("Content-Type", "application/json");
  req.body = JsonBody(name, std::nullopt);
  // The deadline of a removal is 60 s, but no request outlives the client's 30.
  req.timeout = std::min(kDeleteLimit, kClientLimit);
  auto got = net::DoKeeping(ctx, o.Client, std::move(req), kMaxBody);
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail(Errorf("ollama refused to remove {}: {}", name, got->status_text));
  return Ok();
}

// Returns the digest the server lists after the pull, not one taken from the reply, so the caller
// can compare it with what was removed.
Result<std::string> pull(const Context& ctx, const Ollama& o, const std::string& name) {
  if (!plainName(name)) return Fail(Errorf("refused {}: not a plain registry name", base::Quote(name)));
  net::ClientRequest req;
  req.method = "POST";
  req.url = o.API + "/api/pull";
  req.header.Set("Content-Type", "application/json");
  req.body = JsonBody(name, false);
  // A pull of many gigabytes takes as long as it takes: no limit at all.
  req.timeout = base::Duration::zero();
  auto got = net::DoKeeping(ctx, o.Client, std::move(req), kMaxPullReply);
  if (!got) return Fail(got.error());
  const std::string reply = base::TrimSpace(got->body);
  if (got->status != 200) return Fail(Errorf("ollama could not pull {}: {} {}", name, got->status_text, reply));
  // A failed pull can still come with status 200 and an error in the body. The raw text is
  // searched, so this works even when the reply is not a single valid JSON document.
  if (got->body.find("\"error\"") != std::string::npos) {
    return Fail(Errorf("ollama could not pull {}: {}", name, reply));
  }
  auto models = listModels(ctx, o);
  if (!models) return Fail(models.error());
  for (const auto& m : *models) {
    if (m.Name == name) return m.Digest;
  }
  return Fail(Error("the pull reported success but the model is not listed"));
}

}  // namespace qvl::reclaim
