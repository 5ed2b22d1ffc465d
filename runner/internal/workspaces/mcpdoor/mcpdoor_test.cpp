#include "runner/internal/workspaces/mcpdoor/mcpdoor.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::mcpdoor {
namespace {

TEST(WriteDoor, AddsTheLocalDoorAndKeepsTheRest) {
  testutil::TempDir dir("mcpdoor-");
  const std::string file = dir.sub(".mcp.json");
  ASSERT_TRUE(writeDoor(dir.path(), Door::kLocal));
  EXPECT_EQ(base::ReadFile(file).value_or(""),
            "{\n  \"mcpServers\": {\n    \"quorvel-local\": {\n      \"args\": [\n"
            "        \"mcp\",\n        \"serve\"\n      ],\n      \"command\": \"qvl\"\n    }\n  }\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(base::WriteFileAtomic(
      file, R"({"z":1,"mcpServers":{"db":{"command":"db-mcp"},"quorvel-local":{"command":"old"}},"a":true})"));
  ASSERT_TRUE(writeDoor(dir.path(), Door::kLocal));
  auto doc = base::Unmarshal(base::ReadFile(file).value_or(""));
  ASSERT_TRUE(doc);
  EXPECT_EQ(base::Marshal(*doc),
            R"({"z":1,"mcpServers":{"db":{"command":"db-mcp"},"quorvel-local":{"args":["mcp","serve"],"command":"qvl"}},"a":true})");
  ASSERT_TRUE(writeDoor(dir.path(), Door::kOwner));
  doc = base::Unmarshal(base::ReadFile(file).value_or(""));
  EXPECT_EQ(base::Marshal((*doc)["mcpServers"]["quorvel"]), R"({"headers":{"Authorization":"Bearer ${QUORVEL_MCP_TOKEN}"},"type":"http","url":"https://mcp.quorvel.dev/mcp"})");
  ASSERT_TRUE(writeDoor(dir.path(), Door::kPersonal));
  doc = base::Unmarshal(base::ReadFile(file).value_or(""));
  EXPECT_EQ(base::Marshal((*doc)["mcpServers"]["quorvel-personal"]),
            R"({"type":"http","url":"https://personal.quorvel.dev/mcp"})");
  EXPECT_EQ(base::Marshal((*doc)["mcpServers"]["db"]), R"({"command":"db-mcp"})");
}

TEST(WriteDoor, AFileKeptPrivateStaysPrivate) {
  // A person's servers may carry keys in their environment: the door's
  // entry must not make the file readable to everyone.
  testutil::TempDir dir("mcpdoor-");
  const std::string file = dir.sub(".mcp.json");
  struct Case {
    std::string text;
    mode_t mode;
  };
  const Case cases[] = {
      {R"({"mcpServers":{"db":{"command":"db-mcp","env":{"DB_TOKEN":"t0k"}}}})", 0600},
      {"  \n", 0640},
      {"{}", 0664},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(file, c.text, c.mode));
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    ASSERT_TRUE(writeDoor(dir.path(), Door::kLocal));
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.text;
    EXPECT_TRUE(Installed(dir.path(), kLocalName)) << c.text;
  }
}

TEST(WriteDoor, KeepsEveryOtherByte) {
  testutil::TempDir dir("mcpdoor-");
  const std::string file = dir.sub(".mcp.json");
  struct Case {
    std::string before, after;
  };
  const std::string local = "{\n      \"args\": [\n        \"mcp\",\n        \"serve\"\n      ],\n      \"command\": \"qvl\"\n    }";
  const std::vector<Case> cases = {
      // Another server, its odd spacing and numbers kept; the door appended.
      {"{ \"mcpServers\" : { \"db\" : {\"timeout\": 1.50e1, \"x\":\"\\u00e9\"} } ,\"z\":[1,2] }\n",
       "{ \"mcpServers\" : { \"db\" : {\"timeout\": 1.50e1, \"x\":\"\\u00e9\"},\n    \"quorvel-local\": " + local +
           " } ,\"z\":[1,2] }\n"},
      // The door's old entry replaced in place.
      {"{\"mcpServers\":{\"quorvel-local\":{\"command\":\"old\"},\"b\":{}}}",
       "{\"mcpServers\":{\"quorvel-local\":" + local + ",\"b\":{}}}"},
      // No servers yet: the member is added after the last key.
      {"{\"a\": true}\n", "{\"a\": true,\n  \"mcpServers\": {\n    \"quorvel-local\": " + local + "\n  }}\n"},
      {"{\"mcpServers\": null}", "{\"mcpServers\": {\n    \"quorvel-local\": " + local + "\n  }}"},
      {"{\"mcpServers\": { }, \"k\": \"}\"}", "{\"mcpServers\": {\n    \"quorvel-local\": " + local + "\n  }, \"k\": \"}\"}"},
      {" { } ", " {\n  \"mcpServers\": {\n    \"quorvel-local\": " + local + "\n  }\n} "},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(file, c.before));
    ASSERT_TRUE(writeDoor(dir.path(), Door::kLocal)) << c.before;
    EXPECT_EQ(base::ReadFile(file).value_or(""), c.after) << c.before;
  }
}

TEST(Load, BlankIsEmptyAndNonObjectsAreRefused) {
  testutil::TempDir dir("mcpdoor-");
  const std::string file = dir.sub(".mcp.json");
  ASSERT_TRUE(load(dir.path()));
  EXPECT_EQ(base::Marshal(*load(dir.path())), "{}");
  ASSERT_TRUE(base::WriteFileAtomic(file, " \n"));
  ASSERT_TRUE(load(dir.path()));
  EXPECT_EQ(base::Marshal(*load(dir.path())), "{}");
  ASSERT_TRUE(writeDoor(dir.path(), Door::kLocal));
  EXPECT_TRUE(Installed(dir.path(), kLocalName));
  for (const char* text : {"null", "[]", "\"x\""}) {
    ASSERT_TRUE(base::WriteFileAtomic(file, text));
    EXPECT_FALSE(load(dir.path())) << text;
    EXPECT_FALSE(writeDoor(dir.path(), Door::kLocal)) << text;
    EXPECT_EQ(base::ReadFile(file).value_or(""), text);
  }
}

TEST(Installed, ReadsTheListedNames) {
  testutil::TempDir dir("mcpdoor-");
  EXPECT_FALSE(Installed(dir.path(), kLocalName));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub(".mcp.json"), R"({"mcpServers":{"quorvel":{"url":"x"}}})"));
  EXPECT_TRUE(Installed(dir.path(), kOwnerName));
  EXPECT_FALSE(Installed(dir.path(), kLocalName));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub(".mcp.json"), R"({"mcpServers":[]})"));
  EXPECT_FALSE(Installed(dir.path(), kOwnerName));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub(".mcp.json"), "{"));
  EXPECT_FALSE(Installed(dir.path(), kOwnerName));
}

TEST(WriteDoor, Refusals) {
  testutil::TempDir dir("mcpdoor-");
  const std::string file = dir.sub(".mcp.json");
  ASSERT_TRUE(base::WriteFileAtomic(file, "not json"));
  auto r = writeDoor(dir.path(), Door::kLocal);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), ".mcp.json is there but could not be read as JSON ("))
      << r.error().Message();
  EXPECT_TRUE(base::HasSuffix(r.error().Message(), "): fix or move it, then run this again"));
  EXPECT_EQ(base::ReadFile(file).value_or(""), "not json");

  ASSERT_TRUE(base::WriteFileAtomic(file, R"({"mcpServers":[1]})"));
  r = writeDoor(dir.path(), Door::kLocal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not build the config: mcpServers is not an object");

  // A link that leads out of the working copy is neither read nor written
  // through, and the refusal says so.
  testutil::TempDir other("mcpdoor-other-");
  ASSERT_TRUE(base::WriteFileAtomic(other.sub("target.json"), "{}"));
  ASSERT_TRUE(base::Remove(file));
  ASSERT_EQ(::symlink(other.sub("target.json").c_str(), file.c_str()), 0);
  r = writeDoor(dir.path(), Door::kLocal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not write " + file + ": it is a link that leads out of " + dir.path() +
                                     ", and nothing is written through it");
  EXPECT_EQ(base::ReadFile(other.sub("target.json")).value_or(""), "{}");
  EXPECT_TRUE(base::Lstat(file).value_or(base::FileInfo{}).is_symlink);
}

TEST(WriteDoor, KeepsThePersonsLinkOwnerAndLineEnds) {
  testutil::TempDir dir("mcpdoor-");
  const std::string file = dir.sub(".mcp.json");
  const std::string theirs = R"({"mcpServers":{"db":{"command":"db-mcp"}}})";

  // The file is a link to one kept elsewhere in the working copy: the link
  // stays, and the file it names gets the door beside the person's server.
  ASSERT_TRUE(base::MkdirAll(dir.sub("config"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("config/mcp.json"), theirs, 0600));
  ASSERT_EQ(::symlink("config/mcp.json", file.c_str()), 0);
  ASSERT_TRUE(writeDoor(dir.path(), Door::kLocal));
  EXPECT_TRUE(base::Lstat(file).value_or(base::FileInfo{}).is_symlink);
  auto doc = base::Unmarshal(base::ReadFile(dir.sub("config/mcp.json")).value_or(""));
  ASSERT_TRUE(doc);
  EXPECT_EQ(base::Marshal((*doc)["mcpServers"]["db"]), R"({"command":"db-mcp"})");
  EXPECT_TRUE(Installed(dir.path(), kLocalName));
  EXPECT_EQ(base::Stat(file).value_or(base::FileInfo{}).mode, 0600u);
  ASSERT_TRUE(base::Remove(file));

  // A file written with CR LF line ends keeps them on every line, the
  // door's included, and a missing final line end stays missing.
  ASSERT_TRUE(base::WriteFileAtomic(file, "{\r\n  \"mcpServers\": {\r\n    \"db\": {}\r\n  }\r\n}"));
  ASSERT_TRUE(writeDoor(dir.path(), Door::kLocal));
  const std::string crlf = base::ReadFile(file).value_or("");
  EXPECT_TRUE(Installed(dir.path(), kLocalName));
  EXPECT_EQ(base::ReplaceAll(crlf, "\r\n", "").find('\n'), std::string::npos) << base::Quote(crlf);
  EXPECT_TRUE(base::HasSuffix(crlf, "}\r\n}")) << base::Quote(crlf);

  // Someone else's file keeps its owner when this process may set it.
  if (::geteuid() == 0) {
    ASSERT_TRUE(base::WriteFileAtomic(file, theirs, 0644));
    ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
    ASSERT_TRUE(writeDoor(dir.path(), Door::kLocal));
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

}  // namespace
}  // namespace qvl::mcpdoor
