// For tests: the tables of the build server's database that the board
// reads, as sqlite3 statements that make them empty in a new database.
#pragma once

#include <string_view>

namespace qvl::delivery::testing {

inline constexpr std::string_view kForgejoTables = R"(
CREATE TABLE "user" (id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE repository (id INTEGER PRIMARY KEY, owner_id INTEGER, lower_name TEXT);
CREATE TABLE branch (id INTEGER PRIMARY KEY, repo_id INTEGER, name TEXT, commit_id TEXT, is_deleted INTEGER);
CREATE TABLE action_run (id INTEGER PRIMARY KEY, repo_id INTEGER, "index" INTEGER, ref TEXT, commit_sha TEXT, event TEXT,
  workflow_id TEXT, status INTEGER, created INTEGER, started INTEGER, stopped INTEGER, title TEXT, trigger_user_id INTEGER);
CREATE TABLE action_run_job (id INTEGER PRIMARY KEY, run_id INTEGER, name TEXT, runs_on TEXT, status INTEGER,
  created INTEGER, started INTEGER, stopped INTEGER, updated INTEGER, task_id INTEGER);
CREATE TABLE action_task (id INTEGER PRIMARY KEY, runner_id INTEGER, log_size INTEGER);
CREATE TABLE action_runner (id INTEGER PRIMARY KEY, name TEXT, agent_labels TEXT, last_online INTEGER, version TEXT, deleted INTEGER);
)";

}  // namespace qvl::delivery::testing
