// velto-backend: the reference backend. Agents connect to it, the console in a browser shows them and runs
// jobs on them, and their uploads land under its data folder.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/random.hpp"
#include "server/server.hpp"

namespace {

constexpr std::string_view kUsage = R"(Usage: velto-backend [options]
  --address ADDRESS  where to listen (default 127.0.0.1)
  --port PORT        the port (default 8080; 0 takes a free one)
  --token TOKEN      the api-token agents must present (or the environment's VELTO_BACKEND_TOKEN)
  --console-token T  the console's secret, which its login address carries (or the environment's
                     VELTO_CONSOLE_TOKEN; by default a random one, made at start)
  --public-name NAME a host name (or address) that browsers use to reach the console, behind a proxy or
                     on a LAN; repeatable. The listening address, and the loopback names when listening
                     on loopback, need none
  --data FOLDER      where uploads are stored, one folder per run (default ./velto-data)
  --max-run-bytes N  what one run may keep of uploaded files, in bytes (default 4294967296); an upload
                     that would take it past this gets 413
  --cert FILE        a PEM certificate chain: serve https and wss
  --key FILE         its PEM private key
  --help             this text
Agents connect with -backend-url ws://ADDRESS:PORT (wss:// with --cert) and -api-token TOKEN. The
console's login address is printed at start; the agents' token and the console's secret are separate.
)";

int UsageError(std::string_view text) {
  std::fprintf(stderr, "velto-backend: %.*s\n%.*s", static_cast<int>(text.size()), text.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velto::log::Init();
  velto::server::ServerOptions options;
  if (const char* token = std::getenv("VELTO_BACKEND_TOKEN")) options.token = token;
  if (const char* token = std::getenv("VELTO_CONSOLE_TOKEN")) options.consoleToken = token;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (i + 1 == argc) return UsageError("missing value of " + std::string(name));
    const std::string value = argv[++i];
    if (name == "--address") {
      options.address = value;
    } else if (name == "--port") {
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), options.port);
      if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size()) return UsageError("bad port " + value);
    } else if (name == "--max-run-bytes") {
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), options.maxRunBytes);
      if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size()) {
        return UsageError("bad byte count " + value);
      }
    } else if (name == "--token") {
      options.token = value;
    } else if (name == "--console-token") {
      options.consoleToken = value;
    } else if (name == "--public-name") {
      options.publicNames.push_back(value);
    } else if (name == "--data") {
      options.dataFolder = value;
    } else if (name == "--cert") {
      options.certFile = value;
    } else if (name == "--key") {
      options.keyFile = value;
    } else {
      return UsageError("unknown option " + std::string(name));
    }
  }
  if (options.token.empty()) return UsageError("a token is required (--token or VELTO_BACKEND_TOKEN)");
  if (options.certFile.empty() != options.keyFile.empty()) return UsageError("--cert and --key go together");
  if (options.consoleToken.empty()) {
    auto secret = velto::RandomHex(16);
    if (!secret) {
      std::fprintf(stderr, "velto-backend: %s\n", secret.error().text.c_str());
      return 1;
    }
    options.consoleToken = std::move(*secret);
  }

  auto server = velto::server::Server::Start(options);
  if (!server) {
    std::fprintf(stderr, "velto-backend: %s\n", server.error().text.c_str());
    return 1;
  }
  const bool tls = !options.certFile.empty();
  const std::string hostPort = options.address + ":" + std::to_string((*server)->Port());
  // The first line is what scripts read to find the port.
  std::printf("velto-backend listening on %s://%s\nagents connect with -backend-url %s://%s\n", tls ? "https" : "http",
              hostPort.c_str(), tls ? "wss" : "ws", hostPort.c_str());
  const std::string consoleHost =
      options.address == "0.0.0.0" || options.address == "::" ? "127.0.0.1" : options.address;
  std::printf("console login: %s://%s:%u/login?token=%s\n", tls ? "https" : "http",
              consoleHost.find(':') != std::string::npos ? ("[" + consoleHost + "]").c_str() : consoleHost.c_str(),
              static_cast<unsigned>((*server)->Port()), options.consoleToken.c_str());
  std::fflush(stdout);
  (*server)->Run();
  return 0;
}
