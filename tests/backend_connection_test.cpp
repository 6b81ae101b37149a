// The operations on one backend connection against the test backend on loopback: the query, the handshake,
// framing, control frames, connection states, TLS, proxies and the reconnection schedule.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "backend/backend.hpp"
#include "net/proxy.hpp"
#include "base/json_encoder.hpp"
#include "support/listener.hpp"
#include "support/proxies.hpp"
#include "support/scoped_env.hpp"
#include "support/test_backend.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::TestBackend;

Map Info() {
  return Map{{"velto-id", "build-7:4312"}, {"os", "linux"}, {"platform", "debian"}, {"platform-version", "12"}};
}

Config ConfigFor(const std::string& backendURL) { return Config{"agent1", backendURL, "tok", "", 30, true}; }

class BackendConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env_.Unset(name);
    }
    timing_.dial.timeout = 10s;
    timing_.dial.closeLinger = 300ms;
    timing_.sleep = [this](std::chrono::milliseconds pause) { sleeps_.push_back(pause.count()); };
  }
  Connection Connect(const TestBackend& backend) {
    auto conn = ConnectToBackend(ConfigFor(backend.Url()), Info(), timing_);
    EXPECT_TRUE(conn) << conn.error().text;
    return conn.value_or(nullptr);
  }

  test::ScopedEnv env_;
  BackendTiming timing_;
  std::vector<long> sleeps_;
};

TEST_F(BackendConnectionTest, ConnectionURLQuery) {
  Config config{"c6ek", "wss://host/base/", "a+b/c=d", "", 30, false};
  auto url = MakeConnectionURL(config, Info());
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(url->url,
            "wss://host/base//ws/velto?agent-id=c6ek&api-token=a%2Bb%2Fc%3Dd&client-id=&enabled=false&os=linux&"
            "platform=debian&platform-version=12&source=Velto-cpp&velto-id=build-7%3A4312&version=2.0.6");
  EXPECT_EQ(url->shown,
            "wss://host/base//ws/velto?agent-id=c6ek&api-token=***&client-id=&enabled=false&os=linux&"
            "platform=debian&platform-version=12&source=Velto-cpp&velto-id=build-7%3A4312&version=2.0.6");

  config.ClientID = "team a~\xC3\xA9";
  config.Enabled = true;
  EXPECT_NE(MakeConnectionURL(config, Info())->url.find("&client-id=team+a~%C3%A9&enabled=true&"),
            std::string::npos);

  for (const char* key : {"velto-id", "os", "platform", "platform-version"}) {
    Map info = Info();
    info[key] = 7;
    EXPECT_FALSE(MakeConnectionURL(config, info)) << key;
    info.erase(key);
    EXPECT_FALSE(MakeConnectionURL(config, info)) << key;
  }
}

TEST_F(BackendConnectionTest, Socks5AcceptsOnlyAnOfferedAuthenticationMethod) {
  // A proxy that answers the greeting with a method of its own choosing, then hangs up.
  const auto serveOnce = [](const test::Listener& listener, std::string answer, std::string& greeting) {
    return std::thread([&listener, answer, &greeting] {
      const int fd = ::accept(listener.fd, nullptr, nullptr);
      char bytes[16];
      const ssize_t n = ::read(fd, bytes, sizeof bytes);
      greeting.assign(bytes, n > 0 ? static_cast<std::size_t>(n) : 0);
      [[maybe_unused]] const ssize_t sent = ::write(fd, answer.data(), answer.size());
      ::close(fd);
    });
  };
  const test::Listener listener = test::ListenOnLoopback(0, "socks5 proxy");
  const std::string proxy = "socks5://127.0.0.1:" + std::to_string(listener.port);
  const struct {
    std::string proxyURL, answer, greeting, error;
  } rows[] = {
      {proxy, std::string("\x05\x02", 2), std::string("\x05\x01\x00", 3),
       "socks5: the proxy chose authentication method 2, which was not offered"},
      {"socks5://agent:pw@127.0.0.1:" + std::to_string(listener.port), std::string("\x05\x03", 2),
       std::string("\x05\x02\x00\x02", 4), "socks5: the proxy chose authentication method 3, which was not offered"},
  };
  for (const auto& row : rows) {
    env_.Set("HTTP_PROXY", row.proxyURL);
    std::string greeting;
    std::thread server = serveOnce(listener, row.answer, greeting);
    auto conn = ConnectToBackend(ConfigFor("ws://127.0.0.1:9"), Info(), timing_);
    server.join();
    EXPECT_EQ(greeting, row.greeting) << row.proxyURL;
    ASSERT_FALSE(conn) << row.proxyURL;
    EXPECT_EQ(conn.error().text, row.error);
  }
  ::close(listener.fd);
}

TEST(UrlTest, EscapedPath) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"/a/b", "/a/b"},
      {"/a b", "/a%20b"},
      {"/a%20b", "/a%20b"},
      {"/x!$&'()*+,;=:@[]~", "/x!$&'()*+,;=:@[]~"},
      {"/a b%41", "/a%20bA"},
      {"/\xC3\xA9 \"q\"", "/%C3%A9%20%22q%22"},
      {"/%zz", "/%25zz"},
  };
  for (const auto& [path, escaped] : rows) EXPECT_EQ(EscapedPath(path), escaped) << path;
}

TEST_F(BackendConnectionTest, TheHandshakeCarriesTheEscapedPathAndTheProtocolsOwnWords) {
  TestBackend backend;
  auto conn = ConnectToBackend(ConfigFor(backend.Url() + "/a b"), Info(), timing_);
  ASSERT_TRUE(conn) << conn.error().text;
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->Request().target.starts_with("/a%20b/ws/velto?agent-id=agent1&")) << server->Request().target;
  EXPECT_EQ(server->Request().headers.at("connection"), "Upgrade");
  EXPECT_EQ(server->Request().headers.at("upgrade"), "websocket");
}

TEST_F(BackendConnectionTest, ErrorsNeverShowTheToken) {
  timing_.dial.timeout = 300ms;
  TestBackend silent({.handshake = TestBackend::Handshake::kSilent});
  for (const std::string& url : {std::string("ws://127.0.0.1:1/\x01"), silent.Url(), std::string("ws://127.0.0.1:1")}) {
    Config config = ConfigFor(url);
    config.APIToken = "very-secret";
    auto conn = ConnectToBackend(config, Info(), timing_);
    ASSERT_FALSE(conn) << url;
    EXPECT_EQ(conn.error().text.find("very-secret"), std::string::npos) << conn.error().text;
  }
}

TEST_F(BackendConnectionTest, HandshakeAndFraming) {
  TestBackend backend;
  Connection conn = Connect(backend);
  ASSERT_TRUE(conn);
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server);
  const auto& request = server->Request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target.rfind("/ws/velto?agent-id=agent1&api-token=tok&", 0), 0u) << request.target;
  EXPECT_EQ(request.headers.at("host"), "127.0.0.1:" + std::to_string(backend.Port()));
  EXPECT_EQ(request.headers.at("upgrade"), "websocket");
  EXPECT_EQ(request.headers.at("sec-websocket-version"), "13");
  EXPECT_EQ(request.headers.at("sec-websocket-key").size(), 24u);
  EXPECT_TRUE(request.headers.contains("user-agent"));
  for (const char* absent : {"origin", "sec-websocket-protocol", "sec-websocket-extensions", "cookie"}) {
    EXPECT_FALSE(request.headers.contains(absent)) << absent;
  }

  const std::string big(9992, 'x');
  ASSERT_TRUE(SendMessageToBackend(conn, Map{{"k", big}}));  // {"k":"..."} is 10000 bytes
  auto message = server->NextMessage();
  ASSERT_TRUE(message);
  ASSERT_EQ(message->frames.size(), 3u);
  const std::pair<int, std::size_t> expected[] = {{1, 4096}, {0, 4096}, {0, 1808}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(message->frames[i].opcode, expected[i].first) << i;
    EXPECT_EQ(message->frames[i].payload.size(), expected[i].second) << i;
    EXPECT_EQ(message->frames[i].fin, i == 2) << i;
    EXPECT_TRUE(message->frames[i].masked) << i;
  }

  ASSERT_TRUE(SendMessageToBackend(conn, Map{{"type", "a<b"}, {"n", 1.5}}));
  message = server->NextMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload, R"({"n":1.5,"type":"a\u003cb"})");
  EXPECT_EQ(message->frames.size(), 1u);

  // A message that can't be encoded writes nothing and leaves the connection usable.
  EXPECT_FALSE(SendMessageToBackend(conn, Map{{"x", std::nan("")}}));
  ASSERT_TRUE(SendMessageToBackend(conn, Map{}));
  EXPECT_EQ(server->NextMessage()->payload, "{}");
}

TEST_F(BackendConnectionTest, WritesFromSeveralThreadsInterleaveSafelyWithPingsAndAClose) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    TestBackend backend({.tls = tls});
    if (tls) env_.Set("SSL_CERT_FILE", backend.Certificates()->CaFile());
    Connection conn = Connect(backend);
    auto server = backend.WaitForConnection(0);
    ASSERT_TRUE(server);
    auto reader = std::async(std::launch::async, [&] { return conn->Read(); });
    // The backend reads nothing at first: the writes fill the socket's buffers and finish on the connection's
    // own thread, and the pongs for the first pings must wait for a frame boundary of a write in flight.
    server->PauseReading(true);
    constexpr int kThreads = 4, kMessages = 1000, kPings = 50, kPingsWhilePaused = 10;
    // Sizes around the frame limit, so that some messages go in several frames.
    const auto text = [](int t, int i) { return fmt::format("{}:{}:{}", t, i, std::string(i % 7 * 1200, 'x')); };
    std::atomic<int> failed{0};
    const auto startWriters = [&](int messages, auto textOf, std::chrono::microseconds pause) {
      std::vector<std::thread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t, messages, textOf, pause] {
          for (int i = 0; i < messages; ++i) {
            if (!SendMessageToBackend(conn, Map{{"m", textOf(t, i)}})) ++failed;
            if (pause.count() != 0 && i % 16 == 0) std::this_thread::sleep_for(pause);
          }
        });
      }
      return writers;
    };
    // Every message whole, and each thread's in the order it wrote them.
    const auto expectMessages = [&](int messages, auto textOf) {
      std::vector<int> next(kThreads, 0);
      for (int n = 0; n < kThreads * messages; ++n) {
        auto message = server->NextMessage();
        ASSERT_TRUE(message) << n;
        const std::string payload = message->payload.substr(6, message->payload.size() - 8);
        const int t = std::stoi(payload);
        const int i = std::stoi(payload.substr(payload.find(':') + 1));
        ASSERT_EQ(i, next[t]++) << "messages of one thread stay in order";
        ASSERT_EQ(message->payload, EncodeJson(Map{{"m", textOf(t, i)}}).value());
      }
    };

    auto writers = startWriters(kMessages, text, 0us);
    for (int p = 0; p < kPings; ++p) {
      if (p == kPingsWhilePaused) server->PauseReading(false);
      server->SendPing("p" + std::to_string(p));
      if (p < kPingsWhilePaused) std::this_thread::sleep_for(20ms);
    }
    for (int p = 0; p < kPings; ++p) ASSERT_EQ(server->WaitForPong().value_or("none"), "p" + std::to_string(p));
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failed.load(), 0);
    expectMessages(kMessages, text);

    // Short messages, which the socket takes at once on the writers' own threads, while pings arrive as fast
    // as the backend sends them: their pongs go out from the connection's thread between the writes.
    const auto shortText = [](int t, int i) { return fmt::format("{}:{}:short", t, i); };
    writers = startWriters(kMessages, shortText, 50us);
    for (int p = 0; p < 10 * kPings; ++p) server->SendPing("q" + std::to_string(p));
    for (int p = 0; p < 10 * kPings; ++p) {
      ASSERT_EQ(server->WaitForPong().value_or("none"), "q" + std::to_string(p));
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failed.load(), 0);
    expectMessages(kMessages, shortText);

    // A close from the backend while every thread is still writing: it is answered between frames, every
    // write that succeeded reached the backend whole before the answer, and the writes after it fail.
    std::atomic<int> written{0};
    writers.clear();
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; SendMessageToBackend(conn, Map{{"m", text(t, i)}}); ++i) ++written;
      });
    }
    for (int wait = 0; written < 200 && wait < 10'000; ++wait) std::this_thread::sleep_for(1ms);
    server->SendClose(1001, "going away");
    EXPECT_EQ(server->WaitForClose().value_or(""), "\x03\xE9");
    for (auto& writer : writers) writer.join();
    ASSERT_FALSE(reader.get());
    EXPECT_GE(written.load(), 200);
    for (int n = 0; n < written; ++n) {
      auto message = server->NextMessage();
      ASSERT_TRUE(message) << n << " of " << written;
      ASSERT_EQ(message->payload.substr(0, 6), R"({"m":")");
    }
    EXPECT_FALSE(server->NextMessage(100ms));
    const auto late = SendMessageToBackend(conn, Map{});
    ASSERT_FALSE(late) << "no write after the close";
    EXPECT_EQ(late.error().text, "websocket: close sent");
  }
}

// Messages written together go in one hand-over to the kernel where it takes them at once, and otherwise
// finish from the connection's thread; either way each is a message of its own, framed as WriteText frames
// it, in order, and pongs go between them, never inside.
TEST_F(BackendConnectionTest, MessagesWrittenTogetherGoWholeAndInOrderWhilePingsArrive) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    TestBackend backend({.tls = tls});
    if (tls) env_.Set("SSL_CERT_FILE", backend.Certificates()->CaFile());
    Connection conn = Connect(backend);
    auto server = backend.WaitForConnection(0);
    ASSERT_TRUE(server);
    auto reader = std::async(std::launch::async, [&] { return conn->Read(); });
    constexpr int kRounds = 40, kPerRound = 500, kPings = 20;
    // Sizes around the frame limit, so that some go in two frames.
    const auto text = [](int i) { return fmt::format("{}:{}", i, std::string(i % 5 * 1100, 'x')); };
    // The backend reads nothing at first, so that the kernel's buffers fill and flushes wait for it.
    server->PauseReading(true);
    std::thread writer([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> texts;
        for (int i = 0; i < kPerRound; ++i) texts.push_back(text(round * kPerRound + i));
        const std::vector<std::string_view> views(texts.begin(), texts.end());
        std::vector<std::uint64_t> ends(views.size());
        std::size_t taken = 0;
        ASSERT_TRUE(conn->WriteTexts(views, ends, taken)) << round;
        ASSERT_EQ(taken, views.size());
        for (std::size_t i = 1; i < ends.size(); ++i) ASSERT_LT(ends[i - 1], ends[i]);
        // A pong may follow the last message in the same hand-over.
        ASSERT_LE(ends.back(), conn->WrittenThrough());
      }
    });
    for (int p = 0; p < kPings; ++p) {
      if (p == kPings / 2) server->PauseReading(false);
      server->SendPing("p" + std::to_string(p));
      std::this_thread::sleep_for(10ms);
    }
    writer.join();
    for (int p = 0; p < kPings; ++p) ASSERT_EQ(server->WaitForPong().value_or("none"), "p" + std::to_string(p));
    for (int i = 0; i < kRounds * kPerRound; ++i) {
      auto message = server->NextMessage();
      ASSERT_TRUE(message) << i;
      ASSERT_EQ(message->payload, text(i));
      ASSERT_EQ(message->frames.size(), std::max<std::size_t>(1, (message->payload.size() + 4095) / 4096)) << i;
    }
    server->SendClose(1000, "");
    EXPECT_FALSE(reader.get());
    std::size_t taken = 1;
    const std::string_view late[] = {"a", "b"};
    std::uint64_t ends[2];
    EXPECT_FALSE(conn->WriteTexts(late, ends, taken)) << "no write after the close";
    EXPECT_EQ(taken, 0u);
  }
}

// A 1 MiB message is 256 frames, which a socket that takes them at once would complete one inside the other:
// the inline depth is bounded, so the rest goes to the connection's thread, between pongs.
TEST_F(BackendConnectionTest, MegabyteMessagesOverTlsGoWholeWhilePingsArrive) {
  TestBackend backend({.tls = true});
  env_.Set("SSL_CERT_FILE", backend.Certificates()->CaFile());
  Connection conn = Connect(backend);
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server);
  auto reader = std::async(std::launch::async, [&] { return conn->Read(); });
  constexpr int kMessages = 8, kPings = 40;
  const auto text = [](int i) { return std::to_string(i) + std::string(1 << 20, static_cast<char>('a' + i)); };
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(SendMessageToBackend(conn, Map{{"m", text(i)}})) << i;
  });
  for (int p = 0; p < kPings; ++p) {
    server->SendPing("p" + std::to_string(p));
    std::this_thread::sleep_for(5ms);
  }
  for (int p = 0; p < kPings; ++p) ASSERT_EQ(server->WaitForPong().value_or("none"), "p" + std::to_string(p));
  writer.join();
  for (int i = 0; i < kMessages; ++i) {
    auto message = server->NextMessage();
    ASSERT_TRUE(message) << i;
    ASSERT_EQ(message->payload, EncodeJson(Map{{"m", text(i)}}).value()) << i;
    EXPECT_EQ(message->frames.size(), (message->payload.size() + 4095) / 4096) << i;
  }
  server->SendClose(1000, "");
  EXPECT_FALSE(reader.get());
}

TEST_F(BackendConnectionTest, ReadsWholeMessagesAndAnswersPings) {
  TestBackend backend;
  Connection conn = Connect(backend);
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server);
  server->SendFrame({1, false, false, "{\"payload\":"});
  server->SendFrame({10, true, false, "unasked pong"});
  server->SendFrame({0, true, false, "{}}"});
  server->SendFrame({2, true, false, "binary\x01"});
  server->SendText(std::string(3 << 20, 'z'));
  EXPECT_EQ(conn->Read().value_or("?"), "{\"payload\":{}}");
  EXPECT_EQ(conn->Read().value_or("?"), "binary\x01");
  EXPECT_EQ(conn->Read().value_or("?").size(), 3u << 20);

  auto reader = std::async(std::launch::async, [&] { return conn->Read(); });
  server->SendPing("are you there");
  EXPECT_EQ(server->WaitForPong().value_or("none"), "are you there");
  server->SendText("after ping");
  EXPECT_EQ(reader.get().value_or("?"), "after ping");
}

TEST_F(BackendConnectionTest, TextThatIsNotUtf8EndsTheReadsWithAnError) {
  TestBackend backend;
  Connection conn = Connect(backend);
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server);
  server->SendText("bad \xFF byte");
  auto read = conn->Read();
  ASSERT_FALSE(read);
  EXPECT_EQ(conn->Read().error().text, read.error().text);
}

TEST_F(BackendConnectionTest, BackendCloseIsAnsweredAndEndsTheReadEvenIfTcpStaysOpen) {
  for (bool keepTcp : {false, true}) {
    TestBackend backend({.keepTcpAfterClose = keepTcp});
    Connection conn = Connect(backend);
    auto server = backend.WaitForConnection(0);
    ASSERT_TRUE(server);
    auto reader = std::async(std::launch::async, [&] { return conn->Read(); });
    server->SendClose(4001, "going away");
    EXPECT_EQ(server->WaitForClose().value_or(""), "\x0F\xA1") << "the same code, no reason";
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "keepTcp " << keepTcp;
    auto read = reader.get();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "websocket: close 4001: going away");
    EXPECT_FALSE(conn->Read());
    EXPECT_FALSE(SendMessageToBackend(conn, Map{}));
    EXPECT_TRUE(server->WaitForDisconnect()) << "keepTcp " << keepTcp;
  }
}

TEST_F(BackendConnectionTest, DisconnectSendsNormalClosureAndLaterWritesFail) {
  TestBackend backend;
  Connection conn = Connect(backend);
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server);
  auto reader = std::async(std::launch::async, [&] { return conn->Read(); });
  ASSERT_TRUE(DisconnectFromBackend(conn));
  EXPECT_EQ(server->WaitForClose().value_or(""), "\x03\xE8");
  EXPECT_FALSE(reader.get());
  const auto write = SendMessageToBackend(conn, Map{{"type", "process:stdout"}});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text, "websocket: close sent");
  EXPECT_FALSE(DisconnectFromBackend(conn));
  EXPECT_FALSE(server->NextMessage(200ms));
}

TEST_F(BackendConnectionTest, WritesFailOnceTheBackendDroppedTheConnection) {
  TestBackend backend;
  Connection conn = Connect(backend);
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server);
  server->Drop();
  ASSERT_TRUE(server->WaitForDisconnect());
  auto reader = std::async(std::launch::async, [&] { return conn->Read(); });
  EXPECT_FALSE(reader.get());
  Status status;
  for (int i = 0; i < 50 && status; ++i) status = SendMessageToBackend(conn, Map{{"i", i}});
  ASSERT_FALSE(status) << "a write to a dropped connection must fail within a few tries";
  const auto again = SendMessageToBackend(conn, Map{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, status.error().text);
}

TEST_F(BackendConnectionTest, SchemesUserInfoAndHandshakeAnswersThatFail) {
  TestBackend silent({.handshake = TestBackend::Handshake::kSilent});
  TestBackend garbage({.handshake = TestBackend::Handshake::kGarbage});
  TestBackend forbidden({.handshake = TestBackend::Handshake::kForbidden});
  const std::string port = std::to_string(garbage.Port());
  timing_.dial.timeout = 500ms;
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + port, "bad scheme \"http\""},
      {"https://127.0.0.1:" + port, "bad scheme \"https\""},
      {"ftp://127.0.0.1:" + port, "bad scheme \"ftp\""},
      {"ws://user:pw@127.0.0.1:" + port, "user information"},
      {"127.0.0.1:" + port, "first path segment"},
      {"ws://127.0.0.1:99999", "invalid port"},
      {"ws://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()), "dial tcp 127.0.0.1:"},
      {garbage.Url(), "bad handshake"},
      {forbidden.Url(), "bad handshake"},
      {silent.Url(), "no connection within 500 ms"},
  };
  for (const auto& [url, error] : cases) {
    auto conn = ConnectToBackend(ConfigFor(url), Info(), timing_);
    ASSERT_FALSE(conn) << url;
    EXPECT_NE(conn.error().text.find(error), std::string::npos) << url << ": " << conn.error().text;
  }
}

TEST_F(BackendConnectionTest, TlsTrustsOnlyVerifiedCertificates) {
  TestBackend backend({.tls = true});
  auto untrusted = ConnectToBackend(ConfigFor(backend.Url()), Info(), timing_);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text.find("tls: "), std::string::npos) << untrusted.error().text;

  env_.Set("SSL_CERT_FILE", backend.Certificates()->CaFile());
  env_.Set("SSL_CERT_DIR", backend.Certificates()->Directory());
  Connection conn = Connect(backend);
  ASSERT_TRUE(conn);
  auto server = backend.WaitForConnection(0);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Request().headers.at("host"), "localhost:" + std::to_string(backend.Port()));
  ASSERT_TRUE(SendMessageToBackend(conn, Map{{"over", "tls"}}));
  EXPECT_EQ(server->NextMessage()->payload, R"({"over":"tls"})");
  server->SendText("hello");
  EXPECT_EQ(conn->Read().value_or("?"), "hello");
}

TEST_F(BackendConnectionTest, ProxiesFromTheEnvironment) {
  TestBackend plain;
  TestBackend secure({.tls = true});
  env_.Set("SSL_CERT_FILE", secure.Certificates()->CaFile());
  const test::Credentials login = std::make_pair(std::string("agent"), std::string("s3cret"));
  test::ProxyProcess http(test::ProxyProcess::Kind::kHttp);
  test::ProxyProcess httpWithLogin(test::ProxyProcess::Kind::kHttp, login);
  test::ProxyProcess socks(test::ProxyProcess::Kind::kSocks5);
  test::ProxyProcess socksWithLogin(test::ProxyProcess::Kind::kSocks5, login);
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort());

  struct Case {
    std::string variable, proxy, noProxy;
    const TestBackend* backend;
    bool connects;
  };
  const Case cases[] = {
      {"HTTP_PROXY", dead, "", &plain, false},
      {"http_proxy", dead, "", &plain, false},
      {"HTTP_PROXY", http.Url(), "", &plain, true},
      {"HTTPS_PROXY", http.Url(), "", &secure, true},
      {"https_proxy", dead, "", &secure, false},
      {"HTTPS_PROXY", dead, "", &plain, true},  // ws uses HTTP_PROXY only
      {"HTTP_PROXY", httpWithLogin.Url(), "", &plain, false},
      {"HTTP_PROXY", httpWithLogin.Url(login), "", &plain, true},
      {"HTTP_PROXY", socks.Url(), "", &plain, true},
      {"HTTPS_PROXY", socks.Url(), "", &secure, true},
      {"HTTP_PROXY", socksWithLogin.Url(login), "", &plain, true},
      {"HTTP_PROXY", socksWithLogin.Url(std::make_pair(std::string("agent"), std::string("wrong"))), "", &plain,
       false},
      {"HTTP_PROXY", dead, "127.0.0.1", &plain, true},
      {"HTTP_PROXY", dead, "10.0.0.0/8,127.0.0.0/8", &plain, true},
      {"HTTP_PROXY", dead, "127.0.0.1:" + std::to_string(plain.Port()), &plain, true},
      {"HTTP_PROXY", dead, "127.0.0.1:1", &plain, false},
      {"HTTPS_PROXY", dead, "*", &secure, true},
      {"HTTPS_PROXY", dead, "example.com,localhost", &secure, true},
  };
  for (const auto& row : cases) {
    test::ScopedEnv scoped;
    scoped.Set(row.variable, row.proxy);
    scoped.Set("NO_PROXY", row.noProxy);
    auto conn = ConnectToBackend(ConfigFor(row.backend->Url()), Info(), timing_);
    EXPECT_EQ(conn.has_value(), row.connects)
        << row.variable << "=" << row.proxy << " NO_PROXY=" << row.noProxy << " to " << row.backend->Url() << ": "
        << (conn ? "connected" : conn.error().text);
    if (conn) {
      ASSERT_TRUE(SendMessageToBackend(*conn, Map{{"via", "proxy"}}));
    }
  }
}

TEST(NoProxyTest, Matching) {
  struct Case {
    std::string noProxy, host, port;
    bool excluded;
  };
  const Case cases[] = {
      {"example.com", "example.com", "443", true},        {"example.com", "api.example.com", "443", true},
      {"example.com", "notexample.com", "443", false},    {".example.com", "example.com", "443", false},
      {".example.com", "api.example.com", "443", true},   {"*.example.com", "api.example.com", "443", true},
      {"EXAMPLE.com", "Example.COM", "80", true},         {"example.com:8080", "example.com", "80", false},
      {"example.com:8080", "example.com", "8080", true},  {"192.168.0.0/16", "192.168.4.5", "80", true},
      {"192.168.0.0/16", "192.169.0.1", "80", false},     {"::1", "::1", "80", true},
      {"[::1]:80", "::1", "80", true},                    {"fd00::/8", "fd12::1", "80", true},
      {"a.com, b.com", "b.com", "80", true},              {"", "example.com", "80", false},
      {"*", "anything", "1", true},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(ExcludedByNoProxy(row.noProxy, row.host, row.port), row.excluded) << row.noProxy << " " << row.host;
  }
}

TEST_F(BackendConnectionTest, ReconnectScheduleAndItsLastError) {
  TestBackend forbidden({.handshake = TestBackend::Handshake::kForbidden});
  auto conn = ConnectWithBackOff(ConfigFor(forbidden.Url()), Info(), timing_);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text.find("bad handshake"), std::string::npos);
  EXPECT_EQ(sleeps_, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 64000}));
  EXPECT_EQ(forbidden.AcceptedCount(), 7u);
}

}  // namespace
}  // namespace velto
