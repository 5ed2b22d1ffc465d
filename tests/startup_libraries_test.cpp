// The libraries each built program makes the loader map at every start: the
// names in its dynamic section (DT_NEEDED). A command people type many times
// an hour starts about as fast as git only while that list stays short, so a
// library that creeps in (a heavy one linked where it should be opened on
// first use, a C++ runtime pulled in by a library) fails here rather than
// slowing every start unseen.
//
// The build that links each package as a shared library of its own (the CI
// build, QVL_LIB_DIR set) is checked through those libraries: the walk
// follows the project's own libraries, and everything else they or the
// programs name must be on the list, widened by what that build links
// shared by design.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/symbols.hpp"

namespace qvl {
namespace {

// What every program may need: the C library and its loader, the maths
// library, and the allocator (which itself needs only the C library).
const std::set<std::string> kEveryProgram = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libmimalloc.so.2"};

// What the shared-library build links shared where the programs people run
// link static archives: the C++ runtime and the libraries the everyday
// words use (the picture codecs of the QA proofs among them), hiredis, and
// the resolver the sanitizers' runtime needs. libcurl,
// libarchive and OpenSSL (libssl, libcrypto) are never among them: all are
// opened on first use.
const std::set<std::string> kSharedBuild = {"libstdc++.so.6",   "libgcc_s.so.1",      "libre2.so.9",
                                            "libutf8proc.so.2", "libyaml-cpp.so.0.7", "libresolv.so.2",
                                            "libpng16.so.16",   "libjpeg.so.62",      "libgif.so.7",
                                            "libhiredis.so.0.14"};

struct Needed {
  std::string program;
  std::vector<std::string> extra;  // beyond kEveryProgram
};

// The libraries `path` names that are not allowed, each with the object
// that names it; project libraries (libqvl_*) are followed in `lib_dir`
// when it is set, and are themselves not allowed when it is not.
std::vector<std::string> Unexpected(const std::string& path, const std::set<std::string>& allowed,
                                    const std::string& lib_dir) {
  std::vector<std::string> bad;
  std::set<std::string> seen;
  std::deque<std::string> todo = {path};
  while (!todo.empty()) {
    const std::string object = todo.front();
    todo.pop_front();
    auto image = base::ReadFile(object);
    if (!image) {
      bad.push_back(object + ": " + image.error().Message());
      continue;
    }
    const std::vector<std::string> names = sys::symbols::NeededLibraries(*image);
    if (object == path && names.empty()) bad.push_back(object + ": no dynamic section read");
    for (const std::string& name : names) {
      if (!lib_dir.empty() && name.starts_with("libqvl_")) {
        if (seen.insert(name).second) todo.push_back(lib_dir + "/" + name);
        continue;
      }
      if (!allowed.contains(name)) bad.push_back(base::Base(object) + " needs " + name);
    }
  }
  return bad;
}

TEST(StartupLibraries, EachProgramNeedsOnlyTheShortList) {
  const std::string bin = base::BuiltPath("QVL_BIN_DIR");
  const std::string lib_dir = proc::Getenv("QVL_LIB_DIR");
  const Needed programs[] = {
      {"qvl", {}},
      {"qvl-runner", {}},
      {"qvl-voice", {}},
      // The hotkey needs the display's library; the program starts once a
      // login and keeps running.
      {"qvl-stop", {"libX11.so.6"}},
      // The desk's screen host goes into an image that carries nothing
      // else of ours; it alone sends pictures, with GStreamer's WebRTC
      // (the plugins it loads are opened at run time, not named here).
      {"qvl-desk-host",
       {"libgstwebrtc-1.0.so.0", "libgstsdp-1.0.so.0", "libgstbase-1.0.so.0", "libgstreamer-1.0.so.0",
        "libgobject-2.0.so.0", "libglib-2.0.so.0"}},
  };
  for (const Needed& p : programs) {
    std::set<std::string> allowed = kEveryProgram;
    allowed.insert(p.extra.begin(), p.extra.end());
    if (!lib_dir.empty()) allowed.insert(kSharedBuild.begin(), kSharedBuild.end());
    const std::vector<std::string> bad = Unexpected(bin + "/" + p.program, allowed, lib_dir);
    EXPECT_TRUE(bad.empty()) << p.program << ":\n  " << base::Join(bad, "\n  ");
  }
}

// A library linked statically is not on the list at all, yet its tables
// are relocated at every start all the same: OpenSSL's were a third of what
// the loader did for `qvl --version`. The programs carry only the entry
// points that open it on first use; a function of OpenSSL's own (its exit
// cleanup, its TLS record layer) in a program's symbol table means it was
// linked in again. In the shared-library build the project's libraries are
// what would carry it.
TEST(StartupLibraries, NoProgramCarriesOpenSSL) {
  const std::string bin = base::BuiltPath("QVL_BIN_DIR");
  const std::string lib_dir = proc::Getenv("QVL_LIB_DIR");
  std::vector<std::string> objects;
  for (const char* program : {"qvl", "qvl-runner", "qvl-voice", "qvl-stop", "qvl-desk-host"}) objects.push_back(bin + "/" + program);
  if (!lib_dir.empty()) {
    objects.push_back(lib_dir + "/libqvl_base.so");
    objects.push_back(lib_dir + "/libqvl_net.so");
  }
  const std::set<std::string> own = {"OPENSSL_cleanup", "ssl3_read_bytes", "ossl_statem_connect"};
  for (const std::string& object : objects) {
    auto image = base::ReadFile(object);
    ASSERT_TRUE(image) << object << ": " << image.error().Message();
    const sys::symbols::Table table = sys::symbols::Parse(*image);
    ASSERT_FALSE(table.funcs.empty()) << object << ": no symbol table read";
    std::vector<std::string> found;
    for (const sys::symbols::Function& f : table.funcs) {
      if (own.contains(f.name)) found.push_back(f.name);
    }
    EXPECT_TRUE(found.empty()) << base::Base(object) << " carries OpenSSL: " << base::Join(found, ", ");
  }
}

// The check itself sees a library beyond the list: this test program needs
// at least the maths library and the loader besides the C library, so a
// list of the C library alone must refuse it; a program that is not there
// is a failure, not an empty list.
TEST(StartupLibraries, ALibraryBeyondTheListIsReported) {
  const std::vector<std::string> bad = Unexpected("/proc/self/exe", {"libc.so.6"}, "");
  EXPECT_FALSE(bad.empty());
  const std::vector<std::string> missing = Unexpected("/nonexistent/qvl", kEveryProgram, "");
  ASSERT_EQ(missing.size(), 1u);
}

}  // namespace
}  // namespace qvl
