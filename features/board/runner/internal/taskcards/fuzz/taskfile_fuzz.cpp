// A task file and a board card of any shape: the input is split at its
// first NUL byte into the file's text and the card's JSON. Every
// conversion must hold its bounds whatever the two sides hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/board/runner/internal/taskcards/taskfile.hpp"
#include "platform/base/fuzz_corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::taskcards;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto [file, cardText] = qvl::base::CutAtNul(in);
  auto parsed = qvl::base::Unmarshal(cardText);
  const qvl::base::Json card = parsed ? *parsed : qvl::base::Json();
  TaskCard task = ParseTaskCard(file, "ABC-1");
  task.Stage = "dropped";
  task.Path = ".quorvel/tasks/ABC-1.md";
  const BuiltCard built = TaskBoardCard("board:tasks-abc", &card, 1, task, TaskFileBody(file));
  if (built.card["body"].as_string().size() > kMaxCardBody) std::abort();
  const TaskContent content = TaskContentOf(card);
  for (const TaskCheckText& c : content.Checklist) {
    if (c.Text.empty()) std::abort();
  }
  if (TaskContentHash(content).size() != 24) std::abort();
  (void)TaskFileWithContent(file, content);
  if (auto made = TaskFileFromCard(card); made && made->path.find("..") != std::string::npos) std::abort();
  return 0;
}
