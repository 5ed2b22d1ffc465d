#include "runner/internal/workspaces/review/rules.hpp"

#include <fmt/format.h>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::review {

bool hasWord(std::string_view s, std::string_view word) {
  for (size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) {
    const bool left = at == 0 || !base::IsWordByte(s[at - 1]);
    const size_t end = at + word.size();
    const bool right = end == s.size() || !base::IsWordByte(s[end]);
    if (left && right) return true;
  }
  return false;
}

namespace {

bool alnum(char c) { return base::IsWordByte(c) && c != '_'; }
bool upperOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The count of bytes from `at` on that `ok` accepts.
template <class Pred>
size_t runOf(std::string_view s, size_t at, Pred ok) {
  size_t n = 0;
  while (at + n < s.size() && ok(s[at + n])) ++n;
  return n;
}

// The import path of a Go import line, or "" when the line is not one.
std::string importPath(std::string_view line) {
  size_t i = runOf(line, 0, space);
  auto rest = line.substr(i);
  if (base::HasPrefix(rest, "import")) {
    const size_t gap = runOf(line, i + 6, space);
    if (gap > 0) i += 6 + gap;
  }
  if (i < line.size() && line[i] != '"') {
    const size_t alias = runOf(line, i, [](char c) { return base::IsWordByte(c) || c == '.'; });
    const size_t gap = alias > 0 ? runOf(line, i + alias, space) : 0;
    if (alias == 0 || gap == 0) return "";
    i += alias + gap;
  }
  if (i >= line.size() || line[i] != '"') return "";
  const size_t close = line.find('"', i + 1);
  if (close == std::string_view::npos || close == i + 1) return "";
  if (runOf(line, close + 1, space) != line.size() - close - 1) return "";
  return std::string(line.substr(i + 1, close - i - 1));
}

// Masked before it is clipped: a quoted line may carry a token, and one
// running past the clip would leave a head too short for the mask.
std::string evidenceOf(std::string_view text) {
  std::string t = secretmask::Mask(base::TrimSpace(text)).text;
  if (t.size() > 120) t = t.substr(0, base::CharStart(t, 119)) + "…";
  return t;
}

// The label of the first secret shape found in `s`, or "".
std::string secretIn(std::string_view s) {
  // A forge token: "gh", a type letter, "_" and at least 20 letters or digits.
  for (size_t at = s.find("gh"); at != std::string_view::npos; at = s.find("gh", at + 1)) {
    if (at + 4 <= s.size() && base::Contains("pousr", std::string_view(&s[at + 2], 1)) && s[at + 3] == '_' &&
        runOf(s, at + 4, alnum) >= 20) {
      return "токен GitHub";
    }
  }
  for (size_t at = s.find("sk-"); at != std::string_view::npos; at = s.find("sk-", at + 1)) {
    if (runOf(s, at + 3, [](char c) { return alnum(c) || c == '-'; }) >= 20) return "ключ провайдера модели";
  }
  for (size_t at = s.find("AKIA"); at != std::string_view::npos; at = s.find("AKIA", at + 1)) {
    if (runOf(s, at + 4, upperOrDigit) >= 16) return "ключ AWS";
  }
  for (std::string_view kind : {"", "RSA ", "OPENSSH ", "EC "}) {
    if (base::Contains(s, fmt::format("-----BEGIN {}PRIVATE KEY-----", kind))) return "приватный ключ";
  }
  for (size_t at = s.find("xox"); at != std::string_view::npos; at = s.find("xox", at + 1)) {
    if (at + 5 <= s.size() && base::Contains("baprs", std::string_view(&s[at + 3], 1)) && s[at + 4] == '-' &&
        runOf(s, at + 5, [](char c) { return alnum(c) || c == '-'; }) >= 10) {
      return "токен Slack";
    }
  }
  return "";
}

constexpr std::string_view kCoreWhy =
    "Ядро вынимаемое: домен stdlib-only, единственная внешняя зависимость yaml.v3, и ядро никогда не импортирует "
    "адаптер (CLAUDE.md, жёсткое правило 1).";
constexpr std::string_view kSchemaWhy =
    "Schema runtime-neutral: ничего runtime-specific в контракт, только в адаптеры полос (CLAUDE.md, жёсткое "
    "правило 2).";
constexpr std::string_view kSecretWhy =
    "Секреты живут в Doppler и приходят оттуда; значение рядом с кодом считается скомпрометированным и ротируется "
    "(CLAUDE.md, жёсткое правило 7).";

}  // namespace

constexpr auto kViolationFields = base::JsonFields(
    base::Key("rule", &ArchViolation::Rule), base::Key("severity", &ArchViolation::Severity),
    base::Key("file", &ArchViolation::File), base::Key("line", &ArchViolation::Line),
    base::Key("evidence", &ArchViolation::Evidence), base::Key("why", &ArchViolation::Why));
base::Json ToJSON(const ArchViolation& v) { return base::EncodeFields(v, kViolationFields); }

constexpr auto kOutcomeFields = base::JsonFields(
    base::Key("name", &HarnessOutcome::Name), base::Key("cmd", &HarnessOutcome::Cmd),
    base::OmitEmpty("cwd", &HarnessOutcome::Cwd), base::Key("ok", &HarnessOutcome::OK),
    base::Key("cached", &HarnessOutcome::Cached), base::OmitEmpty("tail", &HarnessOutcome::Tail),
    base::Key("exitCode", &HarnessOutcome::ExitCode));
base::Json ToJSON(const HarnessOutcome& o) { return base::EncodeFields(o, kOutcomeFields); }

std::vector<AddedLine> addedLines(std::string_view diff) {
  std::vector<AddedLine> out;
  std::string file;
  int64_t line = 0;
  for (const auto& l : base::Split(diff, "\n")) {
    if (l.size() > 3 && base::HasPrefix(l, "+++ ")) {
      file = base::TrimSpace(std::string_view(l).substr(4));
      if (file == "/dev/null") file.clear();
      if (base::HasPrefix(file, "b/")) file = file.substr(2);
      continue;
    }
    if (l.size() >= 2 && base::HasPrefix(l, "@@")) {
      line = 0;
      const size_t plus = l.find('+');
      if (plus != std::string::npos) {
        const size_t digits = runOf(l, plus + 1, [](char c) { return c >= '0' && c <= '9'; });
        // A number too long to be a line number reads as none.
        if (digits > 0 && digits <= 12) line = std::stoll(l.substr(plus + 1, digits));
      }
      continue;
    }
    if (file.empty() || line == 0) continue;
    if (!l.empty() && l[0] == '+') {
      out.push_back(AddedLine{.File = file, .Line = line, .Text = l.substr(1)});
      ++line;
    } else if (!l.empty() && (l[0] == '-' || l[0] == '\\')) {
      // removed lines and "\ No newline at end of file" keep the count
    } else {
      ++line;
    }
  }
  return out;
}

std::vector<std::string> filesOf(const std::vector<AddedLine>& lines) {
  std::vector<std::string> out;
  for (const auto& a : lines) {
    bool seen = false;
    for (const auto& f : out) seen = seen || f == a.File;
    if (!seen) out.push_back(a.File);
  }
  return out;
}

std::vector<ArchViolation> checkArchitecture(const std::vector<AddedLine>& lines, const CoreRule& core) {
  std::vector<ArchViolation> out;
  const auto add = [&](const AddedLine& a, std::string_view rule, std::string_view sev, std::string evidence,
                       std::string why) {
    out.push_back(ArchViolation{.Rule = std::string(rule), .Severity = std::string(sev), .File = a.File,
                                .Line = a.Line, .Evidence = std::move(evidence), .Why = std::move(why)});
  };
  for (const auto& a : lines) {
    const std::string& f = a.File;
    if (base::HasPrefix(f, "src/core/") && base::HasSuffix(f, ".go")) {
      const std::string path = importPath(a.Text);
      const std::string first = path.substr(0, path.find('/'));
      if (!path.empty() && base::Contains(first, ".")) {
        bool allowed = false;
        for (const auto& p : core.prefixes) allowed = allowed || (!p.empty() && base::HasPrefix(path, p));
        for (const auto& m : core.modules) {
          allowed = allowed || (!m.empty() && (path == m || base::HasPrefix(path, m + "/")));
        }
        if (!allowed) add(a, "core-stays-liftable", "error", evidenceOf(a.Text), std::string(kCoreWhy));
      }
    }
    if (base::HasPrefix(f, "src/core/model/") || base::HasPrefix(f, "src/core/schema/") ||
        base::HasPrefix(f, "src/packages/block-schema/src/")) {
      for (std::string_view w : {"cf_binding", "wasi_preopen", "lambda_arn", "k8s_namespace", "docker_socket"}) {
        if (hasWord(a.Text, w)) {
          add(a, "schema-runtime-neutral", "error", evidenceOf(a.Text), std::string(kSchemaWhy));
          break;
        }
      }
    }
    if (base::HasPrefix(f, "src/apps/api/services/") && base::HasSuffix(f, ".go") && !base::HasSuffix(f, "_test.go")) {
      std::string word;
      if (base::Contains(a.Text, "os.Getenv(")) {
        word = "os.Getenv";
      } else if (base::Contains(a.Text, "log.Printf(") || base::Contains(a.Text, "log.Println(")) {
        word = "log.Printf";
      }
      if (!word.empty()) {
        add(a, "services-use-chassis", "warn", evidenceOf(a.Text),
            "Внутренние Go-сервисы стоят на каркасе src/apps/api/chassis: env-конфиг, slog, DI и lifecycle оттуда "
            "(CLAUDE.md, жёсткое правило 6). Свой " +
                word + " разъезжается с каркасом.");
      }
    }
    if (const std::string label = secretIn(a.Text); !label.empty()) {
      add(a, "secrets-live-in-doppler", "error", label + " в этой строке", std::string(kSecretWhy));
    }
  }
  return out;
}

namespace {

constexpr std::string_view kPromptHead =
    "Ты QOR — ревьюер в IDE Quorvel. Ты читаешь дифф вместе с результатами прогонов и\n"
    "уже проверенными нарушениями архитектурных правил репозитория.\n"
    "\n"
    "Правила ответа:\n"
    "1. Опирайся на факты прогонов. Если тест упал, это главное, что нужно сказать.\n"
    "2. У находки обязательно есть файл и строка из диффа. Нет места — нет находки.\n"
    "3. Там, где решений несколько, дай ВАРИАНТЫ (options), а не один вердикт.\n"
    "4. Если замысел правки из диффа не читается, задай вопрос в questions, а не угадывай.\n"
    "5. Не пересказывай дифф и не хвали. Молчание там, где сказать нечего, — хороший ответ.\n"
    "6. severity: bug (сломано), risk (сломается), smell (мешает жить), nit (мелочь).\n"
    "\n"
    "Отвечай ТОЛЬКО JSON вида:\n"
    R"({"summary":"…","findings":[{"file":"…","line":1,"severity":"bug","title":"…","body":"…","options":["…"],"confidence":"high"}],"questions":["…"]})";

// Masked whole before the clip: the prompt is masked again on its way to
// the reviewer, but a token running past the clip would leave a head too
// short for the mask to know it.
std::string clip(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string masked = secretmask::Mask(s).text;
  if (masked.size() <= n) return masked;
  return masked.substr(0, base::CharStart(masked, n)) + "\n…(clipped)";
}

}  // namespace

std::string reviewPrompt(std::string_view scope, std::string_view diff, const std::vector<HarnessOutcome>& outcomes,
                         const std::vector<ArchViolation>& violations) {
  std::string p(kPromptHead);
  p += "\n\nЧто ревьюим: ";
  if (scope.size() > 3 && base::HasPrefix(scope, "pull")) {
    p += "чужой " + std::string(scope) + ": код на этой машине не лежит и не запускался";
  } else if (scope == "branch") {
    p += "эта ветка против своего upstream";
  } else {
    p += "незакоммиченная работа";
  }
  if (!outcomes.empty()) {
    p += "\n\nПрогоны:";
    for (const auto& o : outcomes) {
      p += fmt::format("\n- {} ({}): {}{}", o.Name, o.Cmd, o.OK ? "зелено" : "КРАСНОЕ",
                       o.Cached ? " (из кэша: модуль не менялся)" : "");
      if (!o.OK && !o.Tail.empty()) p += "\n    хвост вывода:\n" + clip(o.Tail, 1200);
    }
  } else {
    p += "\n\nПрогонов не было (нечего запускать или их не нашли) — скажи об этом в summary.";
  }
  if (!violations.empty()) {
    p += "\n\nНарушения правил репозитория (уже проверены кодом, не перепроверяй — используй):";
    for (const auto& v : violations) {
      p += fmt::format("\n- [{}] {}:{} {}: {}", v.Severity, v.File, v.Line, v.Rule, v.Why);
    }
  }
  p += "\n\nДифф:\n" + clip(diff, 60000);
  return p;
}

bool looksLikeReview(std::string_view text) {
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return false;
  auto j = base::Unmarshal(text.substr(open, close - open + 1));
  if (!j || !j->is_object()) return false;
  const base::Json* summary = j->find("summary");
  return summary == nullptr || summary->is_string();
}

}  // namespace qvl::review
