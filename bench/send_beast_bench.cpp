// SendMessageToBackend against its floor: the same telemetry text written as the same frames by a bare,
// synchronous Beast client, both to the test backend on loopback, in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include "backend/backend.hpp"
#include "base/json_encoder.hpp"
#include "monitor/system_info.hpp"
#include "monitor/telemetry.hpp"
#include "support/test_backend.hpp"

namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

velto::Map Telemetry() {
  velto::Map info = velto::SystemInfo();
  velto::StampTelemetry(info, {std::chrono::system_clock::now(), "c6ekmq2pfpjq3t1r6d2g", "bench", true});
  return info;
}

// A bare client, connected and upgraded, that writes text messages.
void OpenBareClient(websocket::stream<net::ip::tcp::socket>& ws, std::uint16_t port) {
  net::ip::tcp::resolver resolver(ws.get_executor());
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  ws.next_layer().set_option(net::ip::tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/ws/velto");
  ws.text(true);
}

void BM_BareBeastWrite(benchmark::State& state) {
  velto::test::TestBackend backend({.keepMessages = false});
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  OpenBareClient(ws, backend.Port());
  const std::string text = velto::EncodeJson(Telemetry()).value();
  for (auto _ : state) ws.write(net::buffer(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BareBeastWrite)->UseRealTime();

// The same client asynchronous, on one thread: what Beast's asynchronous write costs by itself, which an
// agent that reads and writes from several tasks can't avoid.
void BM_BareBeastAsyncWrite(benchmark::State& state) {
  velto::test::TestBackend backend({.keepMessages = false});
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  OpenBareClient(ws, backend.Port());
  const std::string text = velto::EncodeJson(Telemetry()).value();
  for (auto _ : state) {
    bool done = false;
    ws.async_write(net::buffer(text), [&](boost::system::error_code, std::size_t) { done = true; });
    while (!done) io.run_one();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareBeastAsyncWrite)->UseRealTime();

void BM_SendMessageToBackend(benchmark::State& state) {
  velto::test::TestBackend backend({.keepMessages = false});
  velto::Config config{"c6ekmq2pfpjq3t1r6d2g", backend.Url(), "token", "bench", 30, true};
  const velto::Map telemetry = Telemetry();
  auto conn = velto::ConnectToBackend(config, telemetry).value();
  const std::size_t size = velto::EncodeJson(telemetry).value().size();
  for (auto _ : state) {
    if (!velto::SendMessageToBackend(conn, telemetry)) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_SendMessageToBackend)->UseRealTime();

}  // namespace

namespace {

void BM_EncodeTelemetry(benchmark::State& state) {
  const velto::Map telemetry = Telemetry();
  for (auto _ : state) benchmark::DoNotOptimize(velto::EncodeJson(telemetry));
}
BENCHMARK(BM_EncodeTelemetry);

}  // namespace
