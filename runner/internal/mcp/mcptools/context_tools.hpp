// The context tools of the door: the context engine's operations behind MCP
// names, so that an agent outside qvl asks for a declaration, an outline,
// the callers of a symbol, one symbol's body or a task's whole context
// instead of searching and reading files, and replaces or adds a whole
// symbol without quoting the old text back.
//
//   std::vector<mcplocal::Tool> tools = mcptools::ContextTools(nullptr, root);  // the process-wide engine
//
// The door adds no words of its own: it trims the arguments, calls the
// engine and answers the engine's text (its failure with the error flag).
// Each answer is measured: one line in the savers ledger under the saver
// "context_engine" with the tokens it cost and the tokens of source it
// stood in for (never a negative saving); a failure records nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/context/ctxpack/budget.hpp"
#include "runner/internal/foundation/savers/savers.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// One answer of the engine: its accounting and its finished text.
struct contextAnswer {
  ctxpack::Budget budget;
  std::string Text;
};

// The engine operations the tools call, over a working-copy root.
class contextEngine {
 public:
  virtual ~contextEngine() = default;
  virtual Result<contextAnswer> Find(const Context& ctx, const std::string& root, const std::string& name,
                                     const std::string& kind, int limit) = 0;
  virtual Result<contextAnswer> Outline(const Context& ctx, const std::string& root, const std::string& path,
                                        const std::string& size) = 0;
  virtual Result<contextAnswer> Refs(const Context& ctx, const std::string& root, const std::string& symbol,
                                     const std::string& direction) = 0;
  virtual Result<contextAnswer> Read(const Context& ctx, const std::string& root, const std::string& symbol) = 0;
  virtual Result<contextAnswer> Pack(const Context& ctx, const std::string& root, const std::string& task,
                                     const std::string& size) = 0;
  virtual Result<contextAnswer> Edit(const Context& ctx, const std::string& root, const std::string& symbol,
                                     const std::string& body) = 0;
  virtual Result<contextAnswer> Insert(const Context& ctx, const std::string& root, const std::string& symbol,
                                       const std::string& where, const std::string& body) = 0;
};

// The process-wide context engine (ctxpack::Default), taken at each call.
[[nodiscard]] contextEngine& engineOf(const std::shared_ptr<contextEngine>& engine);

// context_find, context_outline, context_refs, context_read, context_pack,
// context_edit and context_insert over the working copy at `root`, served
// by `engine` (the process-wide one when null).
[[nodiscard]] std::vector<mcplocal::Tool> ContextTools(std::shared_ptr<contextEngine> engine, const std::string& root);

// The working copy's last path element, trailing "/" cut: the project key.
[[nodiscard]] std::string projectKey(std::string_view root);

// Appends `e` to `ledger`; when it is null, to the ledger at the default
// path, opened for this one event, and nothing when that path cannot be
// settled (no home folder).
Result<> bookSaving(savers::Ledger* ledger, savers::Event e);

// Appends the measurement of one answer to `ledger` as `bookSaving` does.
Result<> measureAnswer(savers::Ledger* ledger, std::string_view root, const ctxpack::Budget& budget);

}  // namespace qvl::mcptools
