#include "runner/internal/models/catalog/catalog.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/keep_answer.hpp"

namespace qvl::catalog {

namespace {

// The hub's file list is read up to this many bytes, a page at a time.
constexpr size_t kHubListLimit = size_t{4} << 20;
// A folder is read for at most this many pages: far more than any model
// repository holds, and a hub that links page to page forever stops here.
constexpr int kHubListPages = 1000;

Entry CatalogEntry(std::string id, std::string_view kind, std::string label, std::string repo, std::string file,
                   int64_t size, std::string note, int dim = 0) {
  Entry e;
  e.ID = std::move(id);
  e.Kind = std::string(kind);
  e.Label = std::move(label);
  e.Repo = std::move(repo);
  e.File = std::move(file);
  e.Size = size;
  e.Note = std::move(note);
  e.Engine = EngineOf(kind);
  e.Dim = dim;
  return e;
}

std::vector<Entry> BuildCatalog() {
  std::vector<Entry> c;
  c.push_back(CatalogEntry("qwen2.5-0.5b", kLLM, "Qwen 2.5 0.5B Instruct (Q4_K_M)", "Qwen/Qwen2.5-0.5B-Instruct-GGUF",
                           "qwen2.5-0.5b-instruct-q4_k_m.gguf", 491400032,
                           "the smallest chat model that still answers in sentences; 0.5 GB, runs on any CPU"));
  c.push_back(CatalogEntry("qwen2.5-0.5b-q8", kLLM, "Qwen 2.5 0.5B Instruct (Q8_0)", "Qwen/Qwen2.5-0.5B-Instruct-GGUF",
                           "qwen2.5-0.5b-instruct-q8_0.gguf", 675710816,
                           "same model, less quantised: better answers for 0.2 GB more"));
  c.push_back(CatalogEntry(
      "qwen3.5-0.8b", kLLM, "Qwen 3.5 0.8B (Q4_K_M)", "unsloth/Qwen3.5-0.8B-GGUF", "Qwen3.5-0.8B-Q4_K_M.gguf", 532517120,
      "the router tier: decides local or cloud and which skill, too small to be the answer itself; 0.5 GB"));
  c.push_back(CatalogEntry("qwen3.5-2b", kLLM, "Qwen 3.5 2B (Q4_K_M)", "unsloth/Qwen3.5-2B-GGUF",
                           "Qwen3.5-2B-Q4_K_M.gguf", 1280835840,
                           "the phone tier: tasks, notes, reading messages; 1.3 GB"));
  c.push_back(CatalogEntry("qwen3.5-4b", kLLM, "Qwen 3.5 4B (Q4_K_M)", "unsloth/Qwen3.5-4B-GGUF",
                           "Qwen3.5-4B-Q4_K_M.gguf", 2740937888,
                           "the laptop tier: the same work over longer notes and a bigger memory; 2.7 GB"));
  // whisper.cpp publishes its ggml models in its own hub repository.
  c.push_back(CatalogEntry("whisper-tiny", kSpeech, "Whisper tiny (ggml)", "ggerganov/whisper.cpp", "ggml-tiny.bin",
                           77691713, "speech to text in 75 MB; rough on accents, instant on a CPU"));
  c.push_back(CatalogEntry("whisper-base", kSpeech, "Whisper base (ggml)", "ggerganov/whisper.cpp", "ggml-base.bin",
                           147951465, "the dictation model the desktop installs; 142 MB"));
  // The repository that publishes this GGUF is the maker's choice and not
  // known here: until it is set, the entry has no hub source.
  c.push_back(CatalogEntry("e5-small", kEmbed, "multilingual-e5-small (Q8_0)", "", "multilingual-e5-small-Q8_0.gguf",
                           131953504,
                           "384-dimension multilingual vectors for recall; the same bytes qvl-embed has shipped with "
                           "since August",
                           384));
  return c;
}

bool ValidKind(std::string_view k) { return k == kLLM || k == kEmbed || k == kSpeech || k == kAdapter; }

// What of an address decides where a request goes.
struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  int port = 0;        // the scheme's own port when none is written
  // "scheme://authority" as written, for a link that is only a path.
  std::string_view written;
};

bool SameOrigin(const Origin& a, const Origin& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// The origin of an absolute http(s) address; nothing for any other text,
// for bytes no address holds, and for an address with user information,
// which a link has no business carrying.
std::optional<Origin> OriginOf(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = base::ToLower(url.substr(0, sep));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  o.written = url.substr(0, sep + 3 + authority.size());
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return std::nullopt;
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!IsHostChar(c)) return std::nullopt;
    }
  }
  if (host.empty() || host == "[]") return std::nullopt;
  o.host = base::ToLower(host);
  if (port.empty()) {
    o.port = o.scheme == "https" ? 443 : 80;
  } else {
    if (port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      o.port = o.port * 10 + (c - '0');
    }
    if (o.port < 1 || o.port > 65535) return std::nullopt;
  }
  return o;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void SkipBlanks(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// The target of the first link in a Link header whose rel holds "next"
// ("" when no link's does), or nothing when the header is not a list of
// `<target>; name=value; ...` links. A value is a token or a quoted
// string, which may hold commas, semicolons and escaped quotes; a link's
// rel is a blank-separated list of relation names in any letter case, and
// only its first rel counts.
std::optional<std::string> NextTarget(std::string_view s) {
  std::string next;
  bool have_next = false;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    if (i == s.size()) break;
    if (s[i] != '<') return std::nullopt;
    const size_t close = s.find('>', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view target = s.substr(i + 1, close - i - 1);
    i = close + 1;
    bool rel_seen = false;
    bool is_next = false;
    for (;;) {
      SkipBlanks(s, i);
      if (i == s.size() || s[i] == ',') break;
      if (s[i] != ';') return std::nullopt;
      ++i;
      SkipBlanks(s, i);
      const size_t name_at = i;
      while (i < s.size() && IsTokenChar(s[i])) ++i;
      if (i == name_at) return std::nullopt;
      const std::string_view name = s.substr(name_at, i - name_at);
      SkipBlanks(s, i);
      std::string value;
      if (i < s.size() && s[i] == '=') {
        ++i;
        SkipBlanks(s, i);
        if (i < s.size() && s[i] == '"') {
          ++i;
          bool closed = false;
          while (i < s.size()) {
            char c = s[i++];
            if (c == '"') {
              closed = true;
              break;
            }
            if (c == '\\') {
              if (i == s.size()) return std::nullopt;
              c = s[i++];
            }
            value.push_back(c);
          }
          if (!closed) return std::nullopt;
        } else {
          const size_t value_at = i;
          while (i < s.size() && IsTokenChar(s[i])) ++i;
          if (i == value_at) return std::nullopt;
          value = std::string(s.substr(value_at, i - value_at));
        }
      }
      if (!base::EqualFoldASCII(name, "rel") || rel_seen) continue;
      rel_seen = true;
      for (const std::string& rel : base::Fields(value)) {
        if (base::EqualFoldASCII(rel, "next")) is_next = true;
      }
    }
    if (is_next && !have_next) {
      next = std::string(target);
      have_next = true;
    }
  }
  return next;
}

// Where `file` is in one page of the hub's file list; nothing when it is
// not on the page.
Result<std::optional<HubFile>> FindInListing(std::string_view body, std::string_view file) {
  auto doc = base::Unmarshal(body);
  if (!doc) return Fail(Wrap(doc.error(), "the hub's file list did not parse"));
  if (!doc->is_array()) {
    return Fail(Wrap(base::WrongTypeError(*doc, {}, "list"), "the hub's file list did not parse"));
  }
  for (const base::Json& el : doc->as_array()) {
    const base::Json* path = el.find("path");
    if (path == nullptr || !path->is_string() || path->as_string() != file) continue;
    HubFile out;
    const base::Json* size = el.find("size");
    if (size != nullptr && size->is_number()) out.Size = size->as_int();
    if (const base::Json* lfs = el.find("lfs"); lfs != nullptr && lfs->is_object()) {
      out.SHA256 = lfs->value("oid", std::string());
    }
    return std::optional<HubFile>(std::move(out));
  }
  return std::optional<HubFile>();
}

}  // namespace

std::string_view LastElement(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

base::Json ToJSON(const Entry& e) {
  static constexpr auto kFields = base::JsonFields(
      base::Key("note", &Entry::Note), base::Key("engine", &Entry::Engine), base::OmitEmpty("dim", &Entry::Dim),
      base::OmitEmpty("base", &Entry::Base), base::OmitEmpty("baseSha256", &Entry::BaseSHA256));
  base::Json j = base::EncodeFields(e, kSourceFields);
  base::AppendFields(j, e, kFields);
  return j;
}

const std::vector<Entry>& Catalog() {
  static const std::vector<Entry> kCatalog = BuildCatalog();
  return kCatalog;
}

bool IsCatalogID(std::string_view id) {
  const auto& c = Catalog();
  return std::any_of(c.begin(), c.end(), [&](const Entry& e) { return e.ID == id; });
}

std::string EngineOf(std::string_view kind) {
  if (kind == kEmbed) return "qvl-embed";
  if (kind == kSpeech) return "qvl-voice";
  return "llama-server";
}

Result<Entry> Resolve(std::string_view name_in, std::string_view kind, const Digests* digests) {
  const std::string name = base::TrimSpace(name_in);
  if (name.empty()) return Failf("name the model: a catalog id like whisper-tiny, or owner/repo:file from Hugging Face");
  for (const Entry& e : Catalog()) {
    if (e.ID != name) continue;
    if (!kind.empty() && kind != e.Kind) return Failf("{} is a {} model, not {}", e.ID, e.Kind, kind);
    Entry out = e;
    if (digests != nullptr) {
      if (auto it = digests->find(e.ID); it != digests->end()) out.SHA256 = it->second;
    }
    return out;
  }
  const size_t colon = name.find(':');
  const auto not_a_name = [&] {
    return Failf("{} is neither a catalog id nor owner/repo:file; `qvl models` lists the catalog", base::Quote(name));
  };
  if (colon == std::string::npos) return not_a_name();
  const std::string_view repo = std::string_view(name).substr(0, colon);
  const std::string_view file = std::string_view(name).substr(colon + 1);
  if (std::count(repo.begin(), repo.end(), '/') != 1 || file.empty() || base::Contains(file, "..") ||
      file.front() == '/') {
    return not_a_name();
  }
  const size_t slash = repo.find('/');
  if (slash == 0 || slash + 1 == repo.size() || repo.find_first_of(" \t\\") != std::string_view::npos) {
    return Failf("{} is not a Hugging Face repository id (owner/repo)", base::Quote(repo));
  }
  std::string settled;
  if (kind.empty()) {
    const std::string_view last = LastElement(file);
    if (base::HasPrefix(last, "ggml-") && base::HasSuffix(file, ".bin")) {
      settled = std::string(kSpeech);
    } else if (base::HasSuffix(base::ToLower(file), ".gguf")) {
      settled = std::string(kLLM);
    } else {
      return Failf("cannot tell what {} is for; say --kind llm, speech or embed", file);
    }
  } else if (ValidKind(kind)) {
    settled = std::string(kind);
  } else {
    return Failf("kind must be llm, speech or embed, not {}", base::Quote(kind));
  }
  Entry e;
  e.Note = std::string(kHubNote);
  e.ID = name;
  e.Kind = settled;
  e.Label = std::string(LastElement(file));
  e.Repo = std::string(repo);
  e.File = std::string(file);
  e.Engine = EngineOf(settled);
  return e;
}

std::string Slug(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == '/' || c == ':' || c == '\\') {
      out += "--";
    } else if (c == ' ') {
      out += '-';
    } else {
      out += c;
    }
  }
  return out;
}

Result<HubFile> ParseHubListing(std::string_view body, std::string_view repo, std::string_view file) {
  auto found = FindInListing(body, file);
  if (!found) return Fail(found.error());
  if (!*found) return Failf("{} has no file named {}", repo, file);
  return **found;
}

std::string NextHubPage(std::string_view link, std::string_view hub) {
  const auto target = NextTarget(link);
  if (!target || target->empty()) return "";
  const auto want = OriginOf(hub);
  if (!want) return "";
  std::string url = *target;
  // A path (not "//host...", which names a host) is a page of the hub itself.
  if (url.front() == '/' && (url.size() == 1 || url[1] != '/')) url = std::string(want->written) + url;
  const auto got = OriginOf(url);
  if (!got || !SameOrigin(*got, *want)) return "";
  return url;
}

Result<HubFile> HubRecord(const Context& ctx, const net::Client& client, std::string_view hub, std::string_view repo,
                          std::string_view file) {
  std::string_view base = hub;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = std::string(base) + "/api/models/" + std::string(repo) + "/tree/main";
  // The folder's segments are escaped as the file's are for its download:
  // a blank, "#" or "?" in a name would cut or break the address, and the
  // listing of a file that is there would fail.
  if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    for (const std::string& seg : base::Split(file.substr(0, slash), "/")) url += "/" + net::PathEscape(seg);
  }
  // A folder longer than a page comes with a Link to the next page: without
  // following it, a file past the first page would read as missing.
  for (int page = 1;; ++page) {
    net::ClientRequest req;
    req.url = url;
    auto resp = net::DoKeeping(ctx, client, std::move(req), kHubListLimit);
    if (!resp) return Fail(Wrap(resp.error(), "the hub did not answer"));
    if (resp->status != 200) return Failf("the hub answered {} for {}", resp->status_text, repo);
    auto found = FindInListing(resp->body, file);
    if (!found) return Fail(found.error());
    if (*found) return **found;
    std::string next = NextHubPage(base::Join(resp->header.Values("Link"), ", "), base);
    if (next.empty()) return Failf("{} has no file named {}", repo, file);
    if (page == kHubListPages) {
      return Failf("the hub's file list of {} runs past {} pages without {}; it was not read further", repo,
                   kHubListPages, file);
    }
    url = std::move(next);
  }
}

std::string FileURL(std::string_view hub, std::string_view repo, std::string_view file) {
  std::string_view base = hub;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out = std::string(base) + "/" + std::string(repo) + "/resolve/main/";
  bool first = true;
  for (const std::string& seg : base::Split(file, "/")) {
    if (!first) out += '/';
    first = false;
    out += net::PathEscape(seg);
  }
  return out;
}

}  // namespace qvl::catalog
