// An ed25519 key pair made by the openssl program for the registry and
// tool store tests, and detached signatures made with it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::catalog::testing {

// An ed25519 key pair made by the openssl program, and signatures made with it.
class Signer {
 public:
  Signer() {
    key_ = dir_.sub("key.pem");
    Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key_});
    Run({"openssl", "pkey", "-in", key_, "-pubout", "-outform", "DER", "-out", dir_.sub("pub.der")});
    auto der = base::ReadFile(dir_.sub("pub.der"));
    EXPECT_TRUE(der && der->size() >= 32);
    if (der && der->size() >= 32) public_b64_ = base::Base64Encode(der->substr(der->size() - 32));
  }
  // The public key as the key setting holds it.
  [[nodiscard]] const std::string& PublicBase64() const { return public_b64_; }
  // The detached signature of `data`, base64 with a final newline.
  std::string Sign(const std::string& data) {
    EXPECT_TRUE(base::WriteFileAtomic(dir_.sub("msg"), data));
    Run({"openssl", "pkeyutl", "-sign", "-inkey", key_, "-rawin", "-in", dir_.sub("msg"), "-out", dir_.sub("sig")});
    auto sig = base::ReadFile(dir_.sub("sig"));
    EXPECT_TRUE(sig && sig->size() == 64);
    return sig ? base::Base64Encode(*sig) + "\n" : std::string();
  }

 private:
  static void Run(std::vector<std::string> argv) {
    proc::Command cmd;
    cmd.argv = std::move(argv);
    cmd.timeout = std::chrono::seconds(60);
    auto out = proc::Run(Context::Background(), cmd);
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_EQ(out->exit_code, 0) << out->err;
  }

  testutil::TempDir dir_{"registry-key-"};
  std::string key_;
  std::string public_b64_;
};

}  // namespace qvl::catalog::testing
