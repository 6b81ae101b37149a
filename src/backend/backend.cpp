#include "backend/backend.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/link_metrics.hpp"
#include "net/url.hpp"
#include "base/json_encoder.hpp"
#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/test_setting.hpp"
#include "base/time_text.hpp"

namespace velto {

namespace {

// The project's version, which the build passes in.
constexpr char kAgentVersion[] = VELTO_AGENT_VERSION;
constexpr int kReconnectAttempts = 7;
constexpr const char* kQueryInfoKeys[] = {"velto-id", "os", "platform", "platform-version"};
constexpr std::uint16_t kNormalClosure = 1000;

Result<std::string> InfoText(const Map& info, std::string_view key) {
  const auto found = info.find(key);
  const std::string* text = found == info.end() ? nullptr : found->second.As<std::string>();
  if (text == nullptr) {
    return Fail(fmt::format("system info has no text \"{}\": the host could not be described", key));
  }
  return *text;
}

// A setting for tests alone, in milliseconds.
std::optional<std::chrono::milliseconds> TestMilliseconds(const char* name) {
  const auto ms = TestSetting(name);
  return ms ? std::optional(std::chrono::milliseconds(*ms)) : std::nullopt;
}

// The product's timing. VELTO_TEST_DEAD_PEER_MS and VELTO_TEST_PAUSE_UNIT_MS, settings for tests alone,
// shorten the dead-peer bound and the back-off's unit, so that a test can wait them out.
BackendTiming MakeProductTiming() {
  BackendTiming timing;
  timing.dial.deadPeer = TestMilliseconds("VELTO_TEST_DEAD_PEER_MS").value_or(timing.dial.deadPeer);
  timing.pauseUnit = TestMilliseconds("VELTO_TEST_PAUSE_UNIT_MS").value_or(timing.pauseUnit);
  timing.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return timing;
}

// The query's "enabled": info's when it has one, else the configuration's.
std::string EnabledText(const Config& config, const Map& info) {
  const auto found = info.find("enabled");
  const bool* given = found == info.end() ? nullptr : found->second.As<bool>();
  return (given != nullptr ? *given : config.Enabled) ? "true" : "false";
}

// pause spread evenly over four fifths to six fifths of itself.
std::chrono::milliseconds Spread(std::chrono::milliseconds pause) {
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> share(-pause.count() / 5, pause.count() / 5);
  return pause + std::chrono::milliseconds(share(random));
}

}  // namespace

const BackendTiming& ProductTiming() {
  static const BackendTiming timing = MakeProductTiming();
  return timing;
}

Result<ConnectionURL> MakeConnectionURL(const Config& config, const Map& info) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"source", kSourceTag},
      {"version", kAgentVersion},
      {"api-token", config.APIToken},
      {"agent-id", config.AgentID},
      {"client-id", config.ClientID},
      {"enabled", EnabledText(config, info)},
  };
  for (const char* key : kQueryInfoKeys) {
    VELTO_TRY_ASSIGN(std::string text, InfoText(info, key));
    params.emplace_back(key, std::move(text));
  }
  std::sort(params.begin(), params.end());

  ConnectionURL result;
  result.url = config.BackendURL + "/ws/velto?";
  result.shown = ShownUrl(config.BackendURL) + "/ws/velto?";
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string separator = i == 0 ? "" : "&";
    const std::string name = QueryEscape(params[i].first), value = QueryEscape(params[i].second);
    result.url += separator + name + "=" + value;
    result.shown += separator + name + "=" + (params[i].first == "api-token" ? "***" : value);
  }
  return result;
}

Map QueryInfo(const Map& info) {
  Map query;
  for (const char* key : kQueryInfoKeys) {
    if (const auto found = info.find(key); found != info.end()) query.emplace(key, found->second);
  }
  if (const auto found = info.find("enabled"); found != info.end()) query.emplace("enabled", found->second);
  return query;
}

Result<Connection> ConnectToBackend(const Config& config, const Map& info, const BackendTiming& timing) {
  auto target = MakeConnectionURL(config, info);
  if (!target) return std::unexpected(target.error());
  VELTO_LOG("Connecting to [{}]", target->shown);
  VELTO_LOG("Agent version: {}", kAgentVersion);
  auto url = ParseUrl(target->url);
  if (!url) {
    // The parser quotes the URL, whose query holds the API token; the error shows it masked as the log does.
    std::string text = url.error().text;
    const std::string quoted = ShownUrl(target->url);
    if (const auto at = text.find(quoted); at != std::string::npos) text.replace(at, quoted.size(), target->shown);
    return Fail(std::move(text));
  }
  VELTO_TRY_ASSIGN(auto socket, DialWebSocket(*url, timing.dial));
  return Connection(std::move(socket));
}

Status SendMessageToBackend(const Connection& conn, const Map& payload) {
  VELTO_TRY_ASSIGN(const std::string text, EncodeJson(payload));
  VELTO_TRY(conn->WriteText(text));
  LinkCounters().CountWritten(text.size());
  return {};
}

Result<Connection> ConnectWithBackOff(const Config& config, const Map& info, const BackendTiming& timing,
                                      const std::function<std::size_t()>& runsOwed) {
  VELTO_LOG("Attempt to reconnect");
  const auto since = std::chrono::steady_clock::now();
  const auto owed = [&] { return runsOwed ? runsOwed() : 0; };
  const auto pauseBefore = [&](int attempt) {
    const int units = 1 << (std::min(attempt, kReconnectAttempts) - 1);
    return attempt <= kReconnectAttempts ? timing.pauseUnit * units : Spread(timing.pauseUnit * units);
  };
  auto pause = pauseBefore(1);
  for (int attempt = 1;; ++attempt) {
    timing.sleep(pause);
    if (timing.reconnecting) timing.reconnecting({attempt, since, owed()});
    auto conn = ConnectToBackend(config, info, timing);
    if (conn) return conn;
    if (attempt >= kReconnectAttempts && owed() == 0) return std::unexpected(conn.error());
    // Why this attempt failed and when the next comes, which the attempts' own lines don't say.
    pause = pauseBefore(attempt + 1);
    VELTO_WARNING("Reconnection attempt {} failed: {}; the next in {}", attempt, conn.error().text,
                  PauseText(pause));
  }
}

Status DisconnectFromBackend(const Connection& conn) {
  return conn->WriteClose(kNormalClosure);
}

}  // namespace velto
