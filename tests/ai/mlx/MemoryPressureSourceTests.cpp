#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/linux/memory/PsiMemoryPressureSource.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path tempFolder() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-psi-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
}

void writeMeminfo(const fs::path& path, long total, long available) {
    std::ofstream out(path.string() + ".new");
    out << "MemTotal:       " << total << " kB\nMemFree:        1000 kB\nMemAvailable:   " << available << " kB\n";
    out.close();
    fs::rename(path.string() + ".new", path);
}

template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

TEST(PsiMemoryPressureSource, AvailableShareFromMeminfo) {
    EXPECT_DOUBLE_EQ(PsiMemoryPressureSource::availableShare("MemTotal: 1000 kB\nMemAvailable: 250 kB\n"), 0.25);
    EXPECT_LT(PsiMemoryPressureSource::availableShare("MemTotal: 1000 kB\n"), 0);
    EXPECT_LT(PsiMemoryPressureSource::availableShare(""), 0);
}

TEST(PsiMemoryPressureSource, KernelAcceptsTheDefaultTrigger) {
    // Where the kernel has PSI, the default trigger (2 s window, written with its NUL) is armed.
    const int fd = ::open("/proc/pressure/memory", O_RDWR | O_NONBLOCK);
    if (fd < 0) GTEST_SKIP() << "no PSI on this kernel";
    ::close(fd);
    PsiMemoryPressureSource source;
    source.start([] {});
    EXPECT_TRUE(source.usesPressureStallInformation());
}

TEST(PsiMemoryPressureSource, FallsBackToPollingMemAvailableOncePerCriticalSpell) {
    const auto folder = tempFolder();
    const auto meminfo = folder / "meminfo";
    writeMeminfo(meminfo, 1'000'000, 500'000);
    PsiMemoryPressureSource::Options options;
    options.pressureFile = folder / "no-such-pressure-file";
    options.meminfoFile = meminfo;
    options.pollInterval = 5ms;
    std::atomic<int> events{0};
    {
        PsiMemoryPressureSource source(options);
        source.start([&] { ++events; });
        EXPECT_FALSE(source.usesPressureStallInformation());
        // "Nothing happened" is judged after readings that saw the file, not after a span of time.
        const auto readingsAfter = [&](std::uint64_t more) {
            const auto target = source.meminfoReadings() + more;
            return eventually([&] { return source.meminfoReadings() >= target; });
        };
        ASSERT_TRUE(readingsAfter(3));
        EXPECT_EQ(events, 0);

        writeMeminfo(meminfo, 1'000'000, 20'000);  // 2 % available: critical
        EXPECT_TRUE(eventually([&] { return events == 1; }));
        ASSERT_TRUE(readingsAfter(3));
        EXPECT_EQ(events, 1);  // still critical: no repeat

        writeMeminfo(meminfo, 1'000'000, 600'000);
        ASSERT_TRUE(readingsAfter(2));  // the spell has ended
        writeMeminfo(meminfo, 1'000'000, 10'000);
        EXPECT_TRUE(eventually([&] { return events == 2; }));
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace quorvel
