/*
 * Checks a fixed table of sources against one working copy and prints the result as text or JSON.
 * Run settles the shelf name and the root, Read looks up the table rows on disk, and the Report
 * goes out through Print or ToJSON. Match, MatchInstruction and Items answer narrower questions
 * from the same table, the prompt registry and the same folder walk. Nothing is cached, so Read
 * and Items look at the disk afresh on each call. A source that is missing or cannot be read
 * becomes a note in the report, not a failure.
 */
#include "runner/internal/blocks/rlmhome/rlmhome.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/tree.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/blocks/rlmhome/ask.hpp"

namespace qvl::rlmhome {

namespace {

using base::Json;

// Folders never walked into below a source folder (a constant list: nothing
// is built for it when a program starts).
constexpr std::string_view kSkipped[] = {".git", "node_modules", "worktrees", "dist", "build", ".turbo", ".venv"};

// The whole name has to match, case included: `build` is skipped, `builder` is walked. walk asks
// this for folders only, so a file called `dist` still counts.
bool skipped(std::string_view name) {
  return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

// A manifest is a small file the index writes; anything larger is not one.
constexpr size_t kMaxManifest = 16 << 20;

// The fields of Source as plain literals, so that the table can be constexpr. Rows are filled by
// position: the member order here and the values in kSources must change together. With `home`
// set, the path is joined to the home folder instead of the root; `built` is only carried through
// to the JSON.
struct Row {
  const char* shelf;
  const char* path;
  bool home;
  bool built;
  const char* glob;
  const char* what;
  const char* open;
};

// Row order is kept within a shelf of the report and in the results of Match. A path alone does
// not identify a row: `.claude/skills` stands here twice, once below the root and once below the
// home folder. The shelf must be a name from kTitles, or Read puts the row on no rack.
constexpr Row kSources[] = {
    {"prompts", "CLAUDE.md", false, false, "", "канон проекта: правила, которые агент получает в каждой сессии",
     "docs_read CLAUDE.md"},
    {"prompts", "AGENTS.md", false, false, "", "тот же канон для агентов не из Claude Code", "docs_read AGENTS.md"},
    {"prompts", ".claude/skills", false, false, "*/SKILL.md",
     "повторяемые workflow'ы как инструкции: деплои, релиз, зелёный чеклист, QA",
     "docs_read .claude/skills/<имя>/SKILL.md"},
    {"prompts", ".claude/skills", true, false, "*/SKILL.md",
     "скилы этого человека, а не этого репозитория (раннер читает обе папки: internal/skills)",
     "открыть SKILL.md в редакторе; папка вне репозитория, дверь docs_* её не читает"},
    {"prompts", ".quorvel/agents", false, false, "*.yaml",
     "агенты Store: prompt, model, tools, полоса; файл главнее экрана; .claude/agents/*.md это ПЕРЕДАЧА того же",
     "открыть yaml в редакторе; md рядом это проекция, её правка не доедет"},
    {"prompts", "src/packages/harness/prompts", false, false, "*.md",
     "роли харнеса отдельными файлами (coding, light, planning, review): единственная настоящая папка шаблонов "
     "промптов",
     "docs_read src/packages/harness/prompts/<роль>.md"},
    {"prompts", "knowledge", false, false, "*.md",
     "знание, которое харнес подмешивает в промпт: правится руками, режется на куски при подборе",
     "docs_read knowledge/<файл>.md"},
    {"prompts", "skills", false, false, "*/SKILL.md",
     "скилы, которые едут людям плагином; plugins/quorvel/skills это копия, её сверяет skills/sync.mjs --check",
     "node skills/sync.mjs --check"},
    {"prompts", "docs/SKILLS.md", false, false, "", "индекс скилов: какой workflow каким скилом закрыт",
     "docs_read docs/SKILLS.md"},
    {"specs", "docs/WORK_ORDERS.md", false, false, "", "очередь нарядов: зачем, что сделать, чем доказать, чего НЕ делать",
     "docs_read docs/WORK_ORDERS.md"},
    {"specs", "docs/superpowers/specs", false, false, "*.md", "спеки: зачем, границы, устройство, что отвергли, чем проверим",
     "docs_search <слово>, потом docs_read <путь>"},
    {"specs", "docs/superpowers/plans", false, false, "*.md", "планы исполнения спеков, по шагам",
     "docs_search <слово>, потом docs_read <путь>"},
    {"specs", ".quorvel/product", false, false, "*.md",
     "реестр контрактов фич: стадию не записывают, её считают из кода и прогонов", "qvl product"},
    {"specs", "docs/contracts", false, false, "*.md", "человеческие контракты для qvl verify: AC до кода",
     "docs_read docs/contracts/README.md"},
    {"rag", ".quorvel/recall", false, true, "",
     "индекс подбора рядом с репозиторием: его пишут контекстные инструменты (ctxpack)", "qvl context find <имя>"},
    {"rag", ".qx/recall", true, false, "",
     "индекс подбора самого раннера: машинный, не по репозиторию; этим отвечает POST /ask",
     "GET /recall/status у живого раннера"},
    {"rag", ".quorvel/context", false, true, "",
     "контекстный движок по символам: files, symbols, edges, чтобы не читать файлы вокруг имени",
     "qvl context outline <файл>"},
    {"rag", ".quorvel/decisions", false, false, "*.md",
     "журнал решений: почему код такой и что отвергли: то, чего в коде не видно", "qvl why for <путь>"},
    {"rag", ".quorvel/map.json", false, true, "", "карта репозитория: то, что агент читает вместо кода", "qvl scan ."},
    {"rag", ".quorvel/memory.jsonl", true, false, "", "живая память QOR: факты, эпизоды, свёртки; переживает вечер",
     "GET /memory у живого раннера"},
    {"rag", "docs/RAG_MEMORY.md", false, false, "",
     "как устроена петля подбора, гибрид BM25+векторы и RLM над retrieval", "docs_read docs/RAG_MEMORY.md"},
    {"recursion", "src/apps/runner/internal/rag/rlm", false, false, "",
     "петля подбора деревом: узкие подвопросы, свёртки снизу вверх, три независимых предела",
     "qvl context outline src/apps/runner/internal/rag/rlm (дверь раннера: POST /ask/rlm)"},
    {"recursion", "src/apps/ui/src/store/rlmWalk", false, false, "",
     "обход дерева блоков: разбиение и сборка детерминированы, модель отвечает за контракт одного узла",
     "qvl context outline src/apps/ui/src/store/rlmWalk (панель прогона в веб-IDE)"},
    {"recursion", "docs/superpowers/specs/2026-07-30-certified-propose-design.md", false, false, "",
     "слайс 0: ответ агента заверяется ядром, и выдумка не компилируется",
     "docs_read docs/superpowers/specs/2026-07-30-certified-propose-design.md"},
    {"recursion", "docs/superpowers/specs/2026-08-04-rlm-recursive-walk.md", false, false, "",
     "слайс 1: рекурсия по той же форме прогона, единица рекурсии это блок с контрактом",
     "docs_read docs/superpowers/specs/2026-08-04-rlm-recursive-walk.md"},
    {"recursion", "docs/superpowers/specs/2026-09-27-rlm-one-home-design.md", false, false, "",
     "эта дверь: зачем полка, границы, срезы и чем проверим",
     "docs_read docs/superpowers/specs/2026-09-27-rlm-one-home-design.md"},
};

// The order here is the order of the racks, and Run accepts just these names. printTo also
// compares with `prompts` to decide where the registry is printed.
constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
    {"prompts", "промпты: чем модель проинструктирована"},
    {"specs", "ТЗ: что заказано и что считается сделанным"},
    {"rag", "подбор: из чего строится ответ про этот код"},
    {"recursion", "рекурсия: сам RLM, чем большая работа режется на куски"},
};

std::string join(const std::string& a, const std::string& b) { return base::Join(a, b); }

// Where a source lies; nullopt for a home source when the home is unknown.
std::optional<std::string> location(const std::string& root, const std::string& home, const Source& s) {
  if (s.Home) {
    // Without this check an empty home would leave only the relative path, and the source would be
    // looked up outside the home folder.
    if (home.empty()) return std::nullopt;
    return join(home, s.Path);
  }
  return join(root, s.Path);
}

// Every matching file below `folder`, in walk order.
std::vector<Item> walk(const std::string& folder, const Source& s) {
  std::vector<Item> items;
  // Trailing slashes go so that one slash separates the folder from what lies below it: both `a/b`
  // and `a/b/` give the prefix `a/b/`, and the entry `a/b/c/d.md` becomes `c/d.md`.
  std::string_view bare = folder;
  while (bare.size() > 1 && bare.ends_with('/')) bare.remove_suffix(1);
  const std::string prefix = std::string(bare) + "/";
  (void)base::WalkNoFollow(
      std::string(bare),
      [&](const base::WalkEntry& e) -> Result<base::WalkNext> {
        // The folder itself passes before the skip test, so a source whose own name is in kSkipped
        // would still be walked.
        if (e.path == bare) return base::WalkNext::kContinue;
        if (e.info.is_dir) {
          return skipped(base::Base(e.path)) ? base::WalkNext::kSkipDir : base::WalkNext::kContinue;
        }
        if (!e.path.starts_with(prefix)) return base::WalkNext::kContinue;
        std::string rel = e.path.substr(prefix.size());
        if (matchesGlob(s.Glob, rel)) items.push_back({.Path = std::move(rel), .Bytes = e.info.size});
        return base::WalkNext::kContinue;
      },
      [](const std::string&, const Error&) -> Result<> { return {}; });
  // The error callback reports success and the walk's own result is dropped, so an entry that
  // cannot be read does not end the report.
  return items;
}

// The fields show how far the look-up got. With an unknown home only Note is set; after a failed
// Stat, Where and Note are set and Present stays false. A file counts as one item without any glob
// test; a folder gives the count and byte sum of what walk returns, and zero items get a note of
// their own.
Found lookUp(const std::string& root, const std::string& home, const Source& s) {
  Found f{.Source = s, .Where = "", .Present = false, .Items = 0, .Bytes = 0, .Note = ""};
  auto where = location(root, home, s);
  if (!where) {
    f.Note = "домашняя папка этой машины неизвестна: источник не проверен";
    return f;
  }
  f.Where = *where;
  auto info = base::Stat(*where);
  if (!info) {
    // Absence is an ordinary answer with a fixed text. Other errors keep their message, so a path
    // that exists but cannot be examined is not reported as missing.
    f.Note = Is(info.error(), ErrNotExist) ? "нет на диске" : "не прочитать: " + info.error().Message();
    return f;
  }
  f.Present = true;
  if (!info->is_dir) {
    f.Items = 1;
    f.Bytes = info->size;
    return f;
  }
  for (const auto& item : walk(*where, s)) {
    ++f.Items;
    f.Bytes += item.Bytes;
  }
  if (f.Items == 0) f.Note = "папка есть, внутри нечего читать";
  return f;
}

// A failed read is passed on as `readable` false, for which indexNote returns an empty string, and
// Read then adds no line.
std::string noteOf(const std::string& path, std::string_view label) {
  auto text = base::ReadFileLimit(path, kMaxManifest);
  return indexNote(text ? *text : "", static_cast<bool>(text), label);
}

std::string label(const Source& s) { return s.Home ? "~/" + s.Path : s.Path; }

std::string amount(const Found& f) {
  if (!f.Present) return "";
  // The count is left out where it would only say one file: a CLAUDE.md of 6 bytes gives `6 Б`,
  // while a single SKILL.md of 2048 bytes found by a glob gives `1 файл, 2 КБ`.
  if (f.Source.Glob.empty() && f.Items == 1) return "  " + size(f.Bytes);
  return "  " + counted(f.Items, "файл", "файла", "файлов") + ", " + size(f.Bytes);
}

void printRegistry(std::ostream& out, const Report& r) {
  if (r.Instructions.empty()) return;
  out << "  промпты в коде (реестр internal/prompts)\n";
  for (const auto& i : r.Instructions) {
    out << "      " << i.Prompt.Path << "#" << i.Prompt.Symbol << "  "
        << (i.Hash.empty() ? "хеша нет: текст собирается не здесь" : i.Hash) << "\n";
    out << "          " << i.Prompt.What << "\n";
    if (!i.Note.empty()) out << "          ! " << i.Note << "\n";
    if (!i.Prompt.Twin.empty()) out << "          пара: " << i.Prompt.Twin << "\n";
    out << "          чем открыть: " << i.Prompt.Open << "\n";
  }
  if (!r.Pairs.empty()) {
    out << "\n  близнецы, оставленные копиями нарочно (тест краснеет на расхождении)\n";
    for (const auto& p : r.Pairs) {
      out << "      " << p.ID << ": " << p.A << " ↔ " << p.B << "\n";
      out << "          " << p.Why << "\n";
    }
  }
  out << "\n";
}

}  // namespace

std::vector<Shelf> Shelves() {
  std::vector<Shelf> out;
  for (const auto& [name, title] : kTitles) out.emplace_back(name);
  return out;
}

std::string Title(std::string_view shelf) {
  for (const auto& [name, title] : kTitles) {
    if (name == shelf) return std::string(title);
  }
  return std::string(shelf);
}

// Designated initializers must follow the member order of Source. The strings are built anew on
// each call, which is why Read calls this once, ahead of its shelf loop.
std::vector<Source> Sources() {
  std::vector<Source> out;
  for (const Row& r : kSources) {
    out.push_back({.Shelf = r.shelf,
                   .Path = r.path,
                   .Home = r.home,
                   .Built = r.built,
                   .Glob = r.glob,
                   .What = r.what,
                   .Open = r.open});
  }
  return out;
}

// Written by hand, not found on disk: the figures in these texts are literals that nothing here
// recomputes. Path reaches only the JSON, and only when it is not empty.
std::vector<Gap> Gaps() {
  return {
      {.What = "полки нет в окне: панель поверх того же JSON не начата, и человек без терминала полку не видит вовсе",
       .Path = "src/apps/ui/src/components/Rlm",
       .Next = "срез 3: панель в IDE, сознательно последняя (на ноде и в ssh окна нет, а шелл есть)"},
      {.What = "реестр промптов называет восемь мест из примерно сорока пяти: остальные системные строки всё ещё стоят "
               "константой рядом с вызовом, и на полке их не видно",
       .Path = "",
       .Next = "тем же способом, что срез 1: по одной паре за проход, каждая с прогоном"},
      {.What = "оба индекса подбора стоят ровно на потолке MaxIndexChunks = 20000, и что именно в них не попало, не "
               "говорит ни один ответ",
       .Path = "",
       .Next = "наряд не выдан: сначала надо решить, режется потолок или индекс"},
  };
}

// The comparison is exact, so Run first replaces what was typed with the table's spelling. The
// rack comes back as a copy.
std::optional<Rack> Report::FindRack(std::string_view shelf) const {
  for (const auto& r : Shelves) {
    if (r.Shelf == shelf) return r;
  }
  return std::nullopt;
}

// Picks the Russian noun form by the last digit, with the teens as exceptions. 21 ends in 1 and
// takes `one`, but 111 leaves 11 from the hundred and takes `many`. 22 and 104 take `few`; 12 lies
// between 10 and 19 and takes `many`. Negative numbers have no positive remainder and take `many`
// too.
std::string counted(int64_t n, std::string_view one, std::string_view few, std::string_view many) {
  const int64_t last = n % 10;
  const int64_t two = n % 100;
  std::string_view form = many;
  if (last == 1 && two != 11) {
    form = one;
  } else if (last >= 2 && last <= 4 && (two < 10 || two > 19)) {
    form = few;
  }
  return fmt::format("{} {}", n, form);
}

// Integer division rounds down: 1023 stays in bytes, 1024 is 1 КБ and 1048575 is still 1023 КБ. МБ
// is the largest unit, so bigger sums just get more digits.
std::string size(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} Б", bytes);
  if (bytes < 1048576) return fmt::format("{} КБ", bytes / 1024);
  return fmt::format("{} МБ", bytes / 1048576);
}

bool matchesGlob(std::string_view glob, std::string_view rel) {
  const size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (glob.empty()) return !name.starts_with('.');
  auto m = base::Match(glob, glob.find('/') == std::string_view::npos ? name : rel);
  return m && *m;
}

// An index is called hybrid only when the manifest has both a model that is not blank and a
// dimension other than 0. Model `m` with 768 is hybrid; an empty model with 768 is lexical. The
// empty string for an unreadable manifest means there is nothing to print.
std::string indexNote(std::string_view manifest_text, bool readable, std::string_view label) {
  if (!readable) return "";
  auto doc = base::Unmarshal(manifest_text);
  if (!doc) return fmt::format("индекс {}: манифест не читается как JSON, чем собран, неизвестно", label);
  std::string model;
  int64_t dim = 0;
  int64_t docs = 0;
  // A field of an unexpected type keeps its empty value. Valid JSON that is not an object, such as
  // `[]`, therefore ends as lexical with 0 documents.
  if (doc->is_object()) {
    if (const Json* m = doc->find("model"); m != nullptr && m->is_string()) model = m->as_string();
    if (const Json* d = doc->find("dim"); d != nullptr && d->is_number()) dim = d->as_int();
    if (const Json* h = doc->find("doc_hashes"); h != nullptr && h->is_object()) {
      docs = static_cast<int64_t>(h->as_object().size());
    }
  }
  const std::string documents = counted(docs, "документ", "документа", "документов");
  if (!base::TrimSpace(model).empty() && dim != 0) {
    return fmt::format("индекс {} гибридный: эмбеддер {}, {}, {}", label, model,
                       counted(dim, "измерение", "измерения", "измерений"), documents);
  }
  return fmt::format("индекс {} лексический: эмбеддер в манифесте не записан, значит BM25 без векторов ({})", label,
                     documents);
}

// Climbs from `path` itself to the nearest folder with a `.git`. Lstat accepts any kind of entry,
// so a linked git worktree, where `.git` is a file, counts too. At the top Dir returns its
// argument unchanged; the starting path is then the answer, not the top.
std::string findRoot(const std::string& path) {
  std::string dir = path;
  while (true) {
    if (base::Lstat(join(dir, ".git"))) return dir;
    const std::string up = base::Dir(dir);
    if (up == dir) return path;
    dir = up;
  }
}

// Looks up all sources whatever shelf was asked for; Run and printTo narrow the result afterwards.
Report Read(const std::string& root, const std::string& home) {
  Report r;
  r.Root = root;
  r.Home = home;
  r.Gaps = Gaps();
  const std::vector<Source> sources = Sources();
  for (const auto& shelf : Shelves()) {
    Rack rack{.Shelf = shelf, .Title = Title(shelf), .Found = {}};
    for (const auto& s : sources) {
      if (s.Shelf == shelf) rack.Found.push_back(lookUp(root, home, s));
    }
    r.Shelves.push_back(std::move(rack));
  }
  for (auto& p : prompts::Registry()) {
    // The hash comes from the registry row and is kept even when the row's file is absent from
    // this tree.
    Instruction i{.Prompt = p, .Hash = prompts::Hash(p), .Present = false, .Note = ""};
    if (base::Lstat(join(root, p.Path))) {
      i.Present = true;
    } else {
      i.Note = "нет на диске: реестр промптов разошёлся с этим деревом";
    }
    r.Instructions.push_back(std::move(i));
  }
  r.Pairs = prompts::Twins();
  if (auto note = noteOf(join(root, ".quorvel/recall/manifest.json"), "рядом с репозиторием"); !note.empty()) {
    r.Notes.push_back(std::move(note));
  }
  if (!home.empty()) {
    if (auto note = noteOf(join(home, ".qx/recall/manifest.json"), "у раннера"); !note.empty()) {
      r.Notes.push_back(std::move(note));
    }
  }
  return r;
}

namespace {

// Writes raw text, so it should be reached through Print. `shelf` is compared exactly, and a name
// that no rack has leaves only the heading line.
void printTo(std::ostream& out, std::string_view shelf, const Report& report) {
  out << "RLM этого дерева: " << report.Root << "\n\n";
  for (const auto& rack : report.Shelves) {
    if (!shelf.empty() && rack.Shelf != shelf) continue;
    out << rack.Title << " (" << rack.Shelf << ")\n";
    for (const auto& f : rack.Found) {
      out << "  " << label(f.Source) << amount(f) << "\n";
      out << "      " << f.Source.What << "\n";
      if (!f.Note.empty()) out << "      ! " << f.Note << "\n";
      if (!f.Source.Open.empty()) out << "      чем открыть: " << f.Source.Open << "\n";
    }
    out << "\n";
    if (rack.Shelf == "prompts") printRegistry(out, report);
  }
  if (!shelf.empty()) return;
  if (!report.Notes.empty()) {
    out << "чем собран подбор\n";
    for (const auto& n : report.Notes) out << "  " << n << "\n";
    out << "\n";
  }
  out << "чего ещё нет\n";
  for (const auto& g : report.Gaps) {
    out << "  " << g.What << "\n";
    out << "      дальше: " << g.Next << "\n";
  }
}

}  // namespace

void Print(std::ostream& out, std::string_view shelf, const Report& report) {
  // Paths, notes and what the index manifest names come from the working
  // copy and the home folder: the terminal is shown their control bytes,
  // never handed them.
  std::ostringstream text;
  printTo(text, shelf, report);
  out << term::Visible(text.str());
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // `ask` is split off before any flag is parsed, because runAsk reads the remaining arguments
  // itself. It is recognised only in first place, in any letter case.
  if (!args.empty() && base::ToLower(args[0]) == "ask") {
    return runAsk(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  }
  flag::FlagSet fs("rlm");
  fs.SetOutput(err);
  std::string* format = fs.String("format", "text", "text or json");
  std::string* path = fs.String("path", ".", "working copy to look at");
  std::optional<std::string> subject;
  // The shelf may stand before the flags or after them: `rag --format json` and `--format json
  // rag` ask for the same thing.
  if (!parseAfterSubject(fs, args, subject)) return 2;
  std::string shelf = subject ? *subject : (fs.NArg() > 0 ? fs.Arg(0) : std::string());
  if (!shelf.empty()) {
    std::string named;
    for (const auto& s : Shelves()) {
      if (base::ToLower(s) == base::ToLower(shelf)) named = s;
    }
    if (named.empty()) {
      err << "rlm: полки " << base::Quote(shelf) << " нет. Есть: " << base::Join(Shelves(), ", ") << "\n";
      return 2;
    }
    // From here on the table's spelling is used: `SPECS` becomes `specs`, which FindRack and
    // printTo need for their exact comparison.
    shelf = named;
  }
  auto abs = base::Abs(*path);
  if (!abs) {
    err << "rlm: " << abs.error().Message() << "\n";
    return 1;
  }
  // An unknown home folder is no error: the empty string makes Read note the home sources as
  // unchecked and leave out the runner's index.
  std::string home;
  if (auto h = base::UserHomeDir()) home = *h;
  Report report = Read(findRoot(*abs), home);
  if (base::ToLower(*format) == "json") {
    if (!shelf.empty()) {
      // The rack is copied out before the list is cleared. Only the racks are narrowed: index
      // notes and gaps stay in the JSON, whereas the text form drops them when a shelf is named.
      auto rack = report.FindRack(shelf);
      report.Shelves.clear();
      if (rack) report.Shelves.push_back(std::move(*rack));
    }
    auto text = base::MarshalChecked(ToJSON(report), {.escape_html = true, .indent = 2});
    if (!text) {
      err << "rlm: " << text.error().Message() << "\n";
      return 1;
    }
    out << *text << "\n";
    return 0;
  }
  Print(out, shelf, report);
  return 0;
}

std::vector<Source> Match(std::string_view query) {
  std::string_view q = query;
  while (q.starts_with('/')) q.remove_prefix(1);
  while (q.ends_with('/')) q.remove_suffix(1);
  const std::string wanted = base::ToLower(base::TrimSpace(q));
  // An empty string is found in every path, so without this return a blank query would name the
  // whole table.
  if (wanted.empty()) return {};
  // An exact hit silences the partial ones: `skills` gives one row although `.claude/skills` and
  // `docs/SKILLS.md` hold the word too. `exact` can still hold two rows, as for `.claude/skills`.
  std::vector<Source> exact, within;
  for (auto& s : Sources()) {
    const std::string path = base::ToLower(s.Path);
    if (path == wanted) {
      exact.push_back(s);
    } else if (path.find(wanted) != std::string::npos) {
      within.push_back(s);
    }
  }
  return exact.empty() ? within : exact;
}

// Unlike in Match, a full symbol name does not shut out partial hits: a row is returned when its
// symbol or its path holds the query.
std::vector<prompts::Prompt> MatchInstruction(std::string_view query) {
  const std::string wanted = base::ToLower(base::TrimSpace(query));
  if (wanted.empty()) return {};
  std::vector<prompts::Prompt> out;
  for (auto& p : prompts::Registry()) {
    const std::string symbol = base::ToLower(p.Symbol);
    if (symbol == wanted || symbol.find(wanted) != std::string::npos ||
        base::ToLower(p.Path).find(wanted) != std::string::npos) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::pair<std::vector<Item>, int64_t> Items(const std::string& root, const std::string& home, const Source& source,
                                            int limit) {
  auto where = location(root, home, source);
  // An unknown home or a failed Stat gives an empty list and a total of 0, without the reason that
  // lookUp would note. A file source gives one item named by its last path element, whatever the
  // limit.
  if (!where) return {};
  auto info = base::Stat(*where);
  if (!info) return {};
  if (!info->is_dir) return {{{.Path = base::Base(*where), .Bytes = info->size}}, 1};
  std::vector<Item> items = walk(*where, source);
  // Stable, so files of equal size keep their walk order, which also decides which of them survive
  // the cut.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.Bytes > b.Bytes; });
  // Taken before the cut: 100 files with a limit of 40 give 40 items and a total of 100. A limit
  // of 0 or less keeps the whole list.
  const auto total = static_cast<int64_t>(items.size());
  if (limit > 0 && limit < total) items.resize(static_cast<size_t>(limit));
  return {std::move(items), total};
}

namespace {

// OmitEmpty drops a false flag or an empty string, so whoever reads the JSON must take a missing
// `home`, `built` or `glob` as false or empty.
constexpr auto kSourceFields = base::JsonFields(
    base::Key("shelf", &Source::Shelf), base::Key("path", &Source::Path), base::OmitEmpty("home", &Source::Home),
    base::OmitEmpty("built", &Source::Built), base::OmitEmpty("glob", &Source::Glob), base::Key("what", &Source::What),
    base::Key("open", &Source::Open));
// Written after the members of the found source.
constexpr auto kFoundFields = base::JsonFields(base::Key("where", &Found::Where), base::Key("present", &Found::Present),
                                               base::Key("items", &Found::Items), base::Key("bytes", &Found::Bytes),
                                               base::OmitEmpty("note", &Found::Note));
constexpr auto kRackFields = base::JsonFields(base::Key("shelf", &Rack::Shelf), base::Key("title", &Rack::Title),
                                              base::Key("found", &Rack::Found));
// Written after the members of the instruction's prompt.
constexpr auto kInstructionFields =
    base::JsonFields(base::OmitEmpty("hash", &Instruction::Hash), base::Key("present", &Instruction::Present),
                     base::OmitEmpty("note", &Instruction::Note));
constexpr auto kGapFields = base::JsonFields(base::Key("what", &Gap::What), base::OmitEmpty("path", &Gap::Path),
                                             base::Key("next", &Gap::Next));
constexpr auto kItemFields = base::JsonFields(base::Key("path", &Item::Path), base::Key("bytes", &Item::Bytes));
constexpr auto kReportFields = base::JsonFields(
    base::Key("version", &Report::Version), base::Key("root", &Report::Root), base::OmitEmpty("home", &Report::Home),
    base::Key("shelves", &Report::Shelves), base::OmitEmpty("notes", &Report::Notes),
    base::OmitEmpty("instructions", &Report::Instructions), base::OmitEmpty("pairs", &Report::Pairs),
    base::Key("gaps", &Report::Gaps));

}  // namespace

Json ToJSON(const Source& s) { return base::EncodeFields(s, kSourceFields); }

// The result is flat: source and found members share one object, so the key names in kSourceFields
// and kFoundFields must not overlap. The same holds for an instruction and its prompt.
Json ToJSON(const Found& f) {
  Json j = ToJSON(f.Source);
  base::AppendFields(j, f, kFoundFields);
  return j;
}

Json ToJSON(const Rack& r) { return base::EncodeFields(r, kRackFields); }

Json ToJSON(const Instruction& i) {
  Json j = prompts::ToJSON(i.Prompt);
  base::AppendFields(j, i, kInstructionFields);
  return j;
}

Json ToJSON(const Gap& g) { return base::EncodeFields(g, kGapFields); }

Json ToJSON(const Item& i) { return base::EncodeFields(i, kItemFields); }

Json ToJSON(const Report& r) { return base::EncodeFields(r, kReportFields); }

}  // namespace qvl::rlmhome
