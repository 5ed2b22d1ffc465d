// The three views of the registry: the queues of what to act on next, the
// list of every feature and the Markdown report.
#include <algorithm>
#include <functional>
#include <ostream>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "runner/internal/product/product/product.hpp"

namespace qvl::product {
namespace {

std::string pad(std::string_view s, size_t n) { return base::PadRight(s, n); }

// Prints one queue, or nothing when it is empty, so no heading stands without rows. `detail`
// supplies the end of each row and is the only part that differs between queues.
void section(std::ostream& w, std::string_view title, const std::vector<const Entry*>& list,
             const std::function<std::string(const Entry&)>& detail) {
  if (list.empty()) return;
  w << fmt::format("\n{} ({})\n", title, list.size());
  for (const Entry* e : list) {
    w << fmt::format("  {} {} {}\n", pad(e->Card.ID, 14), pad(trim(e->Card.Name, 44), 44), detail(*e));
  }
}

}  // namespace

// Cuts to `n` runes, with the ellipsis counted as one of them: five letters at a limit of 4 give
// three letters and "…".
std::string trim(std::string_view text, size_t n) {
  if (base::RuneCount(text) <= n) return std::string(text);
  // The check for 0 keeps the unsigned `n - 1` from wrapping round to a huge limit.
  return std::string(base::TruncateRunes(text, n == 0 ? 0 : n - 1)) + "…";
}

// The prefix goes before the cut, otherwise it would use up 7 of the 12 characters. Nothing left
// gives "?", so a column is never blank.
std::string shortHash(std::string_view hash) {
  std::string_view h = base::TrimPrefix(hash, "sha256:");
  if (h.size() > 12) h = h.substr(0, 12);
  return h.empty() ? "?" : std::string(h);
}

// Starts with two blanks, so callers append it directly, and is empty without a promise. Dates are
// compared as text, which follows the calendar only for the year-month-day form with leading
// zeros. The promised day itself is not late.
std::string promiseNote(std::string_view promised, std::string_view today) {
  if (promised.empty()) return "";
  std::string s = fmt::format("  обещано к {}", promised);
  if (promised < today) s += ", ПРОСРОЧЕНО";
  return s;
}

// The fallback is worded to follow the preposition "с" in the caller's sentence, just as a date
// does.
std::string confirmDate(const std::optional<Confirmation>& c) {
  if (!c || c->At.empty()) return "последней сверки";
  return c->At;
}

std::string evidence(const Entry& e) {
  // Comes before the stages, because an entry whose paths fail still has a stage, such as stale or
  // idea, that would hide the cause.
  if (e.ResolveError) return "путь из карточки не разрешается";
  if (e.Stage == "spec") return "AC написаны, кода нет";
  if (e.Stage == "built") return fmt::format("{} файлов в git, на проде не видно", e.Files);
  if (e.Stage == "stale") return "код или обещание изменились с последней сверки";
  if (e.Stage == "shipped") return "на проде, прогона на этой сборке не было";
  if (e.Stage == "verified") return fmt::format("прогон зелёный на сборке {}", shortHash(e.Obs ? e.Obs->ProofBuild : ""));
  // Reached by idea and by any stage not named above.
  return "обещание без кода";
}

// Bets are left out because a card can be in a stage queue and among the bets at once, and would
// be counted twice.
size_t Queues::Total() const {
  return PromisedNotBuilt.size() + BuiltNotShipped.size() + ShippedNotProven.size() + ProvenStale.size();
}

// The stage decides on at most one of the first four queues; a bet is added independently. The
// result points into `reg.Entries`, so it is valid only while that vector lives and does not
// reallocate.
Queues Split(const Registry& reg) {
  Queues q;
  for (const auto& e : reg.Entries) {
    if ((e.Stage == "idea" || e.Stage == "spec") && !e.Card.Promised.empty()) q.PromisedNotBuilt.push_back(&e);
    if (e.Stage == "built") q.BuiltNotShipped.push_back(&e);
    if (e.Stage == "shipped") q.ShippedNotProven.push_back(&e);
    if (e.Stage == "stale") q.ProvenStale.push_back(&e);
    if (e.Card.Bet) q.Bets.push_back(&e);
  }
  // Stable, so cards with the same date keep the order of the registry.
  std::ranges::stable_sort(q.PromisedNotBuilt,
                           [](const Entry* a, const Entry* b) { return a->Card.Promised < b->Card.Promised; });
  std::ranges::stable_sort(q.Bets,
                           [](const Entry* a, const Entry* b) { return a->Card.Bet->DecideBy < b->Card.Bet->DecideBy; });
  return q;
}

void Queues::Print(std::ostream& w, std::string_view today) const {
  section(w, "Обещано и не сделано", PromisedNotBuilt, [&](const Entry& e) {
    return fmt::format("к {}{}", e.Card.Promised, e.Card.Promised < today ? "  ПРОСРОЧЕНО" : "");
  });
  section(w, "Сделано и не выложено", BuiltNotShipped, [&](const Entry& e) {
    return fmt::format("{} файлов в main{}", e.Files, promiseNote(e.Card.Promised, today));
  });
  section(w, "Выложено и не проверено", ShippedNotProven, [&](const Entry& e) {
    // A green proof on a shipped card is taken to be for another build, since Load makes a card
    // verified when the builds agree.
    if (e.Obs && e.Obs->ProofGreen) {
      return "зелёное, но на сборке " + shortHash(e.Obs->ProofBuild) + promiseNote(e.Card.Promised, today);
    }
    return "прогона на этой сборке не было" + promiseNote(e.Card.Promised, today);
  });
  section(w, "Проверено и протухло", ProvenStale, [&](const Entry& e) {
    // The promise is checked first: when both it and the code changed, the row mentions only the
    // promise.
    if (e.Card.Confirm && e.Card.Confirm->ContractHash != e.NowContract) {
      return "обещание переписано с " + e.Card.Confirm->At;
    }
    return "код изменился с " + confirmDate(e.Card.Confirm);
  });
  if (!Bets.empty()) {
    w << fmt::format("\nСтавки ({})\n", Bets.size());
    for (const Entry* e : Bets) {
      const std::string& by = e->Card.Bet->DecideBy;
      w << fmt::format("  {} {} {} ответ к {}\n", by < today ? "!" : " ", pad(e->Card.ID, 14),
                       pad(trim(e->Card.Name, 44), 44), by);
    }
  }
  // Bets are tested separately, as Total() does not include them.
  if (Total() == 0 && Bets.empty()) w << "Очереди пусты: ни одной карточки, которая требует действия.\n";
}

// A heading is printed whenever the domain differs from the row before, so a domain whose entries
// are not adjacent gets several. Entries without a domain at the start get none.
void Registry::List(std::ostream& w) const {
  std::string domain;
  for (const auto& e : Entries) {
    if (e.Card.Domain != domain) {
      w << fmt::format("\n{}\n", e.Card.Domain);
      domain = e.Card.Domain;
    }
    w << fmt::format("  {} {} {} {}\n", pad(e.Card.ID, 14), pad(e.Stage, 10), pad(trim(e.Card.Name, 40), 40),
                     Why(e.Stage));
  }
}

void Registry::Report(std::ostream& w, std::string_view today) const {
  const Queues q = Split(*this);
  w << "# Срез состояния продукта\n\n";
  w << fmt::format("**Собрано `qvl product report` {}. Руками не править:** этот файл\n", today);
  w << "собирается из контрактов фич в `.quorvel/product/`. Чтобы изменить строку,\n";
  w << "меняй карточку, а не отчёт.\n\n";
  w << "Стадия ни у одной строки не записана: она вычислена из путей в git, пары\n";
  w << "хешей и наблюдений (выкладка, прогон). Как именно, и почему поля `stage:`\n";
  w << "не существует: [дизайн реестра](superpowers/specs/2026-09-25-product-registry-design.md).\n\n";
  w << "| Очередь | Сколько |\n|---|---|\n";
  w << fmt::format("| Обещано и не сделано | {} |\n", q.PromisedNotBuilt.size());
  w << fmt::format("| Сделано и не выложено | {} |\n", q.BuiltNotShipped.size());
  w << fmt::format("| Выложено и не проверено | {} |\n", q.ShippedNotProven.size());
  w << fmt::format("| Проверено и протухло | {} |\n", q.ProvenStale.size());
  w << fmt::format("| Ставки без ответа | {} |\n\n", q.Bets.size());
  std::string domain;
  for (const auto& e : Entries) {
    if (e.Card.Domain != domain) {
      // The table header belongs to the heading, because each run of a domain starts a new
      // Markdown table.
      w << fmt::format("\n## {}\n\n| ID | Фича | Стадия | Чем это доказано |\n|---|---|---|---|\n", e.Card.Domain);
      domain = e.Card.Domain;
    }
    w << fmt::format("| `{}` | {} | `{}` | {} |\n", e.Card.ID, e.Card.Name, e.Stage, evidence(e));
  }
}

}  // namespace qvl::product
