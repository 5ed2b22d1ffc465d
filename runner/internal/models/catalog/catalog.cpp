/*
 * Turns a model name into an entry, either from a table compiled into the program or from the text
 * `owner/repo:file`, and asks the hub for one file's size and digest. Resolve uses no network: a
 * hub reference comes back with size 0 and no digest, and HubRecord looks those up from the
 * entry's repository and file. HubRecord and ParseHubListing share FindInListing, which tells "not
 * on this page" apart from "unreadable list", so that one can turn to the next page and the other
 * can report the file missing. The table is built once and then only read.
 */
#include "runner/internal/models/catalog/catalog.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/keep_answer.hpp"
#include "platform/net/link.hpp"

namespace qvl::catalog {

namespace {

// The hub's file list is read up to this many bytes, a page at a time.
constexpr size_t kHubListLimit = size_t{4} << 20;
// A folder is read for at most this many pages: far more than any model
// repository holds, and a hub that links page to page forever stops here.
constexpr int kHubListPages = 1000;

// Engine is derived from the kind, so the two cannot disagree in the table. URL, SHA256 and the
// base model's fields stay empty.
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

// Callers see the entries in this order. Ids must be unique, since Resolve stops at the first
// match. Sizes are exact bytes, while the notes round them: 2740937888 is the "2.7 GB" of
// qwen3.5-4b.
std::vector<Entry> BuildCatalog() {
  std::vector<Entry> c;
  c.push_back(CatalogEntry("qwen2.5-0.5b", kLLM, "Qwen 2.5 0.5B Instruct (Q4_K_M)", "Qwen/Qwen2.5-0.5B-Instruct-GGUF",
                           "qwen2.5-0.5b-instruct-q4_k_m.gguf", 491400032,
                           "the smallest chat model that still answers in sentences; 0.5 GB, runs on any CPU"));
  // The note's 0.2 GB is the difference from the entry above: 675710816 - 491400032 is about 184
  // million bytes.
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

// The comparison is exact, so "LLM" and an empty kind are both refused; Resolve deals with the
// empty kind before it asks.
bool ValidKind(std::string_view k) { return k == kLLM || k == kEmbed || k == kSpeech || k == kAdapter; }

// Where `file` is in one page of the hub's file list; nothing when it is
// not on the page.
Result<std::optional<HubFile>> FindInListing(std::string_view body, std::string_view file) {
  auto doc = base::Unmarshal(body);
  if (!doc) return Fail(Wrap(doc.error(), "the hub's file list did not parse"));
  // A body can be valid JSON and still not be a list, for example an object. It gets the same
  // leading sentence as a body that does not parse.
  if (!doc->is_array()) {
    return Fail(Wrap(base::WrongTypeError(*doc, {}, "list"), "the hub's file list did not parse"));
  }
  for (const base::Json& el : doc->as_array()) {
    const base::Json* path = el.find("path");
    // Paths are compared whole, from the root of the repository: the listing of dir/sub holds
    // "dir/sub/m.gguf", not "m.gguf". An element without a string path is passed over and does not
    // fail the page.
    if (path == nullptr || !path->is_string() || path->as_string() != file) continue;
    HubFile out;
    const base::Json* size = el.find("size");
    // A size that is missing or not a number stays 0, which stands for unknown.
    if (size != nullptr && size->is_number()) out.Size = size->as_int();
    if (const base::Json* lfs = el.find("lfs"); lfs != nullptr && lfs->is_object()) {
      out.SHA256 = lfs->value("oid", std::string());
    }
    return std::optional<HubFile>(std::move(out));
  }
  // This is a success with nothing in it: the page was read and the file is not on it. HubRecord
  // relies on that to go on to the next page.
  return std::optional<HubFile>();
}

}  // namespace

// The result is a view into `p` and must not outlive it. "dir/sub/" gives "sub", and "///" gives
// an empty view.
std::string_view LastElement(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

base::Json ToJSON(const Entry& e) {
  static constexpr auto kFields = base::JsonFields(
      base::Key("note", &Entry::Note), base::Key("engine", &Entry::Engine), base::OmitEmpty("dim", &Entry::Dim),
      base::OmitEmpty("base", &Entry::Base), base::OmitEmpty("baseSha256", &Entry::BaseSHA256));
  // Source's fields are written first and the entry's own are appended, which fixes the key order
  // of the output.
  base::Json j = base::EncodeFields(e, kSourceFields);
  base::AppendFields(j, e, kFields);
  return j;
}

const std::vector<Entry>& Catalog() {
  // A local static is built on the first call, once even when several threads arrive together, so
  // the returned reference stays valid and unchanged.
  static const std::vector<Entry> kCatalog = BuildCatalog();
  return kCatalog;
}

// Nothing is trimmed here: " whisper-tiny " is not an id, though Resolve accepts it.
bool IsCatalogID(std::string_view id) {
  const auto& c = Catalog();
  return std::any_of(c.begin(), c.end(), [&](const Entry& e) { return e.ID == id; });
}

// This does not validate: an unknown kind also gets "llama-server", so Resolve settles the kind
// before it calls this.
std::string EngineOf(std::string_view kind) {
  if (kind == kEmbed) return "qvl-embed";
  if (kind == kSpeech) return "qvl-voice";
  return "llama-server";
}

// The catalog is searched first, and only a name that is no catalog id is read as a hub reference.
Result<Entry> Resolve(std::string_view name_in, std::string_view kind, const Digests* digests) {
  const std::string name = base::TrimSpace(name_in);
  if (name.empty()) return Failf("name the model: a catalog id like whisper-tiny, or owner/repo:file from Hugging Face");
  for (const Entry& e : Catalog()) {
    if (e.ID != name) continue;
    if (!kind.empty() && kind != e.Kind) return Failf("{} is a {} model, not {}", e.ID, e.Kind, kind);
    // The digest goes into a copy, because the table is shared. An id that `digests` does not hold
    // keeps its empty digest.
    Entry out = e;
    if (digests != nullptr) {
      if (auto it = digests->find(e.ID); it != digests->end()) out.SHA256 = it->second;
    }
    return out;
  }
  // The first colon splits the name, so a later one belongs to the file: "a/b:c:d" is file "c:d"
  // in "a/b".
  const size_t colon = name.find(':');
  const auto not_a_name = [&] {
    return Failf("{} is neither a catalog id nor owner/repo:file; `qvl models` lists the catalog", base::Quote(name));
  };
  if (colon == std::string::npos) return not_a_name();
  // Both views point into `name`, which lives until the function returns; the entry gets its own
  // copies.
  const std::string_view repo = std::string_view(name).substr(0, colon);
  const std::string_view file = std::string_view(name).substr(colon + 1);
  // The test for an empty file must come before front(). The ".." test looks at the whole text, so
  // "a..b.gguf" is refused as well as "../x.gguf".
  if (std::count(repo.begin(), repo.end(), '/') != 1 || file.empty() || base::Contains(file, "..") ||
      file.front() == '/') {
    return not_a_name();
  }
  const size_t slash = repo.find('/');
  // Exactly one slash is known to be there by now, so this catches an empty owner ("/repo") and an
  // empty name ("org/").
  if (slash == 0 || slash + 1 == repo.size() || repo.find_first_of(" \t\\") != std::string_view::npos) {
    return Failf("{} is not a Hugging Face repository id (owner/repo)", base::Quote(repo));
  }
  std::string settled;
  if (kind.empty()) {
    const std::string_view last = LastElement(file);
    // The prefix is looked for in the last element, so "dir/ggml-small.bin" is speech too. Letter
    // case counts here but not for ".gguf": "GGML-small.bin" is not recognised, "Model.GGUF" is.
    if (base::HasPrefix(last, "ggml-") && base::HasSuffix(file, ".bin")) {
      settled = std::string(kSpeech);
    } else if (base::HasSuffix(base::ToLower(file), ".gguf")) {
      settled = std::string(kLLM);
    } else {
      return Failf("cannot tell what {} is for; say --kind llm, speech or embed", file);
    }
  } else if (ValidKind(kind)) {
    // A given kind wins over the file name: "model.gguf" with "embed" becomes an embed entry run
    // by qvl-embed.
    settled = std::string(kind);
  } else {
    return Failf("kind must be llm, speech or embed, not {}", base::Quote(kind));
  }
  Entry e;
  e.Note = std::string(kHubNote);
  // The id is the whole trimmed reference, not just the file, so the folder that Slug makes from
  // it also carries the repository.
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

// Reads a single body and follows no pages, so a file that is not in it is an error at once.
Result<HubFile> ParseHubListing(std::string_view body, std::string_view repo, std::string_view file) {
  auto found = FindInListing(body, file);
  if (!found) return Fail(found.error());
  if (!*found) return Failf("{} has no file named {}", repo, file);
  return **found;
}

Result<HubFile> HubRecord(const Context& ctx, const net::Client& client, std::string_view hub, std::string_view repo,
                          std::string_view file) {
  // Without its trailing slashes the base joins with "/api" by a single slash; it is also what the
  // next page's address is checked against.
  std::string_view base = hub;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = std::string(base) + "/api/models/" + std::string(repo) + "/tree/main";
  // The folder's segments are escaped as the file's are for its download:
  // a blank, "#" or "?" in a name would cut or break the address, and the
  // listing of a file that is there would fail.
  if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    // Only the file's own folder is listed: "dir/sub/m.gguf" asks for tree/main/dir/sub, and a
    // file at the root adds nothing.
    for (const std::string& seg : base::Split(file.substr(0, slash), "/")) url += "/" + net::PathEscape(seg);
  }
  // A folder longer than a page comes with a Link to the next page: without
  // following it, a file past the first page would read as missing.
  for (int page = 1;; ++page) {
    net::ClientRequest req;
    req.url = url;
    auto resp = net::DoKeeping(ctx, client, std::move(req), kHubListLimit);
    if (!resp) return Fail(Wrap(resp.error(), "the hub did not answer"));
    // The status is checked on each page before its body is parsed, so an error page is reported
    // by its status and not as a broken list.
    if (resp->status != 200) return Failf("the hub answered {} for {}", resp->status_text, repo);
    auto found = FindInListing(resp->body, file);
    if (!found) return Fail(found.error());
    // Returning before the Link header is read means that a file on the first page costs one
    // request.
    if (*found) return **found;
    // Link may come as several fields; joined by commas they read as one list, so a next link in
    // the second field is found too.
    std::string next = net::NextPageLink(base::Join(resp->header.Values("Link"), ", "), base);
    if (next.empty()) return Failf("{} has no file named {}", repo, file);
    // The bound is tested only when there is a next page, so a folder of exactly 1000 pages still
    // gets the plain "no file named" answer.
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
  // Splitting first keeps the slashes as separators while the rest is escaped: "dir/my model.gguf"
  // ends in "dir/my%20model.gguf".
  for (const std::string& seg : base::Split(file, "/")) {
    if (!first) out += '/';
    first = false;
    out += net::PathEscape(seg);
  }
  return out;
}

}  // namespace qvl::catalog
