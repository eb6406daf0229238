#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "RecordingSignaller.h"
#include "perf/OvPerf.h"
#include "perf/ProcessEnder.h"
#include "perf/SystemReaders.h"

// The performance report on fixture trees of proc/ and sys/ files, with an
// injected clock and volume sizes.

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder standing in for "/", removed at the end.
class FixtureTree {
  public:
    FixtureTree() {
        char pattern[] = "/tmp/orvela-perf-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    ~FixtureTree() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const std::string& root() const { return root_; }

    void write(const std::string& path, const std::string& text) const {
        fs::create_directories(fs::path(root_ + "/" + path).parent_path());
        std::ofstream(root_ + "/" + path, std::ios::binary | std::ios::trunc) << text;
    }
    void link(const std::string& path, const std::string& target) const {
        fs::create_directories(fs::path(root_ + "/" + path).parent_path());
        fs::remove(root_ + "/" + path);
        fs::create_symlink(target, root_ + "/" + path);
    }
    void folder(const std::string& path) const { fs::create_directories(root_ + "/" + path); }
    void remove(const std::string& path) const { fs::remove_all(root_ + "/" + path); }

    // A proc/[pid]/stat line with the fields the report reads; the rest are zeros.
    void process(int pid, const std::string& comm, std::uint64_t userTicks,
                 std::uint64_t systemTicks, std::uint64_t startTicks,
                 std::uint64_t rssPages) const {
        std::string line = std::to_string(pid) + " (" + comm + ") S 1";
        for (int field = 5; field <= 13; ++field) line += " 0";
        line += " " + std::to_string(userTicks) + " " + std::to_string(systemTicks);
        for (int field = 16; field <= 21; ++field) line += " 0";
        line += " " + std::to_string(startTicks) + " 123456 " + std::to_string(rssPages);
        for (int field = 25; field <= 52; ++field) line += " 0";
        write("proc/" + std::to_string(pid) + "/stat", line + "\n");
    }

  private:
    std::string root_;
};

class OvPerfTest : public ::testing::Test {
  protected:
    OvPerfTest() {
        tree_.write("proc/stat",
                    "cpu  1000 100 400 5000 500 10 20 0 0 0\n"
                    "cpu0 500 50 200 2500 250 5 10 0 0 0\ncpu1 1 2 3 4 5 6 7 8 0 0\n"
                    "cpu2 0 0 0 0 0 0 0 0 0 0\ncpu3 0 0 0 0 0 0 0 0 0 0\nintr 1 2 3\nctxt 99\n");
        tree_.write("proc/meminfo",
                    "MemTotal:       16384000 kB\nMemFree:         1000000 kB\n"
                    "MemAvailable:    4096000 kB\nBuffers:          10000 kB\n");
        tree_.write("proc/uptime", "1000.00 1800.50\n");
        tree_.write("proc/self/mounts", "");
        tree_.folder("sys/class/net");
    }

    OvPerf perf() {
        OvPerf::Sources sources;
        sources.root = tree_.root();
        sources.now = [this] { return now_; };
        sources.volumeSpace =
            [this](const std::string& mountPoint) -> std::optional<OvPerf::Sources::VolumeSpace> {
            auto found = volumes_.find(mountPoint);
            if (found == volumes_.end()) return std::nullopt;
            return found->second;
        };
        sources.ticksPerSecond = 100;
        sources.pageBytes = 4096;
        return OvPerf(sources);
    }

    void interface(const std::string& name, const std::string& flags, std::uint64_t rx,
                   std::uint64_t tx) const {
        tree_.write("sys/class/net/" + name + "/flags", flags + "\n");
        tree_.write("sys/class/net/" + name + "/statistics/rx_bytes", std::to_string(rx) + "\n");
        tree_.write("sys/class/net/" + name + "/statistics/tx_bytes", std::to_string(tx) + "\n");
    }

    FixtureTree tree_;
    OvPerf::Clock::time_point now_ = OvPerf::Clock::time_point() + 1h;
    std::map<std::string, OvPerf::Sources::VolumeSpace> volumes_;
};

TEST(OvPerfFigures, RoundingAndProcessorLoad) {
    struct Case {
        double value;
        double rounded;
    };
    for (const Case& c : {Case{0.25, 0.3}, Case{0.75, 0.8}, Case{-0.25, -0.3}, Case{33.333, 33.3},
                          Case{12.34, 12.3}, Case{99.96, 100.0}}) {
        EXPECT_DOUBLE_EQ(OvPerf::roundTenth(c.value), c.rounded) << c.value;
    }
    struct Load {
        std::uint64_t deltaTotal, deltaIdle;
        double cpu;
    };
    for (const Load& l : {Load{400, 300, 25.0}, Load{3, 2, 33.3}, Load{50, 0, 100.0},
                          Load{10, 10, 0.0}, Load{10, 20, 0.0}}) {
        EXPECT_DOUBLE_EQ(OvPerf::busyPercent(l.deltaTotal, l.deltaIdle), l.cpu)
            << l.deltaTotal << " " << l.deltaIdle;
    }
    const JsonObject disk = OvPerf::disk("/", 500'000'000'000.0, 100'000'000'000.0);
    EXPECT_EQ(
        disk,
        (JsonObject{{"name", "/"}, {"total_gb", 465.7}, {"used_gb", 372.5}, {"active_pct", 0.0}}));
}

TEST_F(OvPerfTest, FirstReportThenLoadAndMemoryOverTheInterval) {
    OvPerf sampler = perf();
    const JsonObject first = sampler.sample();
    EXPECT_EQ(first["cores"], 4);
    EXPECT_EQ(first["cpu"], 0.0);
    EXPECT_EQ(first["mem_total_mb"], 16000);
    EXPECT_EQ(first["mem_used_mb"], 12000);
    EXPECT_EQ(first["uptime_s"], 1000);
    EXPECT_EQ(first["net"], (JsonObject{{"rx_kbps", 0.0}, {"tx_kbps", 0.0}}));
    EXPECT_EQ(first["disks"], JsonObject::array());

    // 400 more ticks, 300 of them idle or waiting for I/O (guest ticks not counted twice).
    tree_.write("proc/stat",
                "cpu  1050 100 450 5200 600 10 20 0 77 77\ncpu0 0 0 0 0 0 0 0 0 0 0\n");
    tree_.write("proc/uptime", "1002.99 1801.00\n");
    const JsonObject second = sampler.sample();
    EXPECT_EQ(second["cpu"], 25.0);
    EXPECT_EQ(second["cores"], 1);
    EXPECT_EQ(second["uptime_s"], 1002);
    for (const char* unreadable : {"inf 0\n", "nan 0\n", "8.9e59 0\n", "-1 0\n", "x\n"}) {
        tree_.write("proc/uptime", unreadable);
        EXPECT_EQ(sampler.sample()["uptime_s"], 0) << unreadable;
    }

    // Unreadable figures fall back, and the stored ticks stay for the next report.
    tree_.remove("proc/stat");
    tree_.remove("proc/meminfo");
    const JsonObject broken = sampler.sample();
    EXPECT_EQ(broken["cpu"], 0.0);
    EXPECT_EQ(broken["mem_used_mb"], 0);
    tree_.write("proc/stat", "cpu  1053 100 450 5202 600 10 20 0 0 0\n");
    EXPECT_EQ(sampler.sample()["cpu"], 60.0);
}

TEST_F(OvPerfTest, NetworkOfUpInterfacesThatAreNotLoopback) {
    interface("eth0", "0x1003", 1'000'000, 500);
    interface("wlan0", "0x1003", 0, 0);
    interface("lo", "0x9", 7'000'000, 7'000'000);
    interface("eth1", "0x1002", 9'000'000, 9'000'000);  // down
    OvPerf sampler = perf();
    EXPECT_EQ(sampler.sample()["net"], (JsonObject{{"rx_kbps", 0.0}, {"tx_kbps", 0.0}}));

    interface("eth0", "0x1003", 2'000'000, 500);
    interface("wlan0", "0x1003", 250'000, 1'000);
    interface("lo", "0x9", 99'000'000, 99'000'000);
    interface("eth1", "0x1002", 99'000'000, 99'000'000);
    now_ += 2s;
    EXPECT_EQ(sampler.sample()["net"], (JsonObject{{"rx_kbps", 5000.0}, {"tx_kbps", 4.0}}));

    // Counters that went back (an interface gone) read as no traffic.
    tree_.remove("sys/class/net/eth0");
    now_ += 2s;
    EXPECT_EQ(sampler.sample()["net"], (JsonObject{{"rx_kbps", 0.0}, {"tx_kbps", 0.0}}));
    // No time passed: no rate.
    interface("wlan0", "0x1003", 900'000, 9'000);
    EXPECT_EQ(sampler.sample()["net"], (JsonObject{{"rx_kbps", 0.0}, {"tx_kbps", 0.0}}));
}

TEST_F(OvPerfTest, DisksAreBlockDevicesWithoutFatEachOnce) {
    tree_.write("proc/self/mounts",
                "sysfs /sys sysfs rw 0 0\n"
                "/dev/sda2 / ext4 rw,relatime 0 0\n"
                "tmpfs /tmp tmpfs rw 0 0\n"
                "/dev/sda1 /boot/efi vfat rw 0 0\n"
                "/dev/sdc1 /media/stick exfat rw 0 0\n"
                "/dev/sdd1 /media/old msdos rw 0 0\n"
                "fileserver:/export /net/home nfs4 rw 0 0\n"
                "/dev/mapper/vg-home /home/with\\040space ext4 rw 0 0\n"
                "/dev/sda2 /var/lib/bound ext4 rw 0 0\n"
                "/dev/disk/by-uuid/1234 /srv ext4 rw 0 0\n"
                "/dev/notablock /weird ext4 rw 0 0\n"
                "/dev/sde1 /empty ext4 rw 0 0\n");
    for (const char* device : {"sda1", "sda2", "sdc1", "sdd1", "dm-0", "sde1"})
        tree_.folder(std::string("sys/class/block/") + device);
    tree_.write("dev/dm-0", "");
    tree_.link("dev/mapper/vg-home", "../dm-0");
    tree_.write("dev/sda2", "");
    tree_.link("dev/disk/by-uuid/1234", "../../sda2");  // the root volume again
    for (const char* mount : {"/", "/boot/efi", "/media/stick", "/media/old", "/net/home",
                              "/home/with space", "/var/lib/bound", "/srv", "/weird", "/tmp"})
        volumes_[mount] = {500'000'000'000.0, 100'000'000'000.0};
    volumes_["/empty"] = {0.0, 0.0};

    const JsonObject disks = perf().sample()["disks"];
    ASSERT_EQ(disks.size(), 2u) << disks.dump();
    EXPECT_EQ(disks[0], OvPerf::disk("/", 500'000'000'000.0, 100'000'000'000.0));
    EXPECT_EQ(disks[1]["name"], "/home/with space");
}

TEST_F(OvPerfTest, BusiestProcessesOverTheIntervalSinceTheLastReport) {
    // Uptime 1000 s at 100 ticks a second.
    tree_.process(10, "steady", 2000, 500, 50'000, 51'200);     // 25 s in 500 s: 5.0
    tree_.process(20, "burst (x) y", 4000, 1000, 90'000, 100);  // 50 s in 100 s: 50.0
    tree_.process(30, "idle", 0, 0, 1'000, 10);
    tree_.link("proc/10/exe", "/opt/Some App/bin/Some App");
    tree_.write("proc/20/cmdline", std::string("/usr/bin/python3\0script.py\0", 27));
    tree_.write("proc/42/stat", "42 (short) S 1 2 3\n");  // malformed: left out
    OvPerf sampler = perf();
    const JsonObject first = sampler.sample()["procs"];
    ASSERT_EQ(first.size(), 3u) << first.dump();
    EXPECT_EQ(
        first[0],
        (JsonObject{
            {"pid", 20}, {"name", "python3"}, {"cpu", 50.0}, {"mem_mb", 0}, {"endable", true}}));
    EXPECT_EQ(
        first[1],
        (JsonObject{
            {"pid", 10}, {"name", "Some App"}, {"cpu", 5.0}, {"mem_mb", 200}, {"endable", true}}));
    EXPECT_EQ(first[2],
              (JsonObject{
                  {"pid", 30}, {"name", "idle"}, {"cpu", 0.0}, {"mem_mb", 0}, {"endable", true}}));

    // Two seconds on: 10 used 1.5 s of them, 20 nothing, 30 ended and its pid
    // went to a process started 1 s ago that used 0.5 s.
    tree_.write("proc/uptime", "1002.00 0\n");
    tree_.process(10, "steady", 2100, 550, 50'000, 51'200);
    tree_.process(20, "burst (x) y", 4000, 1000, 90'000, 100);
    tree_.process(30, "new", 40, 10, 100'100, 10);
    const JsonObject second = sampler.sample()["procs"];
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0]["pid"], 10);
    EXPECT_EQ(second[0]["cpu"], 75.0);
    EXPECT_EQ(second[1]["pid"], 30);
    EXPECT_EQ(second[1]["cpu"], 50.0);
    EXPECT_EQ(second[2]["pid"], 20);
    EXPECT_EQ(second[2]["cpu"], 0.0);
}

TEST_F(OvPerfTest, NamesThatAreNotUtf8StillGiveAWritableReport) {
    // Both are bytes to the kernel: Latin-1 "café" and a stray continuation byte.
    tree_.write("proc/self/mounts", "/dev/sda2 /media/caf\xe9 ext4 rw 0 0\n");
    tree_.folder("sys/class/block/sda2");
    tree_.write("dev/sda2", "");
    volumes_["/media/caf\xe9"] = {500'000'000'000.0, 100'000'000'000.0};
    tree_.process(10, "busy\x80", 2000, 500, 50'000, 51'200);

    const JsonObject report = perf().sample();
    ASSERT_NO_THROW((void)report.dump()) << "the report must serialise";
    EXPECT_EQ(report["disks"][0]["name"], "/media/caf\xef\xbf\xbd");
    EXPECT_EQ(report["procs"][0]["name"], "busy\xef\xbf\xbd");
}

TEST_F(OvPerfTest, AtMostEightHighestFirst) {
    for (int pid = 100; pid < 120; ++pid) {
        std::string name = "p";
        name += std::to_string(pid);
        tree_.process(pid, name, pid, 0, 0, 1);
    }
    const JsonObject procs = perf().sample()["procs"];
    ASSERT_EQ(procs.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(procs[i]["pid"], 119 - i);
    EXPECT_EQ(procs[0]["name"], "p119");
}

TEST(ProcessEnder, NeverEndsTheAgentInitOrAKernelThread) {
    FixtureTree tree;
    // Field 9 is the flags word; 0x00200000 marks a kernel thread.
    const auto stat = [&](pid_t pid, const char* comm, const char* flags) {
        std::string line = std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 " + flags;
        for (int field = 10; field <= 52; ++field) line += " 0";
        tree.write("proc/" + std::to_string(pid) + "/stat", line + "\n");
    };
    stat(1, "systemd", "4194560");
    stat(2, "kthreadd", "2129984");       // 0x00208040
    stat(77, "kworker/0:1", "69238880");  // 0x04208060
    stat(getpid(), "perf_tests", "4194560");
    stat(4242, "editor", "4194560");
    stat(4343, "viewer", "0");

    auto signaller = std::make_shared<test::RecordingSignaller>();
    const ProcessEnder ender(signaller, tree.root());
    // 5555 has no stat (gone); the rest are ids of processes that may not be ended.
    ender.end(JsonObject{1, 2, 77, getpid(), 4242, 5555, 4343.9, "4242", -1});
    EXPECT_EQ(signaller->ended(), (std::vector<pid_t>{4242, 4343}));
    ender.end(JsonObject{{"pid", 4242}});  // not a list: nothing
    EXPECT_EQ(signaller->ended().size(), 2u);
}

TEST(SystemReaders, ProcessStatLineWithParenthesesInTheName) {
    const auto times = perf::parseProcessStat(
        "77 (a) b) (c) R 1 77 77 0 -1 4194304 100 0 0 0 12 34 0 0 20 0 1 0 567 1000 89 "
        "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0");
    ASSERT_TRUE(times);
    EXPECT_EQ(times->pid, 77);
    EXPECT_EQ(times->cpuTicks, 46u);
    EXPECT_EQ(times->startTicks, 567u);
    EXPECT_EQ(times->residentPages, 89u);
    EXPECT_FALSE(perf::parseProcessStat("77 (a) R 1 2"));
    EXPECT_FALSE(perf::parseProcessStat(
        "x (a) R 1 77 77 0 -1 4194304 100 0 0 0 12 34 0 0 20 0 1 0 567 1000 89"));
}

TEST(SystemReaders, ThisMachine) {
    // The live tree parses: a sanity check of the real formats, not of values.
    EXPECT_TRUE(perf::readCpuTicks("/"));
    EXPECT_TRUE(perf::readMemory("/"));
    EXPECT_GT(perf::readCoreCount("/"), 0);
    const auto processes = perf::readProcesses("/");
    const bool self = std::any_of(processes.begin(), processes.end(),
                                  [](const perf::ProcessTimes& p) { return p.pid == getpid(); });
    EXPECT_TRUE(self);
    EXPECT_EQ(perf::readProcessName("/", getpid()), "perf_tests");
}

}  // namespace
}  // namespace ov
