/*
 * Turns token counts into dollars by looking a model name up in a price map. Built-in rows are
 * loaded first and rows from a JSON file are laid over them, both keyed through normalizeModel,
 * which Lookup also applies, so different spellings of one model meet at the same key. Changing
 * that function therefore changes table keys and queries together. Load failures still hand back a
 * usable Table beside the error.
 */
#include "runner/internal/usage/tokens/prices.hpp"

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/models/ai/ai.hpp"

namespace qvl::tokens {
namespace {

constexpr base::MapRules kTableRules{};

// The person's file is small; a larger one is not a price list.
constexpr size_t kMaxTableFile = size_t{16} << 20;

// The error that only means a date-stamp suffix is kept; never shown.
const Error& digitsError() {
  static const Error err("not digits");
  return err;
}

Result<> AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(digitsError());
  }
  return Ok();
}

}  // namespace

constexpr auto kPriceFields =
    base::JsonFields(base::Key("inputPerMTok", &Price::Input), base::Key("cacheWritePerMTok", &Price::CacheWrite),
                     base::Key("cacheReadPerMTok", &Price::CacheRead), base::Key("outputPerMTok", &Price::Output));
base::Json ToJSON(const Price& x) { return base::EncodeFields(x, kPriceFields); }
Result<> FromJSON(const base::Json& v, Price& x) {
  return base::DecodeFields(v, x, "Price", kPriceFields, kTableRules);
}

constexpr auto kTableFields = base::JsonFields(
    base::Key("version", &Table::Version), base::Key("source", &Table::Source), base::Key("prices", &Table::Prices));
base::Json ToJSON(const Table& x) { return base::EncodeFields(x, kTableFields); }
Result<> FromJSON(const base::Json& v, Table& x) {
  return base::DecodeFields(v, x, "Table", kTableFields, kTableRules);
}

// The cuts run in order, since a bracket suffix would hide the date behind it:
// "route/Model-a-20250102[1m]" becomes "route/model-a-20250102", then "model-a-20250102", then
// "model-a". A leading "[" or a trailing "/" is left alone, so those cuts never empty the name.
std::string normalizeModel(std::string_view model) {
  std::string name = base::ToLower(base::TrimSpace(model));
  if (size_t b = name.find('['); b != std::string::npos && b > 0) name.resize(b);
  if (size_t slash = name.rfind('/'); slash != std::string::npos && slash + 1 < name.size()) {
    name.erase(0, slash + 1);
  }
  if (size_t dash = name.rfind('-'); dash != std::string::npos && dash > 0 && name.size() - dash - 1 == 8) {
    if (AllDigits(std::string_view(name).substr(dash + 1))) name.resize(dash);
  }
  return name;
}

// The pointer refers into this table's own map, so it must not outlive the table or its row.
const Price* Table::Lookup(std::string_view model) const {
  auto it = Prices.find(normalizeModel(model));
  return it == Prices.end() ? nullptr : &it->second;
}

std::pair<double, bool> Table::Cost(const Event& e) const { return costOf(e, Lookup(e.Model)); }

std::pair<double, bool> costOf(const Event& e, const Price* p) {
  // Tested before the null check, so a local model without a row still counts as priced.
  if (e.Payer == "nobody") return {0.0, true};
  if (p == nullptr) return {0.0, false};
  double usd = static_cast<double>(e.Input) * p->Input;
  usd += static_cast<double>(e.CacheWrite) * p->CacheWrite;
  usd += static_cast<double>(e.CacheRead) * p->CacheRead;
  usd += static_cast<double>(e.Output) * p->Output;
  // Prices are per million tokens: 2000 input at 3 and 500 output at 15 sum to 13500, giving
  // 0.0135 dollars.
  return {usd / 1e6, true};
}

Table BuiltinTable() {
  Table t;
  t.Source = std::string(kBuiltinSource);
  auto list = ai::Prices();
  if (!list) return t;  // the embedded contract is checked by its own tests
  t.Version = list->Version;
  for (const auto& row : list->Rows) {
    std::string key = normalizeModel(row.Model);
    if (t.Prices.contains(key)) continue;
    t.Prices.emplace(std::move(key), Price{.Input = row.InputPerMTok,
                                           .CacheWrite = row.CacheWrite(),
                                           .CacheRead = row.CacheRead(),
                                           .Output = row.OutputPerMTok});
  }
  return t;
}

Result<std::string> DefaultTablePath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(*home, ".quorvel", "prices.json");
}

std::pair<Table, Result<>> LoadTable(const std::string& path) {
  Table t = BuiltinTable();
  if (path.empty()) return {std::move(t), Ok()};
  auto data = base::ReadFileLimit(path, kMaxTableFile);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return {std::move(t), Ok()};
    return {std::move(t), Fail(data.error())};
  }
  auto v = base::Unmarshal(*data);
  if (!v) return {std::move(t), Fail(v.error())};
  // Decoded into a separate table, so a failure halfway leaves the built-in rows untouched.
  Table user;
  if (auto r = FromJSON(*v, user); !r) return {std::move(t), Fail(r.error())};
  if (user.Prices.empty()) return {std::move(t), Ok()};
  // A file row replaces the whole built-in row, with no merging by field. If two file names
  // normalise alike, the later in map order wins.
  for (const auto& [name, price] : user.Prices) t.Prices.insert_or_assign(normalizeModel(name), price);
  // A file version of "7" over "v1" gives "v1+user:7".
  t.Version += user.Version.empty() ? "+user" : "+user:" + user.Version;
  return {std::move(t), Ok()};
}

}  // namespace qvl::tokens
