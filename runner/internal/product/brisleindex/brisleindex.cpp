// The page tree of a working copy and `qvl brisle reindex`.
#include "runner/internal/product/brisleindex/brisleindex.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/tree.hpp"
#include "platform/flag/flag.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/loopback.hpp"
#include "platform/proc/proc.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::brisleindex {
namespace {

using namespace std::chrono_literals;

// The usage text below spells this name out by hand, so a rename has to change both.
constexpr std::string_view kTokenVar = "QVL_BRISLE_TOKEN";
// How much of a refusing reply is kept for the message.
constexpr size_t kMaxReplyShown = 4096;

constexpr std::string_view kUsage =
    "qvl brisle reindex --project <key> [--root <dir>]\n"
    "\n"
    "Пересобирает индекс страниц Brisle из рабочей копии: обходит pages/**, читает\n"
    "заголовок и вид каждой страницы и отправляет их в /api/brisle/index. Индекс\n"
    "выводится из файлов страниц, так что потерять его стоит одного прогона этой\n"
    "команды. Токен входа — переменная QVL_BRISLE_TOKEN, адрес приложения —\n"
    "QVL_APP_URL.\n";

// What the web app said, made safe to show.
std::string shown(std::string_view s) { return term::Visible(secretmask::Mask(s).text); }

// The title of the page file `rel` beneath root, read only when it is small.
Result<std::string> titleOf(const std::string& root, const std::string& rel, std::string_view kind) {
  // Type and size are then taken from the opened descriptor rather than from the path, so they
  // describe the very file that is read even if the name is replaced meanwhile.
  auto fd = base::OpenBeneath(root, rel, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat", rel, errno));
  const std::string fallback = Slug(rel);
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("read {}: {}", rel, base::ErrNotRegular.message), base::ErrNotRegular));
  // A file of exactly the limit is still read. A larger one is not an error: the page stays in the
  // index under its file name.
  if (st.st_size > kMaxTitleRead) return fallback;
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", rel, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file grew past the limit after it was looked at.
    if (static_cast<int64_t>(data.size()) > kMaxTitleRead) return fallback;
  }
  return titleFrom(data, kind, fallback);
}

std::string cut(std::string_view s) { return std::string(s.substr(0, std::min(s.size(), kMaxTitleBytes))); }

}  // namespace

// These keys form the JSON body that reindex posts for each page, so renaming one changes what the
// endpoint receives.
constexpr auto kPageFields = base::JsonFields(base::Key("path", &Page::Path), base::Key("parent", &Page::Parent),
                                              base::Key("title", &Page::Title), base::Key("kind", &Page::Kind));
base::Json ToJSON(const Page& p) { return base::EncodeFields(p, kPageFields); }

// The parent is the document named after the page's folder: "pages/guide/intro.md" gives
// "pages/guide.md". A page directly under pages has the folder "pages", which contains no slash,
// so it is a root and gets "". The path is worked out from text alone; whether that parent file
// exists is not checked.
std::string ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  const std::string_view dir = path.substr(0, slash);
  if (dir.find('/') == std::string_view::npos) return "";
  return std::string(dir) + ".md";
}

// Takes the last path segment and drops the page suffix: "pages/a/plan.canvas.json" and
// "pages/a/plan.md" both give "plan". The numbers 12 and 3 are the suffix lengths and must change
// with them.
std::string Slug(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() >= 12 && name.ends_with(".canvas.json")) name.remove_suffix(12);
  if (name.size() >= 3 && name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

// A canvas takes its title from the top-level "title" string; broken JSON, a non-object, or a
// missing or blank title gives the fallback instead of an error. Any other kind takes the first
// line that, once trimmed, starts with "# ". So "## Part" is passed over, and so is a bare "#",
// because trimming removes the space the test looks for.
std::string titleFrom(std::string_view data, std::string_view kind, std::string_view fallback) {
  if (kind == "canvas") {
    auto doc = base::Unmarshal(data);
    if (!doc || !doc->is_object()) return std::string(fallback);
    const base::Json& title = (*doc)["title"];
    if (!title.is_string() || base::TrimSpace(title.as_string()).empty()) return std::string(fallback);
    return cut(title.as_string());
  }
  for (const auto& line : base::Split(data, "\n")) {
    const std::string_view t = base::TrimSpaceView(line);
    if (t.starts_with("# ")) return cut(base::TrimSpace(t.substr(2)));
  }
  return std::string(fallback);
}

Result<std::vector<Page>> Collect(const std::string& given) {
  std::vector<Page> pages;
  auto abs = base::Abs(given);
  if (!abs) return Fail(abs.error());
  const std::string& root = *abs;
  const std::string top = base::Join(root, "pages");
  // The folder itself must stay inside the working copy.
  if (auto inside = base::ResolveBeneath(root, "pages"); !inside) {
    // A copy with no pages folder is an empty tree, not a failure; reindex reports it and exits
    // with 0.
    if (Is(inside.error(), ErrNotExist)) return pages;
    return Fail(inside.error());
  }
  auto walked = base::WalkNoFollow(
      top,
      [&](const base::WalkEntry& e) -> Result<base::WalkNext> {
        const std::string name = base::Base(e.path);
        if (e.info.is_dir) {
          if (e.path != top && (name == ".git" || name == "node_modules")) return base::WalkNext::kSkipDir;
          return base::WalkNext::kContinue;
        }
        std::string kind;
        if (name.ends_with(".canvas.json")) {
          kind = "canvas";
        } else if (name.ends_with(".md")) {
          kind = "doc";
        } else {
          return base::WalkNext::kContinue;
        }
        // Checked before the append, so exactly kMaxPages pages pass and the next one fails the
        // whole collection rather than cutting it short.
        if (pages.size() >= kMaxPages) return Failf("страниц больше {} — похоже, это не дерево страниц", kMaxPages);
        // Swaps the absolute prefix for "pages": with top "/w/pages", the entry "/w/pages/a/b.md"
        // becomes "pages/a/b.md". ParentOf and OpenBeneath both depend on this root-relative form.
        const std::string rel = "pages" + e.path.substr(top.size());
        auto title = titleOf(root, rel, kind);
        if (!title) return Fail(title.error());
        pages.push_back(Page{.Path = rel, .Parent = ParentOf(rel), .Title = std::move(*title), .Kind = kind});
        return base::WalkNext::kContinue;
      },
      [](const std::string&, const Error& err) -> Result<> {
        // An entry that disappears while the walk is running is passed over; other walk errors end
        // it.
        if (Is(err, ErrNotExist)) return Ok();
        return Fail(err);
      });
  if (!walked && !Is(walked.error(), ErrNotExist)) return Fail(walked.error());
  // Makes the order independent of how the file system lists entries. Since '.' sorts before '/',
  // "pages/guide.md" comes ahead of "pages/guide/intro.md", so parents are posted before their
  // children.
  std::ranges::sort(pages, [](const Page& a, const Page& b) { return a.Path < b.Path; });
  return pages;
}

namespace {

// Returns 2 when the arguments or environment are unusable, 1 when reading or sending fails, and 0
// otherwise. All settings are checked before the tree is walked, so a bad setup sends nothing.
// Pages go out one request at a time and the first failure ends the run, by which time the earlier
// pages have already been posted.
int reindex(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  flag::FlagSet fs("brisle reindex");
  fs.SetOutput(err);
  std::string* project =
      fs.String("project", "", "ключ проекта, например git:github.com/owner/repo (страницы разных репозиториев не смешиваются)");
  std::string* root = fs.String("root", ".", "рабочая копия");
  if (auto r = fs.Parse(words); !r) return 2;
  if (base::TrimSpace(*project).empty()) {
    err << "нужен --project: страницы разных репозиториев не смешиваются в одном дереве\n";
    return 2;
  }
  const std::string token = base::TrimSpace(proc::Getenv(kTokenVar));
  if (token.empty()) {
    err << fmt::format(
        "нет токена: положи его в {} (значение называет владелец, в файл рядом с кодом оно не пишется)\n", kTokenVar);
    return 2;
  }
  // An unset or blank variable falls back to the default address. Trailing slashes are then
  // removed so that joining the API path leaves a single one; a value made up of slashes alone
  // ends up empty and is refused by the scheme check.
  std::string base = base::TrimSpace(proc::Getenv("QVL_APP_URL"));
  if (base.empty()) base = std::string(qvlauth::kDefaultControlURL);
  while (base.ends_with('/')) base.pop_back();
  // A bearer token goes out only over TLS, or to this machine.
  const std::string scheme = base::ToLower(base.substr(0, std::min<size_t>(base.size(), 8)));
  if (!scheme.starts_with("https://") && !(scheme.starts_with("http://") && net::IsLoopbackURL(base))) {
    err << shown(fmt::format("адрес приложения {} не https: токен по открытому каналу не отправляется\n",
                             base::Quote(base)));
    return 2;
  }
  auto pages = Collect(*root);
  if (!pages) {
    err << shown(fmt::format("не прочитать дерево страниц: {}\n", pages.error().Message()));
    return 1;
  }
  if (pages->empty()) {
    out << shown(fmt::format("страниц в {}/{} нет — индексировать нечего\n", *root, "pages"));
    return 0;
  }
  // A project key such as git:github.com/owner/repo contains ':' and '/', so it is escaped to
  // remain one query value.
  const std::string url = base + "/api/brisle/index?project=" + net::QueryEscape(*project);
  const net::Client client;
  for (const auto& p : *pages) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Authorization", "Bearer " + token);
    req.body = base::Marshal(ToJSON(p));
    req.timeout = 30s;
    std::string reply;
    // One byte past what is shown tells where a letter the cut falls in
    // begins.
    req.on_body = [&reply](std::string_view chunk) {
      // The reply buffer stops at kMaxReplyShown + 1 bytes however long the answer is. Returning
      // true lets the rest of the body arrive and be dropped instead of aborting the request.
      if (reply.size() <= kMaxReplyShown) reply.append(chunk.substr(0, kMaxReplyShown + 1 - reply.size()));
      return true;
    };
    auto resp = client.Do(Context::Background(), req);
    if (!resp) {
      err << shown(fmt::format("{}: {}\n", p.Path, resp.error().Message()));
      return 1;
    }
    if (resp->status < 200 || resp->status > 299) {
      // Cuts at the start of the letter that the limit falls in, so the message does not end in
      // half a UTF-8 character.
      const std::string_view kept = std::string_view(reply).substr(0, base::CharStart(reply, kMaxReplyShown));
      err << shown(fmt::format("{}: индекс ответил {} {}\n", p.Path, resp->status, base::TrimSpace(kept)));
      return 1;
    }
  }
  out << fmt::format("проиндексировано страниц: {}\n", pages->size());
  return 0;
}

}  // namespace

// No words, or an empty first word, counts as a request for help: usage goes to out with code 0.
// An unknown verb prints the same text to err and returns 2.
int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  const std::string verb = words.empty() ? "" : words[0];
  if (verb.empty() || verb == "help" || verb == "-h" || verb == "--help") {
    out << kUsage;
    return 0;
  }
  // The verb matched, so words has at least one element and begin() + 1 is valid; with no further
  // words the flag list is empty.
  if (verb == "reindex") return reindex(std::vector<std::string>(words.begin() + 1, words.end()), out, err);
  err << shown(fmt::format("qvl brisle: неизвестный глагол {}\n", base::Quote(verb))) << kUsage;
  return 2;
}

}  // namespace qvl::brisleindex
