// `qvl game publish <dir>` and `qvl game list`.
#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "platform/net/loopback.hpp"
#include "platform/proc/proc.hpp"
#include "platform/term/term.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/product/gamepub/gamepub.hpp"

namespace qvl::gamepub {
namespace {

using namespace std::chrono_literals;

// The token is read from this variable; parseFlags knows no flag for it, which keeps it out of the
// command line.
constexpr std::string_view kTokenVar = "QVL_GAME_TOKEN";
// The largest reply of the web app kept.
constexpr size_t kMaxReply = size_t{4} << 20;

constexpr std::string_view kUsage =
    "qvl game — полка игр Quorvel\n"
    "\n"
    "  qvl game publish <dir>   объявить версию, залить её файлы и закоммитить.\n"
    "                           Паспорт игры — game.json в корне папки; флаги\n"
    "                           перекрывают его поля:\n"
    "      --id <slug>          ключ игры на полке, [a-z0-9-]\n"
    "      --name <имя>         имя на витрине\n"
    "      --ver 1.0.3          версия; без флага — из паспорта, иначе следующая\n"
    "      --url <адрес>        адрес витрины (или QVL_APP_URL)\n"
    "  qvl game list            что уже лежит на полке\n"
    "\n"
    "Токен публикации — переменная QVL_GAME_TOKEN. Его выдаёт владелец витрины;\n"
    "в файлы рядом с кодом он не кладётся.\n";

// What the web app said, made safe to show.
std::string shown(std::string_view s) { return term::Visible(secretmask::Mask(s).text); }

std::string trimSlash(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// The web app: its base address, the token and a time limit per request.
struct client {
  // Expected without a slash at the end, and checked by safeBase before a token is sent to it.
  std::string base;
  std::string token;
  base::Duration timeout{60s};

  // Runs one request and turns a status of 400 or more into an error that carries the method,
  // path, status and trimmed reply. That text comes from outside, so callers pass it through shown
  // before printing. An empty content type leaves the header out.
  Result<net::ClientResponse> send(std::string method, const std::string& path, std::string body,
                                   std::string_view content_type) const {
    net::ClientRequest req;
    // Copied, not moved, because the error text below still needs the method.
    req.method = method;
    req.url = base + path;
    req.header.Set("Authorization", "Bearer " + token);
    if (!content_type.empty()) req.header.Set("Content-Type", content_type);
    req.body = std::move(body);
    req.timeout = timeout;
    req.max_body = kMaxReply;
    auto resp = net::Client().Do(Context::Background(), req);
    if (!resp) return Fail(resp.error());
    if (resp->status >= 400) {
      return Failf("{} {}: {} — {}", method, path, resp->status_text, base::TrimSpace(resp->body));
    }
    return resp;
  }
};

// A bearer token goes out only over TLS, or to this machine.
Result<> safeBase(std::string_view base) {
  const std::string lower = base::ToLower(base.substr(0, std::min<size_t>(base.size(), 8)));
  if (lower.starts_with("https://")) return Ok();
  // Plain http passes for a loopback address alone; any other scheme falls through to the refusal.
  if (lower.starts_with("http://") && net::IsLoopbackURL(base)) return Ok();
  return Failf("адрес витрины {} не https: токен по открытому каналу не отправляется", base::Quote(base));
}

std::string appURL() { return trimSlash(base::TrimSpace(proc::Getenv("QVL_APP_URL"))); }

// An unset or blank QVL_APP_URL falls back to the built-in control address.
std::string defaultBase() {
  std::string b = appURL();
  return b.empty() ? std::string(qvlauth::kDefaultControlURL) : b;
}

struct Flags {
  // An empty string means the flag was not given, so publish keeps the manifest's value.
  std::string id, name, ver, url;
  std::string folder;
};

// Accepts both "--id x" and "--id=x". An unknown flag or a missing value fails the whole parse.
Result<Flags> parseFlags(const std::vector<std::string>& words) {
  Flags f;
  bool have_folder = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!w.starts_with("--")) {
      if (!have_folder) {
        f.folder = w;
        have_folder = true;
      }
      continue;
    }
    std::string name = w.substr(2);
    // Unset means the value is in the next word, while "--id=" sets it to an empty string and
    // takes no further word.
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      // The value is copied out before resize cuts the name at "="; in the other order it would be
      // lost. "ver=1.0.3" splits into "ver" and "1.0.3".
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    std::string* into = nullptr;
    if (name == "id") into = &f.id;
    if (name == "name") into = &f.name;
    if (name == "ver" || name == "version") into = &f.ver;
    if (name == "url") into = &f.url;
    if (into == nullptr) return Failf("не знаю флаг --{}", name);
    if (!value) {
      if (i + 1 >= words.size()) return Failf("у флага --{} нет значения", name);
      // The next word is taken whatever it looks like, so "--name --x" sets the name to "--x".
      // Moving i on keeps the loop from reading that word again.
      value = words[++i];
    }
    *into = *value;
  }
  return f;
}

// Checks everything it can locally, then declares the version, uploads its files one by one and
// commits. It returns 2 for wrong usage or settings and 1 when the folder, a file or the web app
// fails.
int publish(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  auto flags = parseFlags(words);
  if (!flags) {
    err << shown(fmt::format("qvl game publish: {}\n", flags.error().Message()));
    return 2;
  }
  if (flags->folder.empty()) {
    err << "qvl game publish <dir> — какую папку выкладываем?\n";
    return 2;
  }
  const std::string folder = base::Clean(flags->folder);
  // The uploads below read their files beneath this absolute path.
  auto abs = base::Abs(folder);
  if (!abs) {
    err << shown(fmt::format("qvl game publish: {}\n", abs.error().Message()));
    return 1;
  }
  auto m = ReadManifest(folder);
  if (!m) {
    err << shown(fmt::format("qvl game publish: {}\n", m.error().Message()));
    return 1;
  }
  // Flags go over the manifest first, and the gaps are filled after that. The name must be settled
  // before the id, because a missing id is made from it: with only --name given, the id follows
  // the flag and not the folder.
  if (!flags->id.empty()) m->ID = flags->id;
  if (!flags->name.empty()) m->Name = flags->name;
  if (!flags->ver.empty()) m->Version = flags->ver;
  if (m->Name.empty()) m->Name = base::Base(folder);
  if (m->ID.empty()) m->ID = SlugOf(m->Name);
  // A name can leave nothing to build a key from, and the key is part of every address below.
  if (m->ID.empty()) {
    err << "qvl game publish: не из чего сделать ключ игры — задай --id\n";
    return 2;
  }
  if (m->Entry.empty()) m->Entry = "index.html";
  auto bundle = Collect(folder);
  if (!bundle) {
    err << shown(fmt::format("qvl game publish: {}\n", bundle.error().Message()));
    return 1;
  }
  // The entry must equal a collected path exactly. Checking it before any request keeps a game
  // without its start page from being declared.
  if (std::ranges::none_of(bundle->Files, [&](const File& f) { return f.Path == m->Entry; })) {
    err << shown(fmt::format("qvl game publish: в бандле нет точки входа {}\n", base::Quote(m->Entry)));
    return 1;
  }
  // Asked for only after the folder has passed its checks, so mistakes in the game show up without
  // a token.
  const std::string token = base::TrimSpace(proc::Getenv(kTokenVar));
  if (token.empty()) {
    err << fmt::format("qvl game publish: нет токена публикации: положи его в {} (выпускает владелец витрины)\n",
                       kTokenVar);
    return 2;
  }
  client c{.base = flags->url.empty() ? defaultBase() : trimSlash(flags->url), .token = token, .timeout = 60s};
  // This has to come before the first send, since each request carries the token.
  if (auto safe = safeBase(c.base); !safe) {
    err << shown(fmt::format("qvl game publish: {}\n", safe.error().Message()));
    return 2;
  }
  // Outside text never changes the shape of the address: the key and the
  // version are one path segment each, a file's path keeps its "/".
  const std::string id = net::PathEscape(m->ID);
  // The web app is asked only when neither the flag nor the manifest gives a version. A failed
  // request or an unexpected reply leaves `current` empty instead of stopping, so a game not yet
  // on the shelf can still get its first version.
  if (m->Version.empty()) {
    std::string current;
    if (auto r = c.send("GET", "/api/games/" + id, "", ""); r) {
      if (auto doc = base::Unmarshal(r->body); doc && doc->is_object()) {
        const base::Json& game = (*doc)["game"];
        if (game.is_object() && game["ver"].is_string()) current = game["ver"].as_string();
      }
    }
    m->Version = NextVersion(current);
  }
  const std::string ver = net::PathEscape(m->Version);
  base::Json files = base::Json::array();
  for (const auto& f : bundle->Files) {
    files.push_back(base::Json::object({{"path", f.Path}, {"size", f.Size}, {"sha", f.SHA}}));
  }
  const base::Json decl = base::Json::object({{"cover", m->Cover},
                                              {"entry", m->Entry},
                                              {"files", files},
                                              {"name", m->Name},
                                              {"tagline", m->Tagline},
                                              {"ver", m->Version}});
  // Counts finished uploads. The progress line has no line break, so `fail` ends it first when at
  // least one file has been reported, and the error starts on a line of its own.
  size_t done = 0;
  auto fail = [&](const Error& e) {
    if (done > 0) out << "\n";
    err << shown(fmt::format("qvl game publish: {}\n", e.Message()));
    return 1;
  };
  // The declaration goes first because it lists the path, size and hash of each file sent
  // afterwards. No progress has been printed yet, so the error is written directly.
  if (auto r = c.send("POST", "/api/games/" + id + "/versions", base::Marshal(decl), "application/json"); !r) {
    err << shown(fmt::format("qvl game publish: {}\n", r.error().Message()));
    return 1;
  }
  for (const auto& f : bundle->Files) {
    // The size limit is applied again here, because the file may have grown since it was
    // collected.
    auto data = base::ReadFileBeneath(*abs, f.Path, static_cast<size_t>(kMaxFileBytes));
    if (!data) return fail(data.error());
    // The bytes sent are the bytes declared: a file rewritten since it was
    // hashed (a build still writing the folder) would put a version on the
    // shelf whose files are not what its list says.
    if (base::Sha256Hex(*data) != f.SHA) {
      return fail(Errorf("{}: файл изменился после объявления версии — выложи заново", f.Path));
    }
    std::string escaped;
    // Rebuilds the path part by part: "a/b.png" becomes "a", then "a/", then "a/b.png". Escaping
    // the path as a whole would treat its separators as part of a name.
    for (const auto& part : base::Split(f.Path, "/")) {
      if (!escaped.empty()) escaped += "/";
      escaped += net::PathEscape(part);
    }
    // The bytes can be moved out because the hash was checked above and nothing reads them
    // afterwards.
    if (auto r = c.send("PUT", "/api/games/" + id + "/" + ver + "/f/" + escaped, std::move(*data), ""); !r) {
      return fail(r.error());
    }
    ++done;
    // The carriage return draws each count over the last one, and the flush is needed because no
    // line break follows. File names come from the folder, so they are made visible before they
    // reach the terminal.
    out << "\r  ↑ " << done << "/" << bundle->Files.size() << " " << term::Visible(f.Path) << std::flush;
  }
  out << "\n";
  // Reached only when all files have gone up. An earlier failure returns without this request and
  // leaves the version declared but not committed.
  auto committed = c.send("POST", "/api/games/" + id + "/versions/" + ver + "/commit", "", "application/json");
  if (!committed) {
    err << shown(fmt::format("qvl game publish: {}\n", committed.error().Message()));
    return 1;
  }
  out << shown(fmt::format("✓ {}@{} — {} файлов, {}\n", m->ID, m->Version, bundle->Files.size(),
                           humanBytes(bundle->Total)));
  if (auto doc = base::Unmarshal(committed->body); doc && doc->is_object()) {
    const base::Json& url = (*doc)["url"];
    if (url.is_string() && !url.as_string().empty()) out << shown(fmt::format("  {}{}\n", c.base, url.as_string()));
  }
  return 0;
}

// Works without a token too: the address check is then skipped, as there is no token to protect,
// and the time limit drops from 60 to 30 seconds.
int list(std::ostream& out, std::ostream& err) {
  const std::string token = base::TrimSpace(proc::Getenv(kTokenVar));
  client c{.base = defaultBase(), .token = token, .timeout = token.empty() ? base::Duration(30s) : base::Duration(60s)};
  if (!token.empty()) {
    if (auto safe = safeBase(c.base); !safe) {
      err << shown(fmt::format("qvl game list: {}\n", safe.error().Message()));
      return 2;
    }
  }
  auto r = c.send("GET", "/api/games", "", "");
  if (!r) {
    err << shown(fmt::format("qvl game list: {}\n", r.error().Message()));
    return 1;
  }
  auto games = DecodeShelf(r->body);
  if (!games) {
    err << "qvl game list: витрина ответила не JSON'ом\n";
    return 1;
  }
  if (games->empty()) {
    out << "полка пуста\n";
    return 0;
  }
  // The table is built in full first, so that names and ids from the web app pass through shown
  // together before anything is printed.
  std::string text;
  for (const auto& g : *games) {
    text += fmt::format("{} {} {} {}\n", base::PadRight(g.ID, 16), base::PadRight(g.Ver, 8),
                        base::PadRight(humanBytes(g.Bytes), 12), g.Name);
  }
  out << shown(text);
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  const std::string verb = words.empty() ? "" : words[0];
  // An empty word list ends here with the help text, which the line that builds `rest` relies on:
  // begin() + 1 needs at least one word.
  if (verb.empty() || verb == "help" || verb == "-h" || verb == "--help") {
    out << kUsage;
    return 0;
  }
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (verb == "publish") return publish(rest, out, err);
  if (verb == "list") return list(out, err);
  // An unknown verb prints the usage to `err` and returns 2, while asking for help prints it to
  // `out` and returns 0.
  err << shown(fmt::format("qvl game: не знаю глагол {}\n", base::Quote(verb))) << kUsage;
  return 2;
}

}  // namespace qvl::gamepub
