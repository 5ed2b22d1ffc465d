/*
 * Runs the `qvl mcp` command: Run splits off the verb, parses the flags and hands over to one
 * function per verb, whose return value is the exit code. That is 0 for success, 1 for work that
 * failed and 2 for a wrong call. The verbs serve, cost and doctor build the same tool catalogue
 * for a repository and differ in what they do with it: serve it, price it or report on it. install
 * writes the project's door configuration and status reads it back. The owner door's token comes
 * from the environment, and these functions print only whether it is set, never its value.
 */
#include "runner/internal/mcp/mcpsetup/mcpsetup.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/help.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/flag/flag.hpp"
#include "runner/internal/foundation/decisions/records.hpp"
#include "runner/internal/foundation/savers/savers.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/workspaces/mcpdoor/mcpdoor.hpp"
#include "runner/internal/mcp/mcplocal/listings.hpp"
#include "runner/internal/mcp/mcpsetup/doors.hpp"
#include "runner/internal/mcp/mcplocal/serve.hpp"
#include "runner/internal/mcp/mcptools/office_mirror.hpp"
#include "runner/internal/mcp/mcptools/registry.hpp"
#include "runner/internal/mcp/usageline/usageline.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::mcpsetup {

namespace {

std::string hostOf(std::string_view url) {
  std::string_view u = base::TrimPrefix(url, "https://");
  return std::string(u.substr(0, u.find('/')));
}

// A variable set to the empty string counts as unset; any other value counts as set, even "0".
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The savers event of a served listing that is cheaper than the full one.
void measureListing(const std::string& root, const std::vector<mcplocal::Tool>& full,
                    const std::vector<mcplocal::Tool>& served) {
  // Measuring is a side task: without a ledger path it is skipped silently, and a failed append
  // below is ignored, so neither can keep the door from serving.
  auto path = savers::DefaultPath();
  if (!path) return;
  const int spent = mcplocal::SchemaTokens(served);
  const int whole = mcplocal::SchemaTokens(full);
  // Only a real saving is recorded, so Saved is always above zero. With a full listing of 9000
  // tokens and a served one of 2500, the event holds Spent 2500 and Saved 6500.
  if (spent >= whole) return;
  savers::Event e;
  e.At = base::Time::Now().UTC();
  e.Saver = "mcp_doors";
  e.Project = base::Base(root);
  e.Spent = spent;
  e.Saved = whole - spent;
  e.Estimated = true;
  savers::FileLedger ledger(*path);
  (void)ledger.Append(std::move(e));
}

Result<> serveOn(std::istream& in, std::ostream& out, const std::vector<mcplocal::Tool>& tools) {
  // A closed standard output is a write error that ends the loop, not a
  // signal that ends the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Compares addresses, so only the process's own streams take the descriptor path; any other
  // pair, such as string streams, goes through Serve.
  if (&in == &std::cin && &out == &std::cout) {
    // ServeFD writes to the descriptor past the stream's buffer, so text still held in std::cout
    // has to leave first or it would land among or after the replies.
    std::cout.flush();
    return mcplocal::ServeFD(Context::Background(), STDIN_FILENO, STDOUT_FILENO, tools);
  }
  return mcplocal::Serve(Context::Background(), in, out, tools);
}

// Serves until the input ends. The out stream carries the protocol, so messages for people go to
// err only; a stray line on out would break the client's reading.
int serve(const std::string& dir, bool full, bool lean, std::istream& in, std::ostream& out, std::ostream& err) {
  auto root = decisions::RepoRoot(dir);
  if (!root) {
    // Outside a repository the door still answers, with an empty tool list, and this is not a
    // failure: the exit code is 0 unless serving itself fails.
    if (auto r = serveOn(in, out, {}); !r) {
      err << "mcp serve: " << r.error().Message() << "\n";
      return 1;
    }
    return 0;
  }
  auto journal_path = journal::DefaultPath();
  if (!journal_path) {
    err << "mcp serve: " << journal_path.error().Message() << "\n";
    return 1;
  }
  // The usage sink and the journal mirror are in place before the loop starts, so the first call
  // an agent makes is already covered.
  mcplocal::SetUsageSink(usageline::Line);
  mcptools::InstallJournalMirror();
  std::vector<mcplocal::Tool> tools = mcptools::Tools(*root, *journal_path);
  std::vector<mcplocal::Tool> served;
  // The full listing wins over the lean one: --full --lean, or --lean with QVL_MCP_FULL set,
  // serves everything. There is no saving to measure then.
  if (full || envSet("QVL_MCP_FULL")) {
    served = tools;
  } else {
    served = lean ? mcplocal::Lean(tools) : mcplocal::Medium(tools);
    measureListing(*root, tools, served);
  }
  // Blocks for the whole session. The result is kept and looked at only after the flush, so
  // waiting cards go out even when serving ended in an error.
  auto r = serveOn(in, out, served);
  // The input has ended: a card still waiting for its minute goes out now,
  // and the door waits for its delivery before it exits.
  mcptools::FlushIntents();
  if (!r) {
    err << "mcp serve: " << r.error().Message() << "\n";
    return 1;
  }
  return 0;
}

// Prices the catalogue without serving it. The JSON form holds what CostOf gives; the text form
// adds the full and lean figures for comparison.
int cost(const std::string& dir, bool json, std::ostream& out, std::ostream& err) {
  auto found = repoTools(dir);
  if (!found) {
    err << "mcp cost: " << found.error().Message() << "\n";
    return 1;
  }
  // A reference into found, which lives to the end of the function, saves copying every tool with
  // its schema.
  const std::vector<mcplocal::Tool>& tools = *found;
  if (json) {
    out << mcplocal::CostJSON(mcplocal::CostOf(tools));
    return 0;
  }
  const mcplocal::ListingCost c = mcplocal::CostOf(tools);
  out << fmt::format("medium listing: {} tools, ~{} tokens in every turn (full catalogue ~{}, lean ~{})\n", c.tools,
                     c.tokens, mcplocal::SchemaTokens(tools), mcplocal::SchemaTokens(mcplocal::Lean(tools)));
  return 0;
}

// A std::string must not be built from a null pointer, so an unset variable becomes an empty
// string; callers treat unset and empty alike.
std::string tokenEnv() {
  const char* v = std::getenv("QUORVEL_MCP_TOKEN");
  return v == nullptr ? "" : v;
}

int install(const std::string& dir, bool local, bool personal, std::ostream& out, std::ostream& err) {
  // The local flag is tested first: with --local and --personal together the local door is
  // installed, and with neither the owner door.
  const mcpdoor::Door which = local ? mcpdoor::Door::kLocal : personal ? mcpdoor::Door::kPersonal : mcpdoor::Door::kOwner;
  // The file is written before anything is printed, so the confirmations below appear only once
  // the door is really configured.
  if (auto r = mcpdoor::writeDoor(dir, which); !r) {
    err << "mcp: " << r.error().Message() << "\n";
    return 1;
  }
  switch (which) {
    case mcpdoor::Door::kLocal:
      out << ".mcp.json: " << mcpdoor::kLocalName
          << " serves this clone — an agent here can record why the code is the way it is\n"
             "Restart the agent session: MCP servers are read when it starts.\n";
      break;
    case mcpdoor::Door::kPersonal:
      out << ".mcp.json: " << mcpdoor::kPersonalName << " now reaches Quorvel as YOU (" << kPersonalDoor << ")\n"
          << "No token needed: the agent's client opens the OAuth sign-in on first use.\n";
      break;
    case mcpdoor::Door::kOwner:
      out << ".mcp.json: " << mcpdoor::kOwnerName << " now reaches Quorvel (" << kOwnerDoor << ")\n";
      // A missing token is a reminder and not a failure: the configuration is already written, and
      // the exit code stays 0.
      if (tokenEnv().empty()) {
        out << "Still needed: export QUORVEL_MCP_TOKEN in the shell that runs the agent — the value lives in Doppler "
               "(quorvel / prd / MCP_TOKEN).\n";
      }
      break;
  }
  return 0;
}

int status(const std::string& dir, std::ostream& out) {
  // Starts as an empty object, so a file that cannot be loaded, or whose mcpServers is not an
  // object, reads the same as one with no doors.
  base::Json servers = base::Json::object();
  if (auto doc = mcpdoor::load(dir); doc && (*doc)["mcpServers"].is_object()) servers = (*doc)["mcpServers"];
  // The views point at constants that outlive the table; `what` owns its text because two of the
  // rows are put together at run time.
  struct Row {
    std::string_view name;
    std::string what;
    std::string_view cmd;
  };
  const Row rows[] = {
      {mcpdoor::kLocalName, "this clone: decisions, agent room (stdio)", "qvl mcp install --local"},
      {mcpdoor::kPersonalName, "Quorvel as YOU via OAuth (" + std::string(kPersonalDoor) + ")",
       "qvl mcp install --personal"},
      {mcpdoor::kOwnerName, "the owner door (" + std::string(kOwnerDoor) + ")", "qvl mcp install"},
  };
  for (const Row& r : rows) {
    // Only the presence of the name is checked. The entry's content is not compared and no door is
    // contacted; that contact is left to doctor.
    if (servers.contains(r.name)) {
      out << base::PadRight(r.name, 18) << " configured — " << r.what << "\n";
    } else {
      out << base::PadRight(r.name, 18) << " not here — `" << r.cmd << "`\n";
    }
  }
  // Of the three doors only the owner one needs this token, so the line is left out when that door
  // is not configured.
  if (servers.contains(mcpdoor::kOwnerName)) {
    out << (tokenEnv().empty() ? "QUORVEL_MCP_TOKEN: not set in this shell (Doppler: quorvel / prd / MCP_TOKEN)\n"
                               : "QUORVEL_MCP_TOKEN: set in this shell\n");
  }
  return 0;
}

// Reports on all three doors, and a failure at one does not hide the others. Findings are told
// only in the text: the exit code is 0 even when every door fails.
int doctor(const std::string& dir, std::ostream& out) {
  const std::string local = base::PadRight(mcpdoor::kLocalName, 18);
  auto root = decisions::RepoRoot(dir);
  if (!root) {
    // The chain stops at the first thing missing, since the tools can be built only from both a
    // repository root and a journal path.
    out << local << " ✗ not a repository here (" << root.error().Message() << ")\n";
  } else if (auto journal_path = journal::DefaultPath(); !journal_path) {
    out << local << " ✗ no journal path (" << journal_path.error().Message() << ")\n";
  } else {
    std::vector<mcplocal::Tool> tools = mcptools::Tools(*root, *journal_path);
    std::vector<mcplocal::Tool> medium = mcplocal::Medium(tools);
    int visible = 0;
    // The medium listing still contains its hidden tools, so its size would overstate what an
    // agent sees. Of 40 tools with 30 hidden, 10 are counted here.
    for (const auto& t : medium) visible += t.Hidden ? 0 : 1;
    out << local << fmt::format(" ✓ {} tools over stdio in {}\n", tools.size(), *root);
    // An empty name padded to 18 columns puts this second line under the text of the first.
    out << base::PadRight("", 18)
        << fmt::format("   listing {} tools, ~{} tokens (catalogue would be ~{}); the rest answer by name\n", visible,
                       mcplocal::SchemaTokens(medium), mcplocal::SchemaTokens(tools));
  }
  // What a door answers is outside text: it is shown made safe for a terminal.
  std::ostringstream probes;
  // Probed without a token on purpose: this door signs in through OAuth, so a 401 with a challenge
  // is its healthy answer. The two probes run one after the other, and a slow door delays the
  // whole report.
  probeHTTP(probes, mcpdoor::kPersonalName, kPersonalDoor, "");
  probeHTTP(probes, mcpdoor::kOwnerName, kOwnerDoor, tokenEnv());
  out << term::Visible(probes.str());
  return 0;
}

}  // namespace

std::string Help() {
  // Built from the same constant that the probe and the install message use, so the help names the
  // host that is really contacted.
  const std::string personal =
      "add the OAuth door (" + hostOf(kPersonalDoor) + "): no token, the agent's client signs YOU in and acts as you";
  const std::string owner = fmt::format("add the {} server to {} here", "quorvel", ".mcp.json");
  return "qvl mcp — let an agent in this shell see Quorvel\n\n" +
         base::HelpRows(
             {
                 {"qvl mcp", "what this project has, and what is still missing"},
                 {"qvl mcp doctor",
                  "shake hands with every door for real: initialize + tools/list, with names and latency — not "
                  "config-reading"},
                 {"qvl mcp doc [--local | <url>] [--json | --md] [--taken-at <iso>]",
                  "snapshot a door as a document (quorvel.mcp-doc.v1): markdown table by default, --json for the "
                  "file the Explorer and the docs generator read; no address means the door in THIS clone, counted "
                  "in-process"},
                 {"qvl mcp install --personal", personal},
                 {"qvl mcp install", owner},
                 {"qvl mcp install --local",
                  "add instead the door that lives in THIS clone: it records why the code is the way it is, which a "
                  "worker at the edge can never do"},
                 {"qvl mcp serve", "run that door (an agent starts it; you do not)"},
                 {"qvl mcp serve --lean", "the leanest listing: the room, the journal and find_tools"},
                 {"qvl mcp cost [--json]", "what the served listing costs in tokens of every turn"},
                 {"qvl mcp serve --full", "list every tool's schema instead of the medium listing"},
                 {"--dir <path>", "work on that directory instead of the current one"},
             },
             {.column = 26}) +
         "\n" +
         base::HelpParagraph(
             "The token is never written to the file: the config names QUORVEL_MCP_TOKEN, and the value comes from "
             "the environment. Keep it in Doppler (quorvel / prd / MCP_TOKEN) and export it in the shell that runs "
             "the agent.");
}

int Run(const std::vector<std::string>& args_in, std::istream& in, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args = args_in;
  std::string verb;
  // Only a first argument without a dash is a verb. After a leading flag the verb stays empty, so
  // `qvl mcp --dir x` shows the status of x.
  if (!args.empty() && !base::HasPrefix(args[0], "-")) {
    verb = args[0];
    args.erase(args.begin());
  } else if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    out << Help();
    return 0;
  }
  std::string address;
  // The address is taken out before the flags are parsed, so it may stand before, between or after
  // them. Only doc does this, and only the first address is taken.
  if (verb == "doc") {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (base::HasPrefix(*it, "http://") || base::HasPrefix(*it, "https://")) {
        address = *it;
        // Erasing invalidates the iterator, so the address is copied before this and the loop is
        // left right after.
        args.erase(it);
        break;
      }
    }
  }
  flag::FlagSet fs("mcp");
  std::ostringstream parse_err;
  // The parser's message is caught here and its own usage text silenced, so a wrong flag prints
  // one message followed by the full Help.
  fs.SetOutput(parse_err);
  fs.SetUsage([] {});
  // One flag set serves all verbs, so a flag that a verb does not use is accepted and ignored,
  // such as --lean with install. The pointers are read only after Parse has filled them.
  std::string* dir = fs.String("dir", ".", "the project folder to work on");
  bool* local = fs.Bool("local", false, "install or doc: the local door");
  bool* personal = fs.Bool("personal", false, "install: the personal door");
  bool* full = fs.Bool("full", false, "serve: list every tool");
  bool* lean = fs.Bool("lean", false, "serve: the leanest listing");
  // This alone chooses the format. The value of --md is dropped, since markdown is the default,
  // and --json wins when both are given.
  bool* json = fs.Bool("json", false, "doc and cost: JSON instead of text");
  (void)fs.Bool("md", false, "doc: markdown");
  std::string* taken_at = fs.String("taken-at", "", "doc: a fixed takenAt time");
  // Flags are checked before the verb, so an unknown verb with a bad flag is reported as a flag
  // error.
  if (auto r = fs.Parse(args); !r) {
    err << parse_err.str() << Help();
    return 2;
  }
  if (verb.empty() || verb == "status") return status(*dir, out);
  if (verb == "install") return install(*dir, *local, *personal, out, err);
  if (verb == "serve") return serve(*dir, *full, *lean, in, out, err);
  if (verb == "doctor") return doctor(*dir, out);
  if (verb == "doc") {
    // The two name different doors, so the call is refused as wrong usage. With neither, the empty
    // address passed to docCmd means the door of this clone.
    if (*local && !address.empty()) {
      err << "mcp doc: either --local or a URL, not both\n";
      return 2;
    }
    return docCmd(*dir, address, *json, *taken_at, out, err);
  }
  if (verb == "cost") return cost(*dir, *json, out, err);
  if (verb == "help") {
    out << Help();
    return 0;
  }
  // The verb is quoted because it is whatever was typed, and the error goes to err with the help,
  // leaving out empty.
  err << "mcp: unknown command " << base::Quote(verb) << "\n\n" << Help();
  return 2;
}

}  // namespace qvl::mcpsetup
