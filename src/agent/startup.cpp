#include "agent/startup.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/agent_id.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/agent_path.hpp"
#include "config/token_file.hpp"

namespace velto {

namespace {

constexpr std::int64_t kFirstRunTimeoutMinutes = 30;

bool IsGiven(const std::string& value, std::string_view sentinel) { return value != sentinel; }

// Takes an option's value into a stored field when it was given and differs; says whether it did.
bool Merge(std::string& field, const std::string& option, std::string_view sentinel) {
  if (!IsGiven(option, sentinel) || option == field) return false;
  field = option;
  return true;
}

void Save(const Config& config, const std::string& configPath) {
  if (auto saved = SaveConfig(config, configPath); !saved) {
    PrintAndQuit(fmt::format("Failed to save configuration to [{}]: {}", configPath, saved.error().text));
  }
  VELTO_LOG("Saved configuration to [{}]", configPath);
}

Config FirstRunConfig(const Options& options) {
  if (!IsGiven(options.backendURL, kRequired)) {
    PrintAndQuit("--backend-url <websocket Velto backend url> is required when running Velto for the first time");
  }
  if (!IsGiven(options.apiToken, kRequired)) {
    PrintAndQuit("-- api-token <api token> is required when running Velto for the first time");
  }
  auto agentId = GenerateAgentID();
  if (!agentId) VELTO_FATAL("Failed to generate an agent id: {}", agentId.error().text);
  Config config;
  config.AgentID = *agentId;
  config.BackendURL = options.backendURL;
  config.APIToken = options.apiToken;
  config.ClientID = IsGiven(options.clientID, kOptional) ? options.clientID : "";
  config.DefaultTimeout = kFirstRunTimeoutMinutes;
  config.Enabled = false;
  return config;
}

// path, made absolute against the working directory (a job's TMPDIR must hold in the job's own).
std::string Absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  char* here = ::getcwd(nullptr, 0);
  if (here == nullptr) return path;
  std::string absolute = std::string(here) + "/" + path;
  std::free(here);
  return absolute;
}

}  // namespace

Result<JobRights> TakeJobUser(const Options& options) {
  if (options.jobUser.empty()) {
    VELTO_TRY_ASSIGN(const std::uint64_t dropped, DropAllCapabilities());
    return JobRights{std::nullopt, dropped};
  }
  VELTO_TRY_ASSIGN(JobUser user, FindJobUser(options.jobUser));
  VELTO_TRY(HoldJobUserCapabilities());
  return JobRights{std::move(user), 0};
}

Result<TakenCgroups> TakeRunCgroups(const Options& options) {
  const RunLimits limits{options.runMemoryMax, options.runsMemoryMax, options.runTasksMax, options.runCpuMax};
  auto opened = RunCgroups::ForThisProcess(limits);
  if (opened) {
    std::shared_ptr<const RunCgroups> cgroups = std::move(*opened);
    return TakenCgroups{cgroups, cgroups->Description()};
  }
  if (limits.Any()) {
    const std::string& why = opened.error().text;
    return Fail(why.starts_with("-") ? why : fmt::format("{}: can't be kept: {}", LimitsText(limits), why));
  }
  return TakenCgroups{nullptr, fmt::format("Runs have no cgroup of their own ({}): their keepers alone hold "
                                           "their processes, and no run limit can be set",
                                           opened.error().text)};
}

Startup StartUp(std::string_view argv0, const Options& given, JobRights rights) {
  Options options = given;
  // Before the move into the agent directory, so that a relative path is taken from where the agent was
  // started, as the user wrote it.
  if (!options.apiTokenFile.empty()) {
    auto token = ReadTokenFile(options.apiTokenFile);
    if (!token) PrintAndQuit(fmt::format("Failed to read the API token: {}", token.error().text));
    options.apiToken = std::move(*token);
  }
  // A relative -scratch-dir is taken from where the agent was started too.
  std::string scratchRoot = options.scratchDir.empty() ? "" : Absolute(options.scratchDir);
  std::string agentPath;
  if (auto path = GetAgentPath(argv0)) {
    agentPath = *path;
  } else {
    VELTO_WARNING("Failed to find current working directory: {}", path.error().text);
  }
  if (::chdir(agentPath.c_str()) != 0) {
    VELTO_WARNING("Failed to change os diractory to the current working directory: chdir {}: {}", agentPath,
                  std::strerror(errno));
  }

  Startup startup;
  if (auto loaded = GetConfig(options.configPath)) {
    startup.config = *loaded;
    bool configDirty = Merge(startup.config.BackendURL, options.backendURL, kRequired);
    configDirty |= Merge(startup.config.APIToken, options.apiToken, kRequired);
    configDirty |= Merge(startup.config.ClientID, options.clientID, kOptional);
    if (configDirty) Save(startup.config, options.configPath);
  } else {
    // Expected on a first run, where no file stands yet; a file that stands but can't be used is replaced.
    const bool absent = ::access(options.configPath.c_str(), F_OK) != 0 && errno == ENOENT;
    VELTO_LOG_AT(absent ? log::Level::kInformation : log::Level::kWarning,
                 "Failed to load configuration from [{}] at Agent working dirctory [{}]: {}", options.configPath,
                 agentPath, loaded.error().text);
    if (absent) {
      VELTO_LOG("No configuration file yet: this first run makes [{}] from -backend-url and -api-token",
                options.configPath);
    } else {
      VELTO_WARNING("The configuration file [{}] can't be used: this run makes it anew, with a new agent id, from "
                    "-backend-url and -api-token", options.configPath);
    }
    startup.config = FirstRunConfig(options);
    Save(startup.config, options.configPath);
  }
  // The stored flag never matters: an agent that runs is enabled until the backend says otherwise.
  startup.config.Enabled = true;
  startup.uploadResultsURL = InferUploadResultsURL(startup.config.BackendURL);
  startup.metricsAddress = options.metricsAddress;
  startup.exitRules = {options.once, options.onceWait, options.exitWhenIdle};
  startup.killGrace = std::chrono::duration_cast<std::chrono::milliseconds>(options.killGrace);
  for (const std::string_view name : SplitFields(options.metricsNames, ", ")) startup.metricsNames.emplace_back(name);
  startup.configPath = options.configPath;
  startup.scratchRoot = scratchRoot.empty() ? Absolute(kScratchFolder) : scratchRoot;
  startup.minFreeDisk = options.minFreeDisk;
  const bool scoped = KernelScopesSignals();
  if (!rights.user && ::geteuid() == 0) {
    VELTO_LOG("Jobs run as root, the agent's own user, with root's capabilities, and can reach everything on this "
              "host; -job-user runs them as another user");
  } else if (!rights.user) {
    VELTO_LOG("Jobs run as the agent's own user, and can reach its files (the API token's among them){}; -job-user "
              "runs them as another user",
              scoped ? "" : " and its processes");
    if (rights.droppedCapabilities != 0) {
      VELTO_LOG("Dropped the capabilities that the agent was started with ({}): without -job-user it needs none",
                CapabilityNames(rights.droppedCapabilities));
    }
  } else {
    VELTO_LOG("Jobs run as the user [{}] (uid {})", rights.user->name, rights.user->uid);
  }
  if (!scoped) {
    VELTO_LOG("This kernel can't keep a run's signals within the run (Landlock's signal scope, Linux 6.12): "
              "runs may signal each other's processes");
  }
  startup.jobUser = std::move(rights.user);
  return startup;
}

std::string InferUploadResultsURL(std::string_view backendURL) {
  std::string rest(backendURL);
  if (rest.size() >= 2 && (rest[0] == 'w' || rest[0] == 'W') && (rest[1] == 's' || rest[1] == 'S')) {
    rest.erase(0, 2);
    // The scheme's letter case carries no meaning, but an upload URL in capitals is refused by HTTP clients.
    const std::size_t letters = rest.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    if (letters != std::string::npos && rest[letters] == ':') {
      for (std::size_t i = 0; i < letters; ++i) {
        rest[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i])));
      }
    }
  }
  return "http" + rest + "/api/1/velto/upload-results";
}

void PrintAndQuit(std::string_view message) {
  const std::string text = fmt::format("\n\n{}\nHit Enter to exit\n", message);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
  std::fflush(stderr);
  _exit(1);
}

}  // namespace velto
