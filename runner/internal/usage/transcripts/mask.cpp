// Masking a transcript line before it leaves the machine, and reading
// what a chunk tells of its conversation.
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/usage/transcripts/transcripts.hpp"

namespace qvl::transcripts {

namespace {

// A JSON member name that says its value is a credential.
bool secretKey(std::string_view key) {
  // The word may stand anywhere in the name and in any case: GITHUB_TOKEN and apiKey match, and so
  // does max_tokens.
  static const base::Regex kKey = base::Regex::MustCompile(
      R"((?i)^[A-Za-z0-9_-]*(token|secret|password|passwd|credential|(api|access|private)[_-]?key)[A-Za-z0-9_-]*$)");
  return kKey.Match(key);
}

// Runs on the raw text, so it also reaches lines that are not valid JSON. A value that holds a
// backslash, or fewer than four characters, does not match here.
constinit const base::LazyRegex kMemberPattern(R"re("([A-Za-z0-9_-]+)"(\s*:\s*)"([^"\\]{4,})")re");

// Every string of the decoded line through the mask; values of members
// named like credentials hidden whole.
base::Json walk(const base::Json& v) {
  if (v.is_string()) return base::Json(secretmask::Mask(v.as_string()).text);
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& x : v.as_array()) out.as_array().push_back(walk(x));
    return out;
  }
  if (v.is_object()) {
    base::Json out = base::Json::object();
    for (const auto& [k, x] : v.as_object()) {
      // More than three bytes is the counterpart of the {4,} in kMemberPattern. Shorter strings,
      // and arrays or objects under such a name, go through walk instead.
      if (x.is_string() && x.as_string().size() > 3 && secretKey(k)) {
        out.as_object().emplace_back(k, base::Json(std::string(secretmask::kMarker)));
      } else {
        out.as_object().emplace_back(k, walk(x));
      }
    }
    return out;
  }
  return v;
}

}  // namespace

// Masks the text as it stands first, so a changed line that still parses keeps its spacing and
// member order. Only when the masking broke the JSON of a line that parsed before is that line
// decoded, masked value by value and written anew with sorted keys. A line that was never JSON is
// returned as masked text.
std::string MaskLine(std::string_view line) {
  auto m = secretmask::Mask(line);
  bool changed = m.changed;
  std::string text = kMemberPattern->ReplaceAllFunc(m.text, [&](std::string_view member) -> std::string {
    // The callback gets only the matched text, so the pattern is run on it again to obtain the
    // name, the colon with its spacing and the value.
    auto parts = kMemberPattern->FindSubmatch(member);
    if (!parts || !secretKey((*parts)[1])) return std::string(member);
    changed = true;
    return "\"" + (*parts)[1] + "\"" + (*parts)[2] + "\"" + std::string(secretmask::kMarker) + "\"";
  });
  if (!changed) return std::string(line);
  if (!base::Unmarshal(text).has_value()) {
    if (auto raw = base::Unmarshal(line)) {
      auto enc = base::MarshalChecked(base::SortKeys(walk(*raw)), base::MarshalOptions{.escape_html = false, .indent = 0});
      if (enc) return *enc;
    }
  }
  return text;
}

// Each piece between newlines is masked on its own and gets a newline after it, also the last one:
// "a\nb" and "a\nb\n" both come out as two ended lines. An empty chunk gives an empty text.
std::string MaskChunk(std::string_view chunk) {
  std::string out;
  size_t pos = 0;
  while (pos < chunk.size()) {
    size_t nl = chunk.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? chunk.size() : nl;
    out += MaskLine(chunk.substr(pos, end - pos));
    out.push_back('\n');
    // Without a further newline end is chunk.size(), so this steps past the end and stops the
    // loop.
    pos = end + 1;
  }
  return out;
}

namespace {

// The string value of the first member `key` in `text`, as written.
std::optional<std::string> firstString(std::string_view text, const base::Regex& re) {
  auto m = re.FindSubmatch(text);
  if (!m) return std::nullopt;
  // Escapes are still undecoded here; UpdateMeta decodes them for the folder only.
  return (*m)[1];
}

// Finds the first key of two to ten capitals or digits, starting with a letter, then a dash and a
// number: feature/ABC-123-fix gives ABC-123, while abc-123 gives an empty text.
std::string trackerKey(std::string_view s) {
  static const base::Regex kKey = base::Regex::MustCompile(R"(\b[A-Z][A-Z0-9]{1,9}-[0-9]+\b)");
  auto m = kKey.Find(s);
  return m ? *m : "";
}

}  // namespace

// Called with each new chunk of a transcript, on top of what earlier chunks gave. ID and Cwd are
// kept once set, while Branch follows the latest chunk that names one.
void UpdateMeta(Entry& e, std::string_view rel, std::string_view chunk) {
  static const base::Regex kUUID =
      base::Regex::MustCompile(R"(([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})$)");
  static const base::Regex kSessionID = base::Regex::MustCompile(R"re("sessionId"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  static const base::Regex kMetaID = base::Regex::MustCompile(R"re("type"\s*:\s*"session_meta".*?"id"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  static const base::Regex kCwd = base::Regex::MustCompile(R"re("cwd"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  static const base::Regex kGitBranch = base::Regex::MustCompile(R"re("gitBranch"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  static const base::Regex kGitObject = base::Regex::MustCompile(R"re("git"\s*:\s*\{[^{}]*?"branch"\s*:\s*"((?:[^"\\]|\\.)*)")re");

  if (e.ID.empty()) {
    std::string name(base::TrimSuffix(base::Base(std::string(rel)), ".jsonl"));
    // A UUID at the end of the file name wins over ids in the text; the plain file name is the
    // last resort, so ID is left empty only if the name is.
    if (auto u = kUUID.FindSubmatch(name)) {
      e.ID = base::ToLower((*u)[1]);
    } else if (auto s = firstString(chunk, kSessionID)) {
      e.ID = *s;
    } else {
      std::string found;
      size_t pos = 0;
      while (found.empty() && pos < chunk.size()) {
        size_t nl = chunk.find('\n', pos);
        std::string_view line = chunk.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // Matching line by line keeps the type and the id from being taken from two different
        // records.
        if (auto m = kMetaID.FindSubmatch(line)) found = (*m)[1];
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
      e.ID = found.empty() ? name : found;
    }
  }
  if (e.Cwd.empty()) {
    if (auto raw = firstString(chunk, kCwd)) {
      // Put back in quotes and parsed as a JSON string, which resolves the escapes. If that fails
      // Cwd stays empty and a later chunk can still fill it.
      if (auto s = base::Unmarshal("\"" + *raw + "\""); s && s->is_string()) e.Cwd = s->as_string();
    }
  }
  // The last branch named in the chunk, with its end found through either form.
  std::string branch;
  size_t best = 0;
  for (const base::Regex* re : {&kGitBranch, &kGitObject}) {
    // Positions are found by scanning the matches' text in order.
    size_t from = 0;
    for (const auto& m : re->FindAllSubmatch(chunk)) {
      size_t at = chunk.find(m[0], from);
      if (at == std::string_view::npos) break;
      // Moves past skipped matches as well, so a repeated text is found at its own place and not
      // at the first one again.
      from = at + m[0].size();
      if (m[1].empty() || m[1] == "HEAD") continue;
      // Compares end positions across both patterns: a gitBranch ending at 300 loses to a git
      // object ending at 500.
      if (from >= best) {
        best = from;
        branch = m[1];
      }
    }
  }
  if (!branch.empty()) e.Branch = branch;
  std::string task = trackerKey(e.Branch);
  // A branch without a key does not erase a task found earlier. The folder name is tried only
  // while there is no task.
  if (task.empty() && !e.Task.empty()) return;
  if (task.empty() && !e.Cwd.empty()) task = trackerKey(base::Base(e.Cwd));
  e.Task = task;
}

}  // namespace qvl::transcripts
