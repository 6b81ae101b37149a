#include "monitor/system_info.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "base/json_encoder.hpp"
#include "monitor/cpu_info.hpp"
#include "monitor/cpu_percent.hpp"
#include "monitor/host.hpp"
#include "monitor/load.hpp"
#include "monitor/memory.hpp"
#include "monitor/platform.hpp"
#include "support/pattern.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto {
namespace {

// Points the monitor at a host tree with proc/, sys/ and etc/ below root.
class HostTree {
 public:
  explicit HostTree(const std::filesystem::path& root) {
    env_.Set("HOST_PROC", (root / "proc").string());
    env_.Set("HOST_SYS", (root / "sys").string());
    env_.Set("HOST_ETC", (root / "etc").string());
  }

 private:
  test::ScopedEnv env_;
};

// A crafted tree: the given files, plus what the host query needs so that it succeeds.
class CraftedHost {
 public:
  explicit CraftedHost(const std::map<std::string, std::string>& files) {
    dir_.Write("proc/stat", "cpu  10 0 10 100 0 0 0 0\nbtime 1600000000\n");
    dir_.Write("proc/1/cgroup", "0::/\n");
    dir_.Write("proc/uptime", "50.00 90.00\n");
    for (const auto& [name, content] : files) dir_.Write(name, content);
    TakeCpuSample();
  }
  const test::TempDir& Dir() const { return dir_; }

 private:
  test::TempDir dir_;
  HostTree tree_{dir_.Path()};
};

std::string Encode(const Value& value) { return EncodeJson(value).value(); }

std::vector<std::string> Keys(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

TEST(SystemInfoTest, ReportsEveryKeyOfARealMachineTree) {
  HostTree tree(std::filesystem::path(VELTO_FIXTURES_DIR) / "debian-vm");
  TakeCpuSample();
  const Map info = SystemInfo();
  EXPECT_EQ(Keys(info), (std::vector<std::string>{"cpu", "cpu_percentage", "host", "load", "memory", "os",
                                                   "platform", "platform-version", "velto-id"}));
  struct utsname names {};
  ::uname(&names);
  EXPECT_EQ(Encode(info.at("velto-id")), fmt::format("\"{}:{}\"", names.nodename, ::getpid()));
  EXPECT_EQ(Encode(info.at("os")), R"("linux")");
  EXPECT_EQ(Encode(info.at("platform")), R"("debian")");
  EXPECT_EQ(Encode(info.at("platform-version")), R"("12.11")");
  EXPECT_EQ(Encode(info.at("load")), R"({"load1":0.7,"load5":0.68,"load15":0.4})");
  // The fixture's counters do not move between the two readings.
  EXPECT_EQ(Encode(info.at("cpu_percentage")), "[0]");

  const std::string host = Encode(info.at("host"));
  const std::string hostForm =
      R"(\{"hostname":"[^"]+","uptime":\d+,"bootTime":1797383470,"procs":2,"os":"linux","platform":"debian",)"
      R"("platformFamily":"debian","platformVersion":"12.11","kernelVersion":"[^"]+","kernelArch":"[^"]+",)"
      R"("virtualizationSystem":"","virtualizationRole":"","hostid":"5a1e0c1f-2b3d-4e5f-6071-8293a4b5c6d7"\})";
  EXPECT_TRUE(test::MatchesWhole(host, hostForm)) << host;

  const std::string memory = Encode(info.at("memory"));
  EXPECT_EQ(memory.rfind(R"({"total":25275904000,"available":24884916224,"used":)", 0), 0u) << memory;
  const std::string cpu = Encode(info.at("cpu"));
  EXPECT_EQ(cpu.rfind(R"([{"cpu":0,"vendorId":"AuthenticAMD","family":"26","model":"2","stepping":1,)"
                      R"("physicalId":"0","coreId":"0","cores":1,"modelName":"AMD EPYC","mhz":2095.988,)"
                      R"("cacheSize":1024,"flags":["fpu","vme",)", 0), 0u) << cpu;
  EXPECT_NE(cpu.find(R"("pti","vmmcall")"), std::string::npos);
  EXPECT_NE(cpu.find(R"({"cpu":1,)"), std::string::npos);
}

TEST(SystemInfoTest, AFailedQueryLeavesOnlyItsKeysOut) {
  {
    CraftedHost host({{"proc/meminfo", "MemTotal: 12x kB\n"}, {"proc/loadavg", "1 2 3 1/1 1\n"}});
    EXPECT_EQ(Keys(SystemInfo()), (std::vector<std::string>{"cpu", "cpu_percentage", "host", "load", "os",
                                                             "platform", "platform-version", "velto-id"}));
  }
  {
    // No btime: the host query fails, and with it all five of its keys.
    CraftedHost host({{"proc/stat", "cpu  1 0 1 1 0 0 0 0\n"}, {"proc/cpuinfo", "processor : x\n"}});
    EXPECT_EQ(Keys(SystemInfo()), (std::vector<std::string>{"cpu_percentage", "load", "memory"}));
  }
}

TEST(SystemInfoTest, UnreadableFilesGiveEmptyFiguresNotFailures) {
  CraftedHost host({});
  const Map info = SystemInfo();
  EXPECT_EQ(Encode(info.at("cpu")), "null");
  const std::string memory = Encode(info.at("memory"));
  EXPECT_EQ(memory.rfind(R"({"total":0,"available":0,"used":0,"usedPercent":0,"free":0,)", 0), 0u) << memory;
}

TEST(MemoryTest, FiguresAndTheirUnits) {
  const auto memory = ParseMemory(
      "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nBuffers: 50 kB\nCached: 200 kB\n"
      "SReclaimable: 30 kB\nHugePages_Total: 4\nHugePages_Free: 2\nHugepagesize: 2048 kB\nSwapTotal: 0 kB\n",
      "");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total, 1024000u);
  EXPECT_EQ(memory->available, 614400u);
  EXPECT_EQ(memory->cached, 230u * 1024);
  EXPECT_EQ(memory->used, (1000u - 100 - 50 - 230) * 1024);
  EXPECT_DOUBLE_EQ(memory->usedPercent, 62.0);
  EXPECT_EQ(memory->hugepagestotal, 4u);
  EXPECT_EQ(memory->hugepagesfree, 2u);
  EXPECT_EQ(memory->hugepagesize, 2048u * 1024);

  const std::string encoded = Encode(ToValue(*memory));
  std::vector<std::string> members;
  for (const auto& member : test::EveryMatch(encoded, R"re("(\w+)":)re")) members.push_back(member[1]);
  EXPECT_EQ(members, (std::vector<std::string>{
                         "total", "available", "used", "usedPercent", "free", "active", "inactive", "wired",
                         "laundry", "buffers", "cached", "writeback", "dirty", "writebacktmp", "shared", "slab",
                         "sreclaimable", "sunreclaim", "pagetables", "swapcached", "commitlimit", "committedas",
                         "hightotal", "highfree", "lowtotal", "lowfree", "swaptotal", "swapfree", "mapped",
                         "vmalloctotal", "vmallocused", "vmallocchunk", "hugepagestotal", "hugepagesfree",
                         "hugepagesize"}));
}

TEST(MemoryTest, EstimatesAvailableMemoryOnOldKernels) {
  const long page = ::sysconf(_SC_PAGESIZE);
  // Free 1000 KiB above watermarks of 2 pages; half the page cache and slab at most are held back.
  const auto estimated = ParseMemory(
      "MemTotal: 4000 kB\nMemFree: 1000 kB\nActive(file): 400 kB\nInactive(file): 200 kB\nSReclaimable: 100 kB\n",
      "Node 0, zone DMA\n  pages free 5\n        min      1\n        low      1\n"
      "Node 0, zone Normal\n        low      1\n");
  ASSERT_TRUE(estimated);
  const std::int64_t low = 2 * page;
  const std::int64_t cache = 600 * 1024 - std::min<std::int64_t>(300 * 1024, low);
  const std::int64_t slab = 100 * 1024 - std::min<std::int64_t>(50 * 1024, low);
  EXPECT_EQ(estimated->available, static_cast<std::uint64_t>(1000 * 1024 - low + cache + slab));

  const auto fallback = ParseMemory("MemTotal: 4000 kB\nMemFree: 1000 kB\nCached: 300 kB\n", "");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->available, 1300u * 1024);

  EXPECT_FALSE(ParseMemory("MemTotal: -5 kB\n", ""));
  EXPECT_EQ(Encode(ToValue(*ParseMemory("MemFree: 5 kB\n", ""))).find("NaN"), std::string::npos);
}

TEST(CpuInfoTest, ArmPowerAndFlaglessForms) {
  test::TempDir empty;
  HostTree noSys(empty.Path());
  const auto arm = ParseCpuInfo(
      "Processor\t: ARMv7 Processor rev 4 (v7l)\nprocessor\t: 0\nBogoMIPS\t: 38.40\n"
      "Features\t: half thumb fastmult vfp edsp neon\nCPU revision\t: 4\n\nprocessor\t: 1\nFeatures\t: a,b  c\n");
  ASSERT_TRUE(arm);
  ASSERT_EQ(arm->size(), 2u);
  EXPECT_EQ((*arm)[0].modelName, "ARMv7 Processor rev 4 (v7l)");
  EXPECT_EQ((*arm)[0].flags, (std::vector<std::string>{"half", "thumb", "fastmult", "vfp", "edsp", "neon"}));
  EXPECT_EQ((*arm)[1].flags, (std::vector<std::string>{"a", "b", "c"}));

  const auto power = ParseCpuInfo(
      "processor\t: 0\ncpu\t\t: POWER8E (raw), altivec supported\nclock\t\t: 3690.000000MHz\n"
      "revision\t: 2.1 (pvr 004b 0201)\n");
  ASSERT_TRUE(power);
  EXPECT_EQ(Encode(ToValue(*power)),
            R"([{"cpu":0,"vendorId":"IBM","family":"POWER","model":"POWER8E","stepping":2,"physicalId":"",)"
            R"("coreId":"","cores":1,"modelName":"POWER8E (raw), altivec supported","mhz":3690,"cacheSize":0,)"
            R"("flags":null,"microcode":""}])");
  // The list is encoded once while the records stay the same, and again as soon as they change.
  const std::string armList = Encode(ToValue(*arm));
  EXPECT_NE(armList.find(R"("flags":["a","b","c"])"), std::string::npos) << armList;
  EXPECT_EQ(Encode(ToValue(*arm)), armList);
  auto faster = *arm;
  faster[1].mhz = 1200.5;
  const std::string fasterList = Encode(ToValue(faster));
  const std::size_t second = fasterList.find(R"({"cpu":1,)");
  ASSERT_NE(second, std::string::npos) << fasterList;
  EXPECT_NE(fasterList.find(R"("mhz":1200.5)", second), std::string::npos) << fasterList;
  EXPECT_EQ(Encode(ToValue(*arm)), armList);
  faster[1].mhz = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(EncodeJson(ToValue(faster))) << "a frequency that is not a number fails the message";

  for (const char* bad : {"processor : one\n", "processor : 0\nstepping : x\n", "processor : 0\ncache size : big\n",
                          "processor : 0\nrevision : a.1\n"}) {
    EXPECT_FALSE(ParseCpuInfo(bad)) << bad;
  }
  EXPECT_EQ(Encode(ToValue(*ParseCpuInfo("no processors here\n"))), "null");
}

TEST(CpuInfoTest, MaximumFrequencyAndCoreFromSys) {
  test::TempDir dir;
  dir.Write("sys/devices/system/cpu/cpu3/cpufreq/cpuinfo_max_freq", "3400000\n");
  dir.Write("sys/devices/system/cpu/cpu3/topology/core_id", "7\n");
  dir.Write("sys/devices/system/cpu/cpu4/cpufreq/cpuinfo_max_freq", "25000000000\n");
  HostTree tree(dir.Path());
  const auto cpus = ParseCpuInfo("processor : 3\ncpu MHz : 1200.5\n\nprocessor : 4\ncore id : 2\n");
  ASSERT_TRUE(cpus);
  EXPECT_EQ((*cpus)[0].mhz, 3400);
  EXPECT_EQ((*cpus)[0].coreId, "7");
  EXPECT_EQ((*cpus)[1].mhz, 25000);  // a figure above 9999 MHz is taken as a further factor of 1000
  EXPECT_EQ((*cpus)[1].coreId, "2");
}

TEST(CpuPercentTest, BusyShareTable) {
  struct Case {
    CpuTimes t1, t2;
    double expected;
  };
  const Case cases[] = {
      {{10, 0, 10, 100}, {10, 0, 10, 200}, 0},           // only idle advanced
      {{10, 0, 10, 100}, {20, 0, 10, 100}, 100},         // busy advanced, total no more than busy
      {{10, 0, 10, 100, 0}, {20, 0, 10, 100, 10}, 100},  // iowait counts as busy
      {{10, 0, 10, 100}, {30, 10, 10, 160}, 30.0 / 90 * 100},
      {{0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 3}, 9.0 / 10 * 100},
      {{20, 0, 0, 100}, {10, 0, 0, 300}, 0},              // counters that went back
      {{10, 0, 0, 100}, {20, 0, 0, 50}, 100},             // idle that went back: clamped
  };
  for (const auto& row : cases) EXPECT_DOUBLE_EQ(BusyPercent(row.t1, row.t2), row.expected) << row.expected;

  const auto parsed = ParseCpuTimes("cpu  1 2 3 4 5 6 7\ncpu0 1 1 1 1\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->softirq, 7);
  EXPECT_EQ(parsed->steal, 0);
  EXPECT_FALSE(ParseCpuTimes("intr 1 2 3\n"));
}

TEST(CpuPercentTest, SampleMovesForwardAndMissingCountersGiveAnEmptyList) {
  test::TempDir dir;
  HostTree tree(dir.Path());
  dir.Write("proc/stat", "cpu  10 0 0 10 0 0 0 0\n");
  TakeCpuSample();
  dir.Write("proc/stat", "cpu  20 0 0 20 0 0 0 0\n");
  EXPECT_EQ(*CpuPercentSinceLastSample(), std::vector<double>{50});
  dir.Write("proc/stat", "cpu  20 0 0 30 0 0 0 0\n");
  EXPECT_EQ(*CpuPercentSinceLastSample(), std::vector<double>{0});
  std::filesystem::remove(dir / "proc/stat");
  EXPECT_FALSE(CpuPercentSinceLastSample());  // one reading against none
  EXPECT_EQ(*CpuPercentSinceLastSample(), std::vector<double>{});
}

TEST(LoadTest, LoadAverages) {
  EXPECT_EQ(Encode(ToValue(*ParseLoadAvg("0.07 1.50 12.00 2/345 6789\n"))), R"({"load1":0.07,"load5":1.5,"load15":12})");
  EXPECT_FALSE(ParseLoadAvg("0.1 x 0.3"));
  test::TempDir dir;
  HostTree tree(dir.Path());  // no loadavg: the kernel's call answers
  EXPECT_TRUE(QueryLoad());
}

TEST(HostTest, PlatformFromReleaseFiles) {
  struct Case {
    std::map<std::string, std::string> files;
    Platform expected;
  };
  const Case cases[] = {
      {{{"etc/debian_version", "12.5\n"}, {"etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n"}},
       {"debian", "debian", "12.5"}},
      {{{"etc/debian_version", "bookworm/sid\n"}, {"etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n"}},
       {"ubuntu", "debian", "22.04"}},
      {{{"etc/centos-release", "CentOS Linux release 7.9.2009 (Core)\n"}}, {"centos", "rhel", "7.9.2009"}},
      {{{"etc/redhat-release", "Red Hat Enterprise Linux release 8.4 (Ootpa)\n"}}, {"redhat", "rhel", "8.4"}},
      {{{"etc/fedora-release", "Fedora release 35 (Thirty Five)\n"}}, {"fedora", "fedora", "35"}},
      {{{"etc/fedora-release", "Fedora release 40 (Rawhide)\n"}}, {"fedora", "fedora", "rawhide"}},
      // The version is taken after the first "release " that a version follows.
      {{{"etc/centos-release", "CentOS Stream release (beta) release 9\n"}}, {"centos", "rhel", "9"}},
      {{{"etc/oracle-release", "Oracle Linux Server release 8.6\n"}}, {"oracle", "rhel", "8.6"}},
      {{{"etc/SuSE-release", "openSUSE 13.2 (x86_64)\nVERSION = 13.2\nCODENAME = Harlequin\n"}},
       {"opensuse", "suse", "13.2"}},
      {{{"etc/SuSE-release", "SUSE Linux Enterprise Server 12 (x86_64)\nVERSION = 12\nPATCHLEVEL = 3\n"}},
       {"suse", "suse", "12.3"}},
      {{{"etc/os-release", "ID=\"sles\"\nVERSION_ID=\"15.4\"\n"}}, {"suse", "suse", "15.4"}},
      {{{"etc/gentoo-release", "Gentoo Base System release 2.8\n"}}, {"gentoo", "gentoo", "2.8"}},
      {{{"etc/arch-release", ""}, {"etc/lsb-release", "DISTRIB_ID=Arch\nDISTRIB_RELEASE=rolling\n"}},
       {"arch", "arch", "rolling"}},
      {{{"etc/alpine-release", "3.18.4\n"}}, {"alpine", "alpine", "3.18.4"}},
      {{{"etc/lsb-release", "DISTRIB_ID=CoreOS\nDISTRIB_RELEASE=2135.6.0\n"}}, {"coreos", "coreos", "2135.6.0"}},
      {{{"etc/slackware-version", "Slackware 15.0\n"}}, {"slackware", "slackware", "15.0"}},
      {{{"etc/solus-release", "Solus 4.4\n"}}, {"solus", "solus", "4.4"}},
      {{{"etc/exherbo-release", ""}}, {"exherbo", "exherbo", ""}},
      {{{"etc/os-release", "ID=nixos\nVERSION_ID=\"23.05\"\n"}}, {"nixos", "", "23.05"}},
      {{}, {"", "", ""}},
  };
  for (const auto& row : cases) {
    test::TempDir dir;
    for (const auto& [name, content] : row.files) dir.Write(name, content);
    HostTree tree(dir.Path());
    const auto platform = ReadPlatform();
    ASSERT_TRUE(platform) << row.expected.platform;
    EXPECT_EQ(platform->platform, row.expected.platform);
    EXPECT_EQ(platform->family, row.expected.family) << row.expected.platform;
    EXPECT_EQ(platform->version, row.expected.version) << row.expected.platform;
  }
}

TEST(HostTest, ADockerGuestCountsItsBootFromItsOwnUptime) {
  CraftedHost host({{"proc/self/cgroup", "12:memory:/docker/0123abcd\n"}, {"proc/uptime", "100.70 300.00\n"}});
  const auto record = QueryHost();
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_EQ(record->virtualizationSystem, "docker");
  EXPECT_EQ(record->virtualizationRole, "guest");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(record->bootTime), static_cast<double>(now - 100), 2);
  EXPECT_NEAR(static_cast<double>(record->uptime), 100, 2);
}

TEST(HostTest, VirtualizationEvidenceAndHostId) {
  const std::pair<std::map<std::string, std::string>, std::pair<std::string, std::string>> cases[] = {
      {{{"proc/xen/capabilities", "control_d\n"}}, {"xen", "host"}},
      {{{"proc/xen/capabilities", ""}}, {"xen", "guest"}},
      {{{"proc/modules", "kvm_intel 1 0\nkvm 2 1\n"}}, {"kvm", "host"}},
      {{{"proc/cpuinfo", "model name : QEMU Virtual CPU version 2.5+\n"}}, {"kvm", "guest"}},
      {{{"proc/modules", "vboxguest 1 0\n"}}, {"vbox", "guest"}},
      {{{"proc/vz/veinfo", ""}}, {"openvz", "guest"}},
      {{{"proc/1/environ", std::string("PATH=/bin\0container=lxc\0", 25)}}, {"lxc", "guest"}},
      {{{"proc/self/cgroup", "1:name=systemd:/machine-rkt\n"}}, {"rkt", "guest"}},
      {{{"proc/self/mountinfo", "1 2 0:1 /var/lib/docker/containers/ab/hostname /etc/hostname rw\n"}},
       {"docker", "guest"}},
      {{}, {"", ""}},
  };
  for (const auto& [files, expected] : cases) {
    CraftedHost host(files);
    const auto record = QueryHost();
    ASSERT_TRUE(record) << expected.first << ": " << record.error().text;
    EXPECT_EQ(record->virtualizationSystem, expected.first);
    EXPECT_EQ(record->virtualizationRole, expected.second) << expected.first;
  }

  CraftedHost uuid({{"sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510\n"}, {"etc/machine-id", "x\n"}});
  EXPECT_EQ(QueryHost()->hostid, "4c4c4544-0042-3510");
  CraftedHost boot({{"etc/machine-id", "short\n"}, {"proc/sys/kernel/random/boot_id", "ABC-1\n"}});
  EXPECT_EQ(QueryHost()->hostid, "abc-1");
}

TEST(HostTest, TheDistributionFollowsItsReleaseFiles) {
  CraftedHost host({{"etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n"}, {"etc/debian_version", "12.5\n"}});
  ASSERT_EQ(QueryHost()->platformVersion, "12.5");
  // An upgrade in place replaces the file, as package managers do, by renaming a new one over it.
  host.Dir().Write("etc/debian_version.new", "13.1\n");
  std::filesystem::rename(host.Dir() / "etc/debian_version.new", host.Dir() / "etc/debian_version");
  EXPECT_EQ(QueryHost()->platformVersion, "13.1");
  std::filesystem::remove(host.Dir() / "etc/debian_version");
  EXPECT_EQ(QueryHost()->platformVersion, "12") << "os-release alone";
  std::filesystem::remove(host.Dir() / "etc/os-release");
  std::filesystem::create_directory(host.Dir() / "etc/os-release");
  EXPECT_FALSE(QueryHost()) << "a release file that can't be read fails the query";
}

}  // namespace
}  // namespace velto
