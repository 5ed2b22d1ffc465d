/*
 * Checks the list that `Tools` returns as a whole, without calling a single handler. One test pins
 * the names, their order and the fields a listing needs; the other holds the listed input schemas
 * against a JSON file in testdata. Both build the list over a temporary home and a temporary
 * repository root. A tool that is added, renamed or removed therefore needs a change both in the
 * name list here and in the kept schemas.
 */
#include "runner/internal/mcp/mcptools/registry.hpp"

#include <utility>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::mcptools {
namespace {

// Keeps the list's order and sorts nothing, so comparing two results compares order as well as
// content.
std::vector<std::string> names(const std::vector<mcplocal::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

TEST(Tools, EveryFamilyInOrderAndNothingHidden) {
  // The home is set up before `Tools` is called, because building the list already looks up the
  // home directory: `RLMTools` does it right away, not when a handler runs.
  testutil::TempHome home;
  testutil::TempDir root;
  const auto all = Tools(root.path(), home.path() + "/.quorvel/journal.jsonl");
  const auto again = Tools(root.path(), home.path() + "/.quorvel/journal.jsonl");
  // Two lists built from the same arguments must agree name for name, so the order may not depend
  // on anything that changes between calls.
  EXPECT_EQ(names(all), names(again));
  for (const auto& t : all) {
    EXPECT_FALSE(t.Hidden) << t.Name;
    // Only asks whether a handler is set; an empty one would fail when the tool is called, not
    // when it is listed.
    EXPECT_TRUE(t.Handle) << t.Name;
    EXPECT_TRUE(t.InputSchema.is_object()) << t.Name;
  }
  // A name is listed once.
  std::vector<std::string> n = names(all);
  // `adjacent_find` sees only neighbours, so equal names must first be brought together: a, b, a
  // becomes a, a, b and the pair is found. The sort works on a copy, which leaves `all` in
  // registry order for the comparison below.
  std::sort(n.begin(), n.end());
  EXPECT_EQ(std::adjacent_find(n.begin(), n.end()), n.end());
  // The families of this build, in the registry's order.
  EXPECT_EQ(names(all), (std::vector<std::string>{
                            "log_decision", "find_decisions", "find_similar", "promote_decision",       // decisions
                            "office_status", "office_claim", "office_release", "intent_set", "office_say",
                            "office_ask", "office_answer", "office_inbox", "office_queue", "office_links",
                            "lane_submit", "lane_status",                                              // office
                            "order_write",                                                             // work orders
                            "browser_open", "browser_adopt", "emulator_open", "browser_profiles", "browser_sessions",
                            "browser_act", "browser_read", "browser_shot", "browser_close",            // browser
                            "qor_offer", "solution_share", "solution_find", "qor_ask", "qor_ask_status",  // QOR, solutions
                            "qvl_open",                                                                // door addresses
                            "connect_events",                                                          // connected projects
                            "capacity_read", "capacity_estimate", "capacity_reserve", "capacity_settle",
                            "capacity_release",                                                        // planning
                            "map_read", "map_describe", "map_declare", "map_drift", "map_apply",
                            "map_index",                                                               // repository map
                            "context_find", "context_outline", "context_refs", "context_read", "context_pack",
                            "context_edit", "context_insert",                                          // context engine
                            "atlas_read", "atlas_note",                                                // atlas
                            "catalog_read",                                                            // owner's catalog
                            "blocks_catalog", "blocks_drafts", "blocks_compose", "blocks_wrap",
                            "blocks_verify", "blocks_shelf", "blocks_run",                            // blocks
                            "qa_run", "qa_report", "qa_scenarios", "qa_init", "qa_record_start",
                            "qa_record_stop", "qa_prove", "qa_from_feedback", "qa_attach", "qa_shot",  // QA
                            "work_submit", "work_log", "seen_unseen", "seen_check",                    // hand-in, log, seen
                            "terminals_list", "terminals_tail",                                        // terminals
                            "run_start", "run_status", "run_list",                                     // long runs
                            "think_recall", "think_note", "think_stale", "plan_note", "plan_recall",   // thought shelf
                            "rlm_map", "rlm_read", "rlm_ask",                                          // RLM shelf
                            "mode_status", "mode_install",                                             // Claude Code mode
                            "debug_start", "debug_break", "debug_continue", "debug_step", "debug_frame",
                            "debug_eval", "debug_timeline",                                            // debugger
                            "session_parked", "session_park", "sessions_journal_add", "sessions_journal",                                // sessions journal
                            "memory_search",                                                           // written down
                            "icons_list", "icons_read", "icons_write", "icons_import_sheet",           // icon studio
                            "notes_list", "notes_read", "notes_write",                                 // task notes
                            "docs_list", "docs_read", "docs_search", "docs_write",                     // documents
                            "machine_report", "machine_clean"}));                                      // the machine's disk
}

// The input schema of every tool, as tools/list shows it, against the one
// kept in testdata: a change to a schema builder must not move a byte of
// what agents are told to send.
TEST(Tools, InputSchemasAreTheOnesKeptInTestdata) {
  testutil::TempHome home;
  testutil::TempDir root;
  const std::string kept_path =
      base::BuiltPath("QVL_SOURCE_DIR") + "/testdata/input_schemas.json";
  auto text = base::ReadFile(kept_path);
  // An ASSERT rather than an EXPECT, since the next statement dereferences `text`.
  ASSERT_TRUE(text) << text.error().Message();
  auto kept = base::Unmarshal(*text);
  ASSERT_TRUE(kept && kept->is_object());
  // Counts the tools that have a kept schema; the final check needs it to notice entries left over
  // in the file.
  size_t found = 0;
  for (const auto& t : Tools(root.path(), home.path() + "/.quorvel/journal.jsonl")) {
    const base::Json* want = std::as_const(*kept).find(t.Name);
    // A missing entry fails the test but the loop goes on, so one run names every tool without a
    // schema. The `continue` also keeps the null pointer from being dereferenced below.
    if (want == nullptr) {
      ADD_FAILURE() << t.Name << " has no kept schema";
      continue;
    }
    ++found;
    // The schema is taken from `ListingEntry`, not from `InputSchema`, so what is compared is the
    // listed form. Both sides pass through `Marshal`, so the whitespace of the kept file does not
    // matter.
    EXPECT_EQ(base::Marshal(mcplocal::ListingEntry(t)["inputSchema"]), base::Marshal(*want)) << t.Name;
  }
  // Covers the other direction: with three kept entries and only two tools matching them, this
  // compares 2 with 3 and fails. The count relies on names being unique, which the first test
  // checks.
  EXPECT_EQ(found, kept->size());
}

}  // namespace
}  // namespace qvl::mcptools
