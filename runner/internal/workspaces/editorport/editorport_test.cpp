#include "runner/internal/workspaces/editorport/editorport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "platform/base/files.hpp"
#include "platform/testutil/descriptors.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::editorport {
namespace {

std::vector<std::string> hitPaths(const base::Json& body) {
  std::vector<std::string> out;
  for (const auto& h : body["hits"].as_array()) out.push_back(h["path"].as_string());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A search answers lines of what the file routes serve: in a working copy
// that holds the home folder (a dotfiles repository), the lines of ~/.ssh
// keys, forge tokens and the product's state are not handed out.
TEST(Search, AnswersOnlyWhatTheFileRoutesServe) {
  testutil::TempDir home{"editorport-home-"};
  testutil::ScopedEnv env("HOME", home.path());
  gittest::RunGit(home.path(), {"init", "-q", "-b", "main"});
  for (const char* rel : {"notes.txt", "docs/keys.md", ".ssh/id_ed25519", ".ssh/notes.md", ".config/gh/hosts.yml",
                          ".quorvel/m2m.token", ".quorvel/notes.md"}) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(home.sub(rel)), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(home.sub(rel), "the needle is here\n", 0600));
  }
  EditorPort port;
  auto [status, body] = port.Search(Context::Background(), home.path(), "needle", false, false, 0);
  ASSERT_EQ(status, 200) << base::Marshal(body);
  EXPECT_EQ(hitPaths(body), (std::vector<std::string>{"docs/keys.md", "notes.txt"}));

  auto [doc_status, docs] = port.SearchDocs(Context::Background(), home.path(), "", "needle", false, false, 0);
  ASSERT_EQ(doc_status, 200) << base::Marshal(docs);
  for (const auto& p : hitPaths(docs)) {
    EXPECT_FALSE(p.starts_with(".ssh/") || p.starts_with(".quorvel/")) << p;
  }
}

// Short of descriptors, a search of a folder of documents answers, or says
// that it failed: it never refuses the folder as a bad path.
TEST(SearchDocs, OutOfDescriptorsTheFolderIsNotRefused) {
  testutil::TempDir home{"editorport-docs-"};
  gittest::RunGit(home.path(), {"init", "-q", "-b", "main"});
  ASSERT_TRUE(base::MkdirAll(home.sub("docs"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("docs/a.md"), "the needle is here\n", 0644));
  EditorPort port;
  {
    auto [status, body] = port.SearchDocs(Context::Background(), home.path(), "docs", "needle", false, false, 0);
    ASSERT_EQ(status, 200) << base::Marshal(body);
    ASSERT_EQ(port.SearchDocs(Context::Background(), home.path(), "../x", "needle", false, false, 0).first, 400);
  }
  size_t failed = 0;
  for (size_t spare = 0; spare < 8; ++spare) {
    int status = 0;
    base::Json body;
    bool full = false;
    {
      testutil::NoFreeDescriptors no_room(spare);
      full = no_room.Full();
      std::tie(status, body) = port.SearchDocs(Context::Background(), home.path(), "docs", "needle", false, false, 0);
    }
    ASSERT_TRUE(full) << spare;
    EXPECT_NE(status, 400) << spare << ": " << base::Marshal(body);
    if (status != 200) ++failed;
  }
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace qvl::editorport
