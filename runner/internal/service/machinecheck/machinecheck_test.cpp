#include "runner/internal/service/machinecheck/machinecheck.hpp"

#include <gtest/gtest.h>

#include "platform/sys/toolpath.hpp"

namespace qvl::machinecheck {
namespace {

Lookups fake(bool darwin, bool installed, Result<std::string> git) {
  Lookups l;
  l.darwin = darwin;
  l.os = darwin ? "darwin" : "linux";
  l.arch = "arm64";
  l.installed = [installed] { return installed; };
  l.git = [git] { return git; };
  l.ollama = [] { return std::string(); };
  l.pinned = [] { return false; };
  return l;
}

std::vector<std::string> codes(const Report& r) {
  std::vector<std::string> out;
  for (const auto& i : r.Items) out.push_back(i.ID + ":" + i.Code);
  return out;
}

TEST(Check, NotAMacHasNoCommandLineToolsItem) {
  Report r = Check({}, fake(false, false, std::string("/usr/bin/git")));
  EXPECT_EQ(codes(r), (std::vector<std::string>{"git:git_ok", "local_engine:engine_no_build", "ollama:ollama_absent"}));
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(r.Items[0].Path, "/usr/bin/git");
  r = Check({.path = "/e/llama-server", .found = true},
            fake(false, false, std::unexpected(Error(sys::toolpath::ErrNoGit))));
  EXPECT_FALSE(r.Ready);
  EXPECT_EQ(r.Items[0].Code, "git_missing");
  EXPECT_EQ(r.Items[0].Action, "");
  EXPECT_EQ(r.Items[1].Code, "engine_ok");
  EXPECT_EQ(r.Items[1].Path, "/e/llama-server");
  EXPECT_EQ(base::Marshal(ToJSON(r)).find("\"action\""), std::string::npos);
}

TEST(Check, OnAMac) {
  Lookups l = fake(true, false, std::unexpected(Error(sys::toolpath::ErrNoCommandLineTools)));
  l.pinned = [] { return true; };
  l.ollama = [] { return std::string("/opt/homebrew/bin/ollama"); };
  Report r = Check({}, l);
  EXPECT_EQ(codes(r), (std::vector<std::string>{"command_line_tools:command_line_tools_missing",
                                                "git:command_line_tools_missing", "local_engine:engine_missing",
                                                "ollama:ollama_ok"}));
  EXPECT_FALSE(r.Ready);
  EXPECT_EQ(r.Items[0].Action, "install_command_line_tools");
  // Git found but the tools' own check fails: still not ready on a Mac.
  r = Check({}, fake(true, false, std::string("/opt/homebrew/bin/git")));
  EXPECT_FALSE(r.Ready);
  r = Check({}, fake(true, true, std::string("/usr/bin/git")));
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(r.Items[0].Code, "command_line_tools_ok");
}

TEST(Install, Answers) {
  auto not_mac = InstallCommandLineTools(Context::Background(), fake(false, false, std::string("g")));
  ASSERT_TRUE(std::holds_alternative<InstallError>(not_mac));
  EXPECT_EQ(std::get<InstallError>(not_mac).Code, "not_macos");
  EXPECT_EQ(std::get<InstallError>(not_mac).Message, "Command Line Tools are only needed on a Mac.");

  auto done = InstallCommandLineTools(Context::Background(), fake(true, true, std::string("g")));
  ASSERT_TRUE(std::holds_alternative<InstallResult>(done));
  EXPECT_TRUE(std::get<InstallResult>(done).AlreadyInstalled);

  Lookups l = fake(true, false, std::string("g"));
  std::vector<std::string> logged;
  l.log = [&](std::string s) { logged.push_back(std::move(s)); };
  l.installer = [](const Context&) { return std::pair<std::string, std::optional<Error>>{"", std::nullopt}; };
  auto started = InstallCommandLineTools(Context::Background(), l);
  EXPECT_TRUE(std::get<InstallResult>(started).Started);
  EXPECT_EQ(std::get<InstallResult>(started).Message, "Apple's installer is open. Follow it, then check again.");
  l.installer = [](const Context&) {
    return std::pair<std::string, std::optional<Error>>{"xcode-select: error: Command line tools are ALREADY INSTALLED",
                                                        Error("exit status 1")};
  };
  EXPECT_TRUE(std::get<InstallResult>(InstallCommandLineTools(Context::Background(), l)).AlreadyInstalled);
  l.installer = [](const Context&) {
    return std::pair<std::string, std::optional<Error>>{" nope \n", Error("exit status 1")};
  };
  auto failed = InstallCommandLineTools(Context::Background(), l);
  EXPECT_EQ(std::get<InstallError>(failed).Code, "install_not_started");
  EXPECT_EQ(logged, (std::vector<std::string>{"machine check: xcode-select install: exit status 1: nope"}));
}

}  // namespace
}  // namespace qvl::machinecheck
