/*
 * Tests the URL functions and the reply reader on fixed inputs, and the client against servers
 * that TestServer starts and stops. The server tests open a client by URL or options, run commands
 * through Do and check the reply or the kind of the error, including across cancellation, server
 * loss, restart and TLS. Clients connect at their first command, so the server or environment a
 * test sets up must be in place by then, not just when the client is opened. The last test replays
 * the fuzz corpus through the same check as the fuzz target.
 */
#include "platform/redis/redis.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/redis/reply_reader.hpp"
#include "platform/redis/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::redis {
namespace fuzzcheck {
// Declared by hand, as its definition in reply_check.cpp has no header; the two signatures must
// stay the same or the link fails.
int ReplyOne(const uint8_t* data, size_t size);
}
namespace {

using namespace std::chrono_literals;

TEST(RedisURL, ReadsTheFormsOfAConnectionURL) {
  // The user part starts with ":", so the user name is empty, and "%40" turns into "@" after the
  // split, which keeps it out of the search for the host.
  auto o = ParseURL("redis://:p%40ss@db.example:6380/2?dial_timeout=2s&pool_size=3");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->network, "tcp");
  EXPECT_EQ(o->host, "db.example");
  EXPECT_EQ(o->port, 6380);
  EXPECT_EQ(o->password, "p@ss");
  EXPECT_EQ(o->username, "");
  EXPECT_EQ(o->db, 2);
  EXPECT_EQ(o->dial_timeout, 2s);
  EXPECT_EQ(o->pool_size, 3);
  EXPECT_FALSE(o->tls);

  // The colons inside the brackets belong to the address; the one after them starts the port.
  o = ParseURL("rediss://night:pw@[::1]:7000");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_TRUE(o->tls);
  EXPECT_EQ(o->host, "::1");
  EXPECT_EQ(o->port, 7000);
  EXPECT_EQ(o->username, "night");
  EXPECT_EQ(o->password, "pw");

  // The user part ends before the first "/", and what follows is the whole socket path, so the
  // database has to come from the query.
  o = ParseURL("unix://:pw@/run/redis/redis.sock?db=3");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->network, "unix");
  EXPECT_EQ(o->path, "/run/redis/redis.sock");
  EXPECT_EQ(o->db, 3);
  EXPECT_EQ(o->password, "pw");

  o = ParseURL("redis://localhost");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->port, 6379);
  EXPECT_EQ(o->db, 0);

  // The first two have no "://". The ports 0 and 99999 fall outside 1 to 65535, "x" is no database
  // number, "%zz" is no escape, and the host with "%00" is refused for its percent sign.
  for (std::string_view bad : {"", "localhost:6379", "http://h", "redis://", "redis://h:0", "redis://h:99999",
                               "redis://h/x", "redis://h?colour=red", "unix://", "redis://:%zz@h", "redis://h%00x",
                               "redis://h?read_timeout=-1s"}) {
    auto r = ParseURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::HasPrefix(r.error().Message(), "redis: bad url: ")) << r.error().Message();
  }
  // The password never shows in the error.
  auto r = ParseURL("redis://:hunter2@h:bad");
  // Parsing fails at the port, after the password has been read, so this would catch a message
  // that quotes the URL.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos);
}

TEST(RedisURL, RedactHidesThePassword) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           // The cases cover a password with and without a user name, a lone name, an "@" or "/"
           // inside the password, the password option, and text without a scheme. In the last one
           // the "@" comes after the "?", so it marks no user part and nothing changes.
           Case{"redis://:secret@h:6379/0", "redis://:xxxxx@h:6379/0"},
           Case{"redis://user:secret@h", "redis://user:xxxxx@h"},
           Case{"redis://secret@h", "redis://xxxxx@h"},
           Case{"redis://h:6379", "redis://h:6379"},
           Case{"unix://:se@cret@/tmp/r.sock", "unix://:xxxxx@/tmp/r.sock"},
           Case{"redis://h?password=secret&db=1", "redis://h?password=xxxxx&db=1"},
           Case{"not a url secret@h", "xxxxx@h"},
           Case{"redis://:pa/ss@h:6379/1", "redis://:xxxxx@h:6379/1"},
           Case{"redis://h:6379/0?db=1#x@y", "redis://h:6379/0?db=1#x@y"},
       }) {
    EXPECT_EQ(Redact(c.in), c.want) << c.in;
  }
}

TEST(Redis, CommandsAgainstARealServer) {
  TestServer srv;
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto c = Client::Open(srv.url());
  ASSERT_TRUE(c) << c.error().Message();
  Context ctx;
  auto r = (*c)->Do(ctx, {"GET", "missing"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->IsNil());
  // A key set to the empty string must come back as a string reply, distinct from the nil reply of
  // a missing key above.
  ASSERT_TRUE((*c)->Do(ctx, {"SET", "empty", ""}));
  r = (*c)->Do(ctx, {"GET", "empty"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, Reply::Type::kString);
  EXPECT_EQ(r->str, "");
  // Binary values travel whole.
  const std::string bin("a\0b\r\nc", 6);
  // The length 6 is given because the value holds a NUL, at which a plain C string would end. The
  // line break in it would also upset a parser that looked for line ends and not for the stated
  // length.
  ASSERT_TRUE((*c)->Do(ctx, {"SET", "bin", bin}));
  r = (*c)->Do(ctx, {"GET", "bin"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->str, bin);
  r = (*c)->Do(ctx, {"RPUSH", "list", "x", "y"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, Reply::Type::kInteger);
  EXPECT_EQ(r->integer, 2);
  r = (*c)->Do(ctx, {"LRANGE", "list", "0", "-1"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->type, Reply::Type::kArray);
  ASSERT_EQ(r->elements.size(), 2u);
  EXPECT_EQ(r->elements[1].str, "y");
  r = (*c)->Do(ctx, {"SET", "k", "v"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, Reply::Type::kStatus);
  EXPECT_EQ(r->str, "OK");
  // The server's error reply is an error of its own kind, and the
  // connection goes on serving.
  r = (*c)->Do(ctx, {"LPUSH", "k", "x"});
  // The key holds a string, so a list command on it is refused by the server.
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrServer));
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "WRONGTYPE")) << r.error().Message();
  r = (*c)->Do(ctx, {"EVAL", "return {1, 'two', redis.error_reply('bad')}", "0"});
  ASSERT_TRUE(r) << r.error().Message();
  // The array as a whole is a good reply, so Do succeeds and the script's error stays inside it as
  // the third element.
  ASSERT_EQ(r->elements.size(), 3u);
  EXPECT_EQ(r->elements[2].type, Reply::Type::kError);
  EXPECT_TRUE((*c)->Do(ctx, {"PING"}));
}

TEST(Redis, OneClientServesManyThreads) {
  TestServer srv;
  ASSERT_TRUE(srv.ok()) << srv.error();
  // Two idle places for eight threads make calls dial connections beyond the pool, and those that
  // find it full on return are closed.
  auto c = Client::Open(srv.url() + "?pool_size=2");
  ASSERT_TRUE(c);
  std::atomic<int> failures{0};
  {
    // The threads join when this vector goes out of scope, so the counts below are read after all
    // the work is done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          auto r = (*c)->Do(Context(), {"INCR", "n"});
          auto own = (*c)->Do(Context(), {"RPUSH", "t" + std::to_string(t), std::to_string(i)});
          if (!r || !own) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto r = (*c)->Do(Context(), {"GET", "n"});
  ASSERT_TRUE(r);
  // Eight threads with 50 increments each make 400; a lost or doubled command would show here.
  EXPECT_EQ(r->str, "400");
  r = (*c)->Do(Context(), {"LRANGE", "t3", "0", "-1"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->elements.size(), 50u);
  // A thread sends its next push after the reply to the one before, so its own list is in order
  // even when the pushes used different connections.
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(r->elements[i].str, std::to_string(i));
}

TEST(Redis, PasswordAndDatabaseOverTCP) {
  TestServer srv({.tcp = true, .password = "s3cret", .args = {}});
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto anon = Client::Open(srv.url());
  ASSERT_TRUE(anon);
  auto r = (*anon)->Do(Context(), {"GET", "x"});
  // This URL gives no password, so no AUTH is sent and the refusal comes from GET itself. With the
  // wrong password below, the failure comes earlier, while the connection is being set up, hence
  // the "redis: auth: " prefix.
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "NOAUTH")) << r.error().Message();
  auto wrong = Client::Open("redis://:nope@127.0.0.1:" + std::to_string(srv.port()));
  ASSERT_TRUE(wrong);
  r = (*wrong)->Do(Context(), {"PING"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().Message(), "redis: auth: ")) << r.error().Message();

  auto db3 = Client::Open("redis://:s3cret@127.0.0.1:" + std::to_string(srv.port()) + "/3");
  auto db0 = Client::Open("redis://127.0.0.1:" + std::to_string(srv.port()) + "?password=s3cret");
  ASSERT_TRUE(db3 && db0);
  ASSERT_TRUE((*db3)->Do(Context(), {"SET", "where", "three"}));
  r = (*db0)->Do(Context(), {"GET", "where"});
  ASSERT_TRUE(r) << r.error().Message();
  // The key was written in database 3, so database 0 must not see it; this shows that the URL's
  // path really selects a database.
  EXPECT_TRUE(r->IsNil());
  r = (*db3)->Do(Context(), {"GET", "where"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->str, "three");
}

TEST(Redis, CancellationServerLossAndOversizedReplies) {
  TestServer srv;
  ASSERT_TRUE(srv.ok()) << srv.error();
  Options o;
  o.network = "unix";
  o.path = srv.socket();
  // Long enough that the cancellation, and not the read limit, ends the blocked command below.
  o.read_timeout = 60s;
  o.max_reply_bytes = 1024;
  auto c = Client::New(o);

  // A blocked command ends with its context.
  auto [ctx, cancel] = WithCancel(Context());
  // BLPOP with a timeout of 0 blocks without end, so the cancel after 100 ms is what frees it; the
  // client notices at the next slice of its wait.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = c->Do(ctx, {"BLPOP", "never", "0"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
  canceller.join();

  // A reply beyond the budget is refused; the next command gets a fresh
  // connection.
  ASSERT_TRUE(c->Do(Context(), {"SET", "big", std::string(4096, 'b')}));
  // The value has 4096 bytes against a budget of 1024. The rest of that reply may still be on its
  // way, so the connection cannot be reused, and STRLEN shows that the client itself still works.
  r = c->Do(Context(), {"GET", "big"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("reply larger than 1024 bytes"), std::string::npos) << r.error().Message();
  r = c->Do(Context(), {"STRLEN", "big"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->integer, 4096);

  // A server that went away is an error, not a hang.
  srv.stop();
  r = c->Do(Context(), {"PING"});
  EXPECT_FALSE(r);
  c->Close();
  r = c->Do(Context(), {"PING"});
  ASSERT_FALSE(r);
  // The closed flag is tested before any dial, so the error is ErrClosed although the server is
  // gone too.
  EXPECT_TRUE(Is(r.error(), ErrClosed));
}

// A server that goes away and comes back at the same address: while it is
// gone every command fails as a connection failure; the first command
// after it is back works, though connections to the old server were idle
// in the pool.
TEST(Redis, AServerThatCameBackIsAnsweredOnAFreshConnection) {
  for (bool tcp : {true, false}) {
    TestServer srv(TestServer::Config{.tcp = tcp, .password = {}, .args = {}, .tls_cert = {}, .tls_key = {}, .tls_ca = {}});
    ASSERT_TRUE(srv.ok()) << srv.error();
    auto c = Client::Open(srv.url());
    ASSERT_TRUE(c) << c.error().Message();
    // Several idle connections in the pool.
    {
      std::vector<std::jthread> ts;
      // Each call blocks for 0.2 s on a list that stays empty, so the four overlap and need a
      // connection each, and the pool then holds several. Running out of time is a nil reply, not
      // an error.
      for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_TRUE((*c)->Do(Context(), {"BLPOP", "nothing", "0.2"})); });
    }
    ASSERT_TRUE((*c)->Do(Context(), {"SET", "k", "v"}));
    srv.stop();
    auto gone = (*c)->Do(Context(), {"GET", "k"});
    // The idle connections are found closed and the dial that follows fails, so the error is of
    // the connection kind and not the server's.
    ASSERT_FALSE(gone);
    EXPECT_TRUE(Is(gone.error(), ErrConnection)) << gone.error().Message();
    EXPECT_FALSE(Is(gone.error(), ErrServer));
    // The pool is empty by now, so this command goes straight to a dial.
    auto still = (*c)->Do(Context(), {"PING"});
    ASSERT_FALSE(still);
    EXPECT_TRUE(Is(still.error(), ErrConnection)) << still.error().Message();
    ASSERT_TRUE(srv.restart()) << srv.error();
    auto back = (*c)->Do(Context(), {"PING"});
    ASSERT_TRUE(back) << (tcp ? "tcp: " : "unix: ") << back.error().Message();
    EXPECT_EQ(back->str, "PONG");
  }
  // A server restarted while the client was idle: the pooled connection
  // is found closed and not used.
  TestServer srv(TestServer::Config{.tcp = true, .password = {}, .args = {}, .tls_cert = {}, .tls_key = {}, .tls_ca = {}});
  ASSERT_TRUE(srv.ok()) << srv.error();
  auto c = Client::Open(srv.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Do(Context(), {"PING"}));
  srv.stop();
  ASSERT_TRUE(srv.restart()) << srv.error();
  // No command ran while the server was down, so no failure has emptied the pool; the check in
  // take has to find the old connection closed.
  auto first = (*c)->Do(Context(), {"PING"});
  ASSERT_TRUE(first) << first.error().Message();
  // A server's own refusal is no connection failure.
  auto refused = (*c)->Do(Context(), {"NOSUCHCOMMAND"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrServer));
  EXPECT_FALSE(Is(refused.error(), ErrConnection));
}

// A certificate authority and a server certificate for 127.0.0.1, made
// with the openssl program.
bool makeCertificates(const std::string& dir) {
  // The steps depend on their order: the self-signed authority, then the server's key and signing
  // request, then the certificate signed with the authority's key.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test ca", "-keyout",
       dir + "/ca.key", "-out", dir + "/ca.crt"},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", dir + "/server.key",
       "-out", dir + "/server.csr"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-days", "2", "-out", dir + "/server.crt", "-extfile", dir + "/ext.cnf"},
  };
  // Written before the loop because the last step reads it. The address goes into subjectAltName,
  // where certificate checks look for an IP address.
  if (!base::WriteFileAtomic(dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n")) return false;
  for (const auto& argv : steps) {
    proc::Command cmd;
    cmd.argv = argv;
    cmd.timeout = 60s;
    auto out = proc::Run(Context(), cmd);
    // A program that could not be run and one that exited with an error both stop the work, as
    // later steps need the files of earlier ones.
    if (!out || out->exit_code != 0) return false;
  }
  return true;
}

TEST(Redis, TLSWithTheServersCertificateChecked) {
  testutil::TempDir certs("redis-tls-");
  ASSERT_TRUE(makeCertificates(certs.path()));
  TestServer srv({.tcp = true,
                  .password = "",
                  .args = {},
                  .tls_cert = certs.sub("server.crt"),
                  .tls_key = certs.sub("server.key"),
                  .tls_ca = certs.sub("ca.crt")});
  ASSERT_TRUE(srv.ok()) << srv.error();
  const std::string url = srv.url();
  {
    // SSL_CERT_FILE names the file of trusted authorities for OpenSSL. It has to be set still when
    // the first command connects, so the commands run inside this block.
    testutil::ScopedEnv env("SSL_CERT_FILE", certs.sub("ca.crt"));
    auto c = Client::Open(url);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Do(Context(), {"SET", "over", "tls"}));
    auto r = (*c)->Do(Context(), {"GET", "over"});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->str, "tls");
  }
  {
    // Without the authority the certificate is refused, unless told not
    // to check.
    testutil::ScopedEnv env("SSL_CERT_FILE", certs.sub("missing.crt"));
    auto c = Client::Open(url + "?dial_timeout=10s");
    ASSERT_TRUE(c);
    auto r = (*c)->Do(Context(), {"PING"});
    ASSERT_FALSE(r);
    // The refusal comes from the handshake, before PING is sent. Turning the check off below lets
    // the same server answer under the same environment.
    EXPECT_TRUE(base::HasPrefix(r.error().Message(), "redis: tls: ")) << r.error().Message();
    auto lax = Client::Open(url + "?skip_verify=true");
    ASSERT_TRUE(lax);
    r = (*lax)->Do(Context(), {"PING"});
    ASSERT_TRUE(r) << r.error().Message();
  }
}

TEST(RedisReplyReader, RefusesWhatPassesItsBudget) {
  ReplyReader r(512);
  // Thirteen bytes fit the budget of 512, so Feed takes them; Next must refuse the element count
  // they announce before room is made for it.
  ASSERT_TRUE(r.Feed("*2147483647\r\n"));
  auto next = r.Next();
  ASSERT_FALSE(next);
  ReplyReader bulk(512);
  // Header and data make 607 bytes, past 512, so Feed itself refuses them although the bulk string
  // is not complete.
  EXPECT_FALSE(bulk.Feed("$1000\r\n" + std::string(600, 'x')));
  ReplyReader ok(512);
  // Two replies arrive in one piece and come out one by one; the third Next succeeds with nothing,
  // which means that more bytes are needed.
  ASSERT_TRUE(ok.Feed("$3\r\nabc\r\n:7\r\n"));
  auto a = ok.Next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->str, "abc");
  auto b = ok.Next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->integer, 7);
  auto none = ok.Next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// ReplyOne aborts when a check fails, so a bad corpus entry ends the test program instead of
// failing an expectation.
TEST(RedisReplyReader, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/reply", fuzzcheck::ReplyOne); }

}  // namespace
}  // namespace qvl::redis
