// The RLM shelf report: on one page, what a model's turn in a working copy
// is made of: the prompts it is instructed with (files on disk, and the
// instructions that live in code, each with its prompt hash), the orders
// that say what was asked, the retrieval an answer is built from (with how
// each index was built) and where the recursion itself lives, each with
// what to type to open it, and what is still missing. It reports what is
// absent as well as what is present, and looks only where its source table
// points.
//
//   auto report = rlmhome::Read(root, home);           // home "" when unknown
//   rlmhome::Print(std::cout, "", report);             // `qvl rlm`
//   int code = rlmhome::Run({"rag", "--format", "json"}, std::cout, std::cerr);
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/blocks/prompts/prompts.hpp"

namespace qvl::rlmhome {

using Shelf = std::string;

// One row of the source table.
struct Source {
  rlmhome::Shelf Shelf{};
  std::string Path{};
  bool Home = false;
  bool Built = false;
  std::string Glob{};
  std::string What{};
  std::string Open{};
};

// A source as looked at on this machine.
struct Found {
  rlmhome::Source Source{};
  std::string Where{};
  bool Present = false;
  int64_t Items = 0;
  int64_t Bytes = 0;
  std::string Note{};
};

// One shelf of the report.
struct Rack {
  rlmhome::Shelf Shelf{};
  std::string Title{};
  std::vector<rlmhome::Found> Found{};
};

// A registry row as looked at.
struct Instruction {
  prompts::Prompt Prompt{};
  std::string Hash{};
  bool Present = false;
  std::string Note{};
};

// A thing still missing.
struct Gap {
  std::string What{};
  std::string Path{};
  std::string Next{};
};

struct Report {
  int64_t Version = 1;
  std::string Root{};
  std::string Home{};
  std::vector<rlmhome::Rack> Shelves{};
  std::vector<std::string> Notes{};
  std::vector<rlmhome::Instruction> Instructions{};
  std::vector<prompts::Twin> Pairs{};
  std::vector<rlmhome::Gap> Gaps{};

  // The rack with exactly that shelf name.
  [[nodiscard]] std::optional<rlmhome::Rack> FindRack(std::string_view shelf) const;
};

// One file of a source.
struct Item {
  std::string Path{};
  int64_t Bytes = 0;
};

[[nodiscard]] base::Json ToJSON(const Source& s);
[[nodiscard]] base::Json ToJSON(const Found& f);
[[nodiscard]] base::Json ToJSON(const Rack& r);
[[nodiscard]] base::Json ToJSON(const Instruction& i);
[[nodiscard]] base::Json ToJSON(const Gap& g);
[[nodiscard]] base::Json ToJSON(const Report& r);
[[nodiscard]] base::Json ToJSON(const Item& i);

// The four shelves in their order.
[[nodiscard]] std::vector<Shelf> Shelves();
// A shelf's title; its own name when the table has none.
[[nodiscard]] std::string Title(std::string_view shelf);
// A fresh copy of the source table.
[[nodiscard]] std::vector<Source> Sources();
// The known gaps.
[[nodiscard]] std::vector<Gap> Gaps();

// The report of the working copy at `root`; `home` is this machine's home
// folder, "" when unknown.
[[nodiscard]] Report Read(const std::string& root, const std::string& home);
// The text form; `shelf` "" for every shelf.
void Print(std::ostream& out, std::string_view shelf, const Report& report);
// `qvl rlm`: the arguments after the command word. 0, 1 or 2.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The sources a query names: an exact path first, else every path that
// holds it.
[[nodiscard]] std::vector<Source> Match(std::string_view query);
// The registry rows a query names.
[[nodiscard]] std::vector<prompts::Prompt> MatchInstruction(std::string_view query);
// The files of one source, largest first, cut to `limit` when above 0,
// and how many there were.
[[nodiscard]] std::pair<std::vector<Item>, int64_t> Items(const std::string& root, const std::string& home,
                                                           const Source& source, int limit);

// Helpers with rules of their own.
[[nodiscard]] std::string counted(int64_t n, std::string_view one, std::string_view few, std::string_view many);
[[nodiscard]] std::string size(int64_t bytes);
[[nodiscard]] bool matchesGlob(std::string_view glob, std::string_view rel);
[[nodiscard]] std::string indexNote(std::string_view manifest_text, bool readable, std::string_view label);
[[nodiscard]] std::string findRoot(const std::string& path);

}  // namespace qvl::rlmhome
