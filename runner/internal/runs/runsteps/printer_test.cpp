/*
 * Runs the printer step against a scripted printer on loopback and checks the judgement it returns
 * for each turn. The tests set a reply, call Step and compare the result, while the fake serves
 * TLS sessions on its own thread and records the CONNECT bodies it receives. The reply and those
 * records are shared between the two threads under one mutex. The last test needs no network: it
 * feeds bytes straight to the parser, the packet reader and the packet builders.
 */
#include "runner/internal/runs/runsteps/printer.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/procnet.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::runsteps {
namespace {

using namespace std::chrono_literals;
using base::Json;

const base::Time kPrintStart = base::Time::FromUnix(1'800'000'000);
constexpr std::string_view kCode = "acc3ss-c0de";

// An MQTT string field: a two-byte length, high byte first, then the bytes. "S1" becomes 00 02 53
// 31.
std::string field(std::string_view s) {
  std::string out{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)};
  return out + std::string(s);
}

// A printer on loopback: TLS with a certificate that `openssl` made at
// test start, MQTT 3.1.1 as far as the step speaks it. Each session
// answers CONNECT with the set return code, SUBSCRIBE with SUBACK, and the
// status request with a report at QoS 1 (so the packet identifier is in
// the way), after a message that is no report.
class FakePrinter {
 public:
  // Makes the key and certificate, loads them, computes the digest and opens the listener. The
  // thread starts last because serve() uses ctx_ and listen_ from its first pass.
  explicit FakePrinter(const testutil::TempDir& dir, const std::string& name) {
    // A client that hangs up mid-handshake (a refused pin) must not end
    // the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // The name keeps the files of two fakes in one directory apart, so each has a certificate of
    // its own.
    const std::string key = dir.sub(name + ".key");
    const std::string cert = dir.sub(name + ".crt");
    proc::Command cmd;
    cmd.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                "-days", "1", "-subj", "/CN=printer"};
    cmd.timeout = 60s;
    auto made = proc::Run(Context::Background(), cmd);
    EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().Message());
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    auto pem = base::ReadFile(cert);
    // The DER form's digest, as the step pins it.
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_X509 allocates the buffer itself, which is why OPENSSL_free
    // releases it below.
    const int n = i2d_X509(x, &der);
    sha256_ = base::Sha256Hex(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
    X509_free(x);
    BIO_free(bio);
    listen_ = testutil::ListenLoopback(8, &port_);
    EXPECT_GE(listen_, 0) << "no loopback listener";
    thread_ = std::jthread([this] { serve(); });
  }
  // The join comes before the close and the free, because the thread may still be using the
  // listener and the TLS context.
  ~FakePrinter() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  std::string port() const { return std::to_string(port_); }
  const std::string& sha256() const { return sha256_; }
  // Takes effect from the next session: a session copies both values under the lock when it
  // begins.
  void set(int connack, std::string report) {
    std::lock_guard l(mu_);
    connack_ = connack;
    report_ = std::move(report);
  }
  int sessions() {
    std::lock_guard l(mu_);
    return sessions_;
  }
  std::vector<std::string> connects() {
    std::lock_guard l(mu_);
    return connects_;
  }

 private:
  // Serves one client at a time. The 50 ms poll lets an idle loop see stop_ soon, where a blocking
  // accept would hold up the destructor's join.
  void serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A client that goes silent makes a read fail after five seconds, so it can't hold the
      // thread forever.
      timeval tv{5, 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A failed handshake runs no session, so it leaves no trace in sessions_ or connects_.
      if (SSL_accept(ssl) == 1) session(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  }
  // Reads exactly n bytes, since one SSL_read may return fewer. A hang-up, an error or the timeout
  // gives false; n of 0 succeeds with an empty result, as a packet without a body needs.
  bool readN(SSL* ssl, std::string& out, size_t n) {
    out.clear();
    char buf[4096];
    while (out.size() < n) {
      const int r = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
      if (r <= 0) return false;
      out.append(buf, static_cast<size_t>(r));
    }
    return true;
  }
  // Reads one packet, keeping the type from the high four bits of the first byte and dropping the
  // flags.
  bool next(SSL* ssl, int& type, std::string& body) {
    std::string b;
    if (!readN(ssl, b, 1)) return false;
    type = static_cast<uint8_t>(b[0]) >> 4;
    size_t len = 0;
    for (int i = 0; i < 4; ++i) {
      if (!readN(ssl, b, 1)) return false;
      // Each length byte carries seven bits, the low ones first, and its top bit says that another
      // follows. C8 01 gives 72 + (1 << 7) = 200.
      len |= static_cast<size_t>(b[0] & 0x7F) << (7 * i);
      if ((b[0] & 0x80) == 0) break;
    }
    return readN(ssl, body, len);
  }
  void send(SSL* ssl, const std::string& bytes) { (void)SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())); }
  // Plays the printer's side in a fixed order: CONNECT, SUBSCRIBE, then the status request as a
  // PUBLISH. A packet of another type, or a failed read, ends the session without a further reply.
  void session(SSL* ssl) {
    int connack = 0;
    std::string report;
    {
      std::lock_guard l(mu_);
      ++sessions_;
      connack = connack_;
      report = report_;
    }
    int type = 0;
    std::string body;
    if (!next(ssl, type, body) || type != 1) return;
    {
      std::lock_guard l(mu_);
      // Recorded before the CONNACK goes out, so a client that has its answer is already in the
      // list.
      connects_.push_back(body);
    }
    send(ssl, mqttPacketBytes(0x20, std::string{'\0', static_cast<char>(connack)}));
    if (connack != 0) return;
    if (!next(ssl, type, body) || type != 8) return;
    send(ssl, mqttPacketBytes(0x40, std::string("\x00\x07", 2)));  // a stray PUBACK first
    // The SUBACK answers packet identifier 1, the one mqttSubscribePacket writes. The explicit
    // length keeps the zero bytes, which would otherwise end the string.
    send(ssl, mqttPacketBytes(0x90, std::string("\x00\x01\x00", 3)));
    if (!next(ssl, type, body) || type != 3) return;
    // Has no "print" object, so the step must pass over it and read on to the real report.
    send(ssl, mqttPacketBytes(0x30, field("device/S1/report") + R"({"info":{"x":1}})"));
    send(ssl, mqttPacketBytes(0x32, field("device/S1/report") + std::string("\x00\x09", 2) + report));
    (void)next(ssl, type, body);  // DISCONNECT
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::string sha256_;
  // Atomic because the destructor sets it while the serving thread reads it without the mutex.
  std::atomic<bool> stop_{false};
  // Guards connack_, report_, sessions_ and connects_.
  std::mutex mu_;
  int connack_ = 0;
  std::string report_;
  int sessions_ = 0;
  std::vector<std::string> connects_;
  std::jthread thread_;
};

// Builds a status report. `extra` goes in as raw JSON after the job, so it must start with a
// comma; the values are not escaped.
std::string report(std::string_view state, std::string_view job, std::string extra = "") {
  return fmt::format(R"({{"print":{{"gcode_state":"{}","subtask_name":"{}"{}}}}})", state, job, extra);
}

struct PrinterTest : ::testing::Test {
  testutil::TempDir dir{"runs-printer-"};
  // The tests' clocks capture this by reference, so assigning to it moves the time the step sees.
  base::Time now = kPrintStart.Add(1min);
  void SetUp() override { ASSERT_EQ(::setenv("BAMBU_ACCESS_CODE", std::string(kCode).c_str(), 1), 0); }
  void TearDown() override { ::unsetenv("BAMBU_ACCESS_CODE"); }
  // `token` stands for what an earlier turn returned: "seen" once the print was observed, empty
  // before that.
  runs::Call call(Json args, std::string token = "") {
    return runs::Call{.Run = "r", .Step = "p", .Args = args, .Raw = args, .Attempt = 1, .Token = std::move(token),
                      .Started = kPrintStart};
  }
};

// Each row is one turn with its own report, token and time since the start. The rows don't feed
// each other; the token a previous turn would have left is written out in the row.
TEST_F(PrinterTest, ReportsAreJudgedTurnByTurn) {
  FakePrinter fake(dir, "a");
  Printer printer([&] { return now; }, dir.sub("pins.json"));
  const Json args{{"host", "127.0.0.1"}, {"serial", "S1"}, {"port", fake.port()}, {"every", 5}};
  Json with_job = args;
  with_job["job"] = "cube";
  struct Case {
    std::string report;
    Json args;
    std::string token;
    base::Duration since;
    std::string err;  // permanent failures
    bool done;
    std::string want_token;
    std::string note;
  };
  const std::string running =
      report("RUNNING", "cube", R"(,"mc_percent":"42","layer_num":120,"total_layer_num":300,"mc_remaining_time":35)");
  // The token decides how the same state is read. FINISH without it is taken for an older print
  // and waited out, and IDLE with it means the print was lost. A busy printer leaves the token as
  // it was, and 31 minutes without a start passes the 30 minute limit.
  const Case cases[] = {
      {running, with_job, "", 1min, "", false, "seen", "running, layer 120 of 300, 35 min left"},
      {report("PAUSE", "cube", R"(,"mc_percent":50)"), with_job, "seen", 1min, "", false, "seen", "pause"},
      {report("RUNNING", "other"), with_job, "", 1min, "", false, "", "printer is busy with other"},
      {report("RUNNING", "other"), with_job, "seen", 1min, "", false, "seen", "printer is busy with other"},
      {report("FINISH", "cube", R"(,"total_layer_num":300)"), with_job, "seen", 1min, "", true, "", ""},
      {report("FINISH", "old"), args, "", 1min, "", false, "", "printer is finish, waiting for the print to start"},
      {report("IDLE", ""), args, "seen", 1min, "printer went IDLE before the print finished", false, "", ""},
      {report("FAILED", "cube", R"(,"print_error":7)"), with_job, "seen", 1min, "print failed (error 7)", false, "", ""},
      {report("IDLE", ""), args, "", 31min, "the print did not start in 30m0s (printer is IDLE)", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    fake.set(0, c.report);
    now = kPrintStart.Add(c.since);
    runs::StepResult r = printer.Step(Context::Background(), call(c.args, c.token));
    EXPECT_EQ(r.Err ? r.Err->Message() : "", c.err);
    if (!c.err.empty()) {
      EXPECT_TRUE(r.Permanent);
      // A permanent failure has no token, note or next turn worth comparing.
      continue;
    }
    EXPECT_EQ(r.Done, c.done);
    if (c.done) {
      EXPECT_EQ(base::Marshal(r.Out), R"({"job":"cube","layers":300})");
      continue;
    }
    EXPECT_EQ(r.Token, c.want_token);
    EXPECT_EQ(r.Note, c.note);
    // The wait comes from "every": 5 in the arguments.
    EXPECT_EQ(r.WaitUntil, now.Add(5s));
  }
  // The clock still stands at 31 minutes from the last row, with an empty token; a print that is
  // already running is reported as usual. "mc_percent" arrives as the string "42" and must give
  // 0.42.
  fake.set(0, running);
  runs::StepResult r = printer.Step(Context::Background(), call(with_job));
  EXPECT_NEAR(r.Progress, 0.42, 1e-9);
  EXPECT_EQ(r.Left, std::chrono::minutes(35));
  // The session logged in as the printer's user with the access code.
  const std::string connect = fake.connects().back();
  EXPECT_NE(connect.find(field("bblp") + field(kCode)), std::string::npos);
  // The first ten bytes of the CONNECT body: the six-byte protocol name field, level 4, the flags
  // C2 (user name, password, clean session) and a keep-alive of 003C, 60 seconds.
  EXPECT_EQ(connect.substr(0, 10), field("MQTT") + std::string("\x04\xC2\x00\x3C", 4));
}

TEST_F(PrinterTest, RefusalsAndTheAccessCodeStayOutOfEveryError) {
  FakePrinter fake(dir, "a");
  Printer printer([&] { return now; }, dir.sub("pins.json"));
  const Json args{{"host", "127.0.0.1"}, {"serial", "S1"}, {"port", fake.port()}};
  // Return code 5 is a refused login, which another try won't cure, so it is permanent. Code 3
  // below means the service is unavailable, so the step may try again.
  fake.set(5, "");
  runs::StepResult r = printer.Step(Context::Background(), call(args));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "printer refused the access code");
  EXPECT_TRUE(r.Permanent);
  fake.set(3, "");
  r = printer.Step(Context::Background(), call(args));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Message(), "printer refused the connection (code 3)");
  EXPECT_FALSE(r.Permanent);

  struct Case {
    Json args;
    std::string err;
  };
  // Rows that must fail on their arguments alone; none names the fake's port.
  const Case refused[] = {
      {Json{{"host", "127.0.0.1"}}, "printer needs host and serial"},
      {Json{{"host", "127.0.0.1"}, {"serial", "S1"}, {"accessCodeEnv", "HOME"}},
       "a run may not read HOME: list it in QVL_RUNS_ENV on this machine"},
      {Json{{"host", "127.0.0.1"}, {"serial", "S1"}, {"accessCodeEnv", "TERMINAL_TOKEN"}},
       "a run may not read TERMINAL_TOKEN: list it in QVL_RUNS_ENV on this machine"},
  };
  for (const Case& c : refused) {
    runs::StepResult x = printer.Step(Context::Background(), call(c.args));
    ASSERT_TRUE(x.Err);
    EXPECT_EQ(x.Err->Message(), c.err);
    EXPECT_TRUE(x.Permanent);
  }
  // An unreachable printer is tried again later.
  runs::StepResult gone = printer.Step(Context::Background(), call(Json{{"host", "127.0.0.1"}, {"serial", "S1"},
                                                                        {"port", "1"}}));
  ASSERT_TRUE(gone.Err);
  EXPECT_FALSE(gone.Permanent);
  // The code is set in the environment here, so this would catch it leaking into a connection
  // error.
  EXPECT_EQ(gone.Err->Message().find(kCode), std::string::npos);
  ::unsetenv("BAMBU_ACCESS_CODE");
  runs::StepResult none = printer.Step(Context::Background(), call(args));
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(none.Err->Message(), "no access code in BAMBU_ACCESS_CODE on this machine");
}

TEST_F(PrinterTest, TheFirstCertificateIsPinnedAndAnotherIsRefusedBeforeTheCodeIsSent) {
  const std::string pins = dir.sub("home/pins.json");
  Printer printer([&] { return now; }, pins);
  std::string port;
  {
    FakePrinter first(dir, "first");
    first.set(0, report("IDLE", ""));
    port = first.port();
    runs::StepResult r = printer.Step(Context::Background(),
                                      call(Json{{"host", "127.0.0.1"}, {"serial", "S1"}, {"port", port}}));
    // The streamed message is evaluated only when the check fails, so an empty Err is not
    // dereferenced.
    EXPECT_FALSE(r.Err) << r.Err->Message();
    auto kept = base::Unmarshal(*base::ReadFile(pins));
    ASSERT_TRUE(kept);
    // The pin's key is host and serial without the port. That is why the second fake, on a port of
    // its own, still meets the first one's pin.
    EXPECT_EQ((*kept)["127.0.0.1 S1"].as_string(), first.sha256());
    auto info = base::Stat(pins);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode & 0777, 0600u);
  }
  FakePrinter impostor(dir, "second");
  impostor.set(0, report("IDLE", ""));
  runs::StepResult r = printer.Step(Context::Background(),
                                    call(Json{{"host", "127.0.0.1"}, {"serial", "S1"}, {"port", impostor.port()}}));
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Permanent);
  EXPECT_NE(r.Err->Message().find("another certificate than the one pinned on first use"), std::string::npos)
      << r.Err->Message();
  // A body is listed only once a whole CONNECT has arrived, so an empty list means none did.
  EXPECT_TRUE(impostor.connects().empty()) << "the access code never reached the other certificate";
  // Another serial on the same host is another printer, pinned on its own.
  r = printer.Step(Context::Background(), call(Json{{"host", "127.0.0.1"}, {"serial", "S2"}, {"port", impostor.port()}}));
  EXPECT_FALSE(r.Err) << r.Err->Message();
  // A step that names the certificate is held to it.
  r = printer.Step(Context::Background(), call(Json{{"host", "127.0.0.1"}, {"serial", "S3"}, {"port", impostor.port()},
                                                    {"certSha256", std::string(64, 'a')}}));
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Permanent);
  // S1 is still pinned to the first certificate, yet this passes: a digest named in the step takes
  // precedence over the pin.
  r = printer.Step(Context::Background(), call(Json{{"host", "127.0.0.1"}, {"serial", "S1"}, {"port", impostor.port()},
                                                    {"certSha256", impostor.sha256()}}));
  EXPECT_FALSE(r.Err) << r.Err->Message();
}

TEST(PrinterPackets, ReportsNotesAndPacketLimits) {
  // Numbers may arrive as strings, and a fractional layer is cut to a whole one: "7.9" gives 7.
  auto r = parsePrinterReport(R"({"print":{"gcode_state":"RUNNING","mc_percent":"42.5","layer_num":"7.9"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->percent, 42.5);
  EXPECT_EQ(r->layer, 7);
  // Without a layer total or remaining time the note is the state alone.
  EXPECT_EQ(printerNote(*r), "running");
  for (std::string_view not_one : {"", "[]", R"({"print":{}})", R"({"print":{"gcode_state":""}})", R"({"info":1})"}) {
    EXPECT_FALSE(parsePrinterReport(not_one)) << not_one;
  }
  // A PUBLISH header that claims 268435455 bytes, the largest length four bytes can express, with
  // no body behind it. The reader has to refuse it from the length alone.
  const std::string big = "\x30\xff\xff\xff\x7f";
  size_t at = 0;
  MqttReader reader([&](char* buf, size_t n) -> Result<size_t> {
    const size_t k = std::min(n, big.size() - at);
    std::copy_n(big.data() + at, k, buf);
    at += k;
    return k;
  });
  auto p = reader.Next();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "mqtt packet too large");
  // The length 6 is two bytes of packet identifier, three of topic field and one of requested QoS.
  EXPECT_EQ(mqttSubscribePacket("t"), std::string("\x82\x06\x00\x01\x00\x01t\x00", 8));
  // 200 bytes: the length takes two bytes, the low seven bits first.
  EXPECT_EQ(mqttPacketBytes(0x30, std::string(200, 'x')), "\x30\xC8\x01" + std::string(200, 'x'));
  // 127 is the largest length that fits in one byte.
  EXPECT_EQ(mqttPacketBytes(0x30, std::string(127, 'x')).substr(0, 2), "\x30\x7F");
  // The topic field claims nine bytes but only five follow, so there is no message to return.
  EXPECT_FALSE(mqttMessage(std::string("\x00\x09topic", 7)));
}

}  // namespace
}  // namespace qvl::runsteps
