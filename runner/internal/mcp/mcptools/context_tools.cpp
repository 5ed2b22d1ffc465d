#include "runner/internal/mcp/mcptools/context_tools.hpp"

#include <algorithm>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/context/ctxpack/answers.hpp"
#include "runner/internal/context/ctxpack/edits.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"

namespace qvl::mcptools {

namespace {

template <typename R>
Result<contextAnswer> answerOf(Result<R> r) {
  if (!r) return Fail(r.error());
  return contextAnswer{r->budget, std::move(r->Text)};
}

// The process-wide engine behind the interface.
class defaultEngine final : public contextEngine {
 public:
  Result<contextAnswer> Find(const Context& ctx, const std::string& root, const std::string& name,
                             const std::string& kind, int limit) override {
    return answerOf(ctxpack::Default().Find(ctx, root, name, kind, limit));
  }
  Result<contextAnswer> Outline(const Context& ctx, const std::string& root, const std::string& path,
                                const std::string& size) override {
    return answerOf(ctxpack::Default().Outline(ctx, root, path, size));
  }
  Result<contextAnswer> Refs(const Context& ctx, const std::string& root, const std::string& symbol,
                             const std::string& direction) override {
    return answerOf(ctxpack::Default().Refs(ctx, root, symbol, direction));
  }
  Result<contextAnswer> Read(const Context& ctx, const std::string& root, const std::string& symbol) override {
    return answerOf(ctxpack::Default().Read(ctx, root, symbol));
  }
  Result<contextAnswer> Pack(const Context& ctx, const std::string& root, const std::string& task,
                             const std::string& size) override {
    return answerOf(ctxpack::Default().Pack(ctx, root, task, size));
  }
  Result<contextAnswer> Edit(const Context& ctx, const std::string& root, const std::string& symbol,
                             const std::string& body) override {
    return answerOf(ctxpack::Default().Edit(ctx, root, symbol, body));
  }
  Result<contextAnswer> Insert(const Context& ctx, const std::string& root, const std::string& symbol,
                               const std::string& where, const std::string& body) override {
    return answerOf(ctxpack::Default().Insert(ctx, root, symbol, where, body));
  }
};

constexpr std::string_view kSizeDescription = "budget of the answer: small 2k, medium (default) 6k, large 25k tokens";

// The ledger of one tool set: made once at the default path; when that
// path cannot be settled (no home folder), each measurement tries again.
struct ledgerSlot {
  std::unique_ptr<savers::FileLedger> ledger;
  ledgerSlot() {
    if (auto p = savers::DefaultPath()) ledger = std::make_unique<savers::FileLedger>(*p);
  }
};

using Call = std::function<Result<contextAnswer>(contextEngine&, const Context&, const base::Json&)>;

mcplocal::Tool contextTool(std::shared_ptr<contextEngine> engine, std::string root, std::shared_ptr<ledgerSlot> slot,
                           std::string name, std::string description, base::Json schema, mcplocal::Annotations hints,
                           Call call) {
  return mcplocal::MakeTool(std::move(name), std::move(description), std::move(schema), hints,
                            [engine = std::move(engine), root = std::move(root), slot = std::move(slot),
                             call = std::move(call)](const Context& ctx, const base::Json& args) -> mcplocal::Answer {
                              auto r = call(engineOf(engine), ctx, args);
                              if (!r) return mcplocal::Failed(r.error().Message());
                              (void)measureAnswer(slot->ledger.get(), root,
                                                  r->budget);  // a lost measurement changes no answer
                              return mcplocal::Answer{std::move(r->Text)};
                            });
}

}  // namespace

contextEngine& engineOf(const std::shared_ptr<contextEngine>& engine) {
  static defaultEngine fallback;
  return engine ? *engine : fallback;
}

std::string projectKey(std::string_view root) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  return base::Base(root);
}

Result<> bookSaving(savers::Ledger* ledger, savers::Event e) {
  if (ledger != nullptr) return ledger->Append(std::move(e));
  auto p = savers::DefaultPath();
  if (!p) return {};
  savers::FileLedger late(*p);
  return late.Append(std::move(e));
}

Result<> measureAnswer(savers::Ledger* ledger, std::string_view root, const ctxpack::Budget& budget) {
  savers::Event e;
  e.At = base::Time::Now();
  e.Saver = "context_engine";
  e.Project = projectKey(root);
  e.Spent = budget.Tokens;
  e.Saved = std::max<int64_t>(budget.StandsIn - budget.Tokens, 0);
  e.Estimated = true;
  return bookSaving(ledger, std::move(e));
}

std::vector<mcplocal::Tool> ContextTools(std::shared_ptr<contextEngine> engine, const std::string& root) {
  using mcplocal::ObjectSchema;
  using mcplocal::str;
  using mcplocal::StringProp;
  auto slot = std::make_shared<ledgerSlot>();
  auto tool = [&](std::string name, std::string description, base::Json schema, mcplocal::Annotations hints,
                  Call call) {
    return contextTool(engine, root, slot, std::move(name), std::move(description), std::move(schema), hints,
                       std::move(call));
  };
  const base::Json size_prop = mcplocal::EnumProp({"small", "medium", "large"}, kSizeDescription);
  std::vector<mcplocal::Tool> out;
  out.push_back(tool(
      "context_find",
      "Where a name lives in this repository: the file, the line and the kind for every symbol that answers to it. "
      "Use this INSTEAD of a text search (grep, `search`) when you are after a declaration rather than a piece of "
      "text: a search returns every line that mentions the word, this returns the symbols that ARE the word. When two "
      "symbols share a name it returns both and says they are ambiguous, rather than picking one for you.",
      ObjectSchema({{"name", StringProp("the symbol to look for; exact first, then folded")},
                    {"kind", StringProp("narrow to one kind: func, method, struct, class, interface, const, var, enum")},
                    {"limit", mcplocal::IntProp("how many hits at most; omit for the budget's own ceiling")}},
                   {"name"}),
      mcplocal::readOnlyHints(),
      [root](contextEngine& e, const Context& ctx, const base::Json& args) {
        // Only a number above 0 is a limit; anything else leaves the engine's own ceiling.
        int limit = 0;
        if (const base::Json* v = args.find("limit"); v != nullptr && v->is_number() && v->as_double() >= 1) {
          limit = static_cast<int>(std::min<int64_t>(v->as_int(), 1 << 30));
        }
        return e.Find(ctx, root, str(args, "name"), str(args, "kind"), limit);
      }));
  out.push_back(tool(
      "context_outline",
      "The shape of a package or a file: what it declares, with signatures and no bodies. Use this INSTEAD of "
      "reading the file when you need to know what is in it rather than how it works: it costs a fraction of the file "
      "and tells you which symbol is worth reading next, with context_read. An empty path names the packages of the "
      "whole repository.",
      ObjectSchema({{"path", StringProp("repo-relative file or directory; omit for the whole repository")},
                    {"size", size_prop}}),
      mcplocal::readOnlyHints(),
      [root](contextEngine& e, const Context& ctx, const base::Json& args) {
        return e.Outline(ctx, root, str(args, "path"), str(args, "size"));
      }));
  out.push_back(tool(
      "context_refs",
      "Who calls a symbol, and what it calls. Use this INSTEAD of searching for the name: a text search finds the "
      "word in comments, strings and unrelated files, this walks the call graph. Ask it BEFORE changing anything, "
      "because callers are what a change breaks.",
      ObjectSchema({{"symbol", StringProp("an id as context_find prints it (sym:path/file.go#Name), or the bare name")},
                    {"direction", mcplocal::EnumProp({"callers", "callees"},
                                           "callers (default) is who reaches it; callees is what it reaches")}},
                   {"symbol"}),
      mcplocal::readOnlyHints(),
      [root](contextEngine& e, const Context& ctx, const base::Json& args) {
        return e.Refs(ctx, root, str(args, "symbol"), str(args, "direction"));
      }));
  out.push_back(tool(
      "context_read",
      "The body of ONE symbol, by the id context_find or context_outline gave you (sym:path/file.go#Name), or by its "
      "bare name. Use this INSTEAD of reading the file when you want one function: you get the function, not the "
      "thousand lines it happens to live among.",
      ObjectSchema({{"symbol", StringProp("an id (sym:path/file.go#Name) or the bare name; an ambiguous name lists the "
                                          "candidates")}},
                   {"symbol"}),
      mcplocal::readOnlyHints(),
      [root](contextEngine& e, const Context& ctx, const base::Json& args) {
        return e.Read(ctx, root, str(args, "symbol"));
      }));
  out.push_back(tool(
      "context_pack",
      "Everything this repository has to say about one task, in one answer: the outline of the files it touches, the "
      "symbols ranked by how they are reached from them, and the decisions recorded against those paths, so the code "
      "arrives together with the why and with the alternative that was already rejected. Call this FIRST on an "
      "unfamiliar task, before searching and before reading files: it is the cheapest way to find out where the work "
      "is.",
      ObjectSchema({{"task", StringProp("the task in your own words; paths and names inside it become the seeds")},
                    {"size", size_prop}},
                   {"task"}),
      mcplocal::readOnlyHints(),
      [root](contextEngine& e, const Context& ctx, const base::Json& args) {
        return e.Pack(ctx, root, str(args, "task"), str(args, "size"));
      }));
  const base::Json symbol_edit =
      StringProp("an id (sym:path/file.go#Name) or the bare name; an ambiguous name is refused, not guessed");
  out.push_back(tool(
      "context_edit",
      "Replace the WHOLE body of one symbol, by the id context_find or context_outline gave you "
      "(sym:path/file.go#Name). Use this INSTEAD of edit_file when the target is a whole symbol whose body you have "
      "just read: you give the address and the new body, instead of quoting the old text back out of a file you would "
      "have to read again. The symbol is resolved once more immediately before the write, and an edit against a file "
      "that changed since it was read is refused rather than applied to the wrong lines. This door writes the file "
      "itself: whether you are asked first is decided by the agent you are running inside, not here.",
      ObjectSchema({{"symbol", symbol_edit},
                    {"body", StringProp("the whole new body, from the declaration line to its closing line")}},
                   {"symbol", "body"}),
      mcplocal::destructiveHints(),
      [root](contextEngine& e, const Context& ctx, const base::Json& args) {
        return e.Edit(ctx, root, str(args, "symbol"), mcplocal::rawStr(args, "body"));
      }));
  out.push_back(tool(
      "context_insert",
      "Put new code immediately before or after a symbol's definition, by the id context_find or context_outline gave "
      "you (sym:path/file.go#Name). Use this INSTEAD of edit_file when you are adding a whole declaration beside one "
      "you have just read: nothing of the surrounding file has to be quoted back. An insert against a file that "
      "changed since it was read is refused. This door writes the file itself: whether you are asked first is decided "
      "by the agent you are running inside, not here.",
      ObjectSchema({{"symbol", symbol_edit},
                    {"where", mcplocal::EnumProp({"before", "after"},
                                       "where the new lines go, relative to the symbol's definition")},
                    {"body", StringProp("the lines to place, verbatim, including the blank line you want around them")}},
                   {"symbol", "where", "body"}),
      mcplocal::writeHints(),
      [root](contextEngine& e, const Context& ctx, const base::Json& args) {
        return e.Insert(ctx, root, str(args, "symbol"), str(args, "where"), mcplocal::rawStr(args, "body"));
      }));
  return out;
}

}  // namespace qvl::mcptools
