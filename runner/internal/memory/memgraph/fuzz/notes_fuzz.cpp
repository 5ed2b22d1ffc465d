// Feeds arbitrary bytes to the note parsers and the graph: the input is cut
// at NUL bytes into note texts, each made a memory, decision or task note by
// turns. Whatever they hold, the graph has no edge from a note to itself,
// none twice, none to a note it does not hold, and its edges are in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/memory/memgraph/memgraph.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::memgraph;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<Note> notes;
  size_t at = 0;
  for (int i = 0; at <= bytes.size() && i < 64; ++i) {
    size_t end = bytes.find('\0', at);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view text = bytes.substr(at, end - at);
    auto front = Front(text);
    if (front.body.size() > text.size()) std::abort();
    const std::string name = std::to_string(i) + ".md";
    switch (i % 3) {
      case 0: notes.push_back(ParseMemory(i % 2 ? "-home-a-b" : "p", "/m/" + name, text, i)); break;
      case 1: notes.push_back(ParseDecision("/r/.quorvel/decisions/00" + name, text, i)); break;
      default: notes.push_back(ParseTask("/r/.quorvel/tasks/" + name, text, i)); break;
    }
    (void)Norm(text);
    (void)ProjectLabel(text);
    at = end + 1;
  }
  Graph g = Build(notes);
  std::set<std::string> ids;
  for (const auto& n : g.Nodes) ids.insert(n.ID);
  std::set<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < g.Edges.size(); ++i) {
    const Edge& e = g.Edges[i];
    if (e.From == e.To || !ids.contains(e.From) || !ids.contains(e.To)) std::abort();
    if (!pairs.emplace(e.From, e.To).second) std::abort();
    if (i > 0 && std::pair(g.Edges[i - 1].From, g.Edges[i - 1].To) > std::pair(e.From, e.To)) std::abort();
  }
  Graph t = g.Trim({"memory", " task "}, 3);
  if (t.Nodes.size() > 3) std::abort();
  (void)qvl::base::Marshal(ToJson(t));
  return 0;
}
