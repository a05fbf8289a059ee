#include <chrono>

#include "MLXTestSupport.h"
#include "ai/MLXDownloadProgressMonitor.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class MLXDownloadProgressMonitorTest : public MLXServiceTest {
protected:
    void SetUp() override {
        MLXServiceTest::SetUp();
        blobs = root / "blobs";
        fs::create_directories(blobs);
    }

    void TearDown() override {
        stop();
        MLXServiceTest::TearDown();
    }

    void begin(int64_t total) {
        monitor = std::make_unique<MLXDownloadProgressMonitor>(blobs, tempDir, total,
                                                               [this](double f) { reports.push_back(f); });
        monitor->start();
        waitForPoll();
    }

    // Lets one poll finish: it ends by sleeping again.
    void waitForPoll() {
        ASSERT_TRUE(executor.runUntil([&] { return executor.pendingTimers() > 0; }));
    }

    void nextPoll() {
        executor.advance(400ms);
        waitForPoll();
    }

    void stop() {
        if (monitor && monitor->task) {
            monitor->task->cancel();
            monitor->task.reset();
        }
        executor.runUntil([] { return false; }, 50ms);
    }

    fs::path blobs;
    std::unique_ptr<MLXDownloadProgressMonitor> monitor;
    std::vector<double> reports;
};

TEST_F(MLXDownloadProgressMonitorTest, FirstPollReportsEvenZero) {
    begin(1000);
    EXPECT_EQ(reports, std::vector<double>{0.0});
}

TEST_F(MLXDownloadProgressMonitorTest, CountsBlobsAndNewTempFilesButNotOlderTempFiles) {
    writeText(blobs / "earlier-attempt", std::string(100, 'b'));
    writeText(tempDir / "QuorvelDownload_other", std::string(300, 'o'));
    begin(1000);
    EXPECT_EQ(reports, std::vector<double>{0.1});

    // The other download grows: still not counted, and an unchanged fraction is not reported.
    writeText(tempDir / "QuorvelDownload_other", std::string(900, 'o'));
    writeText(tempDir / "unrelated", std::string(900, 'u'));
    nextPoll();
    EXPECT_EQ(reports, std::vector<double>{0.1});

    writeText(tempDir / "QuorvelDownload_mine", std::string(250, 'm'));
    nextPoll();
    EXPECT_EQ(reports, (std::vector<double>{0.1, 0.35}));
}

TEST_F(MLXDownloadProgressMonitorTest, FractionStopsAt099) {
    writeText(blobs / "big", std::string(5000, 'b'));
    begin(1000);
    nextPoll();
    EXPECT_EQ(reports, std::vector<double>{0.99});
}

TEST_F(MLXDownloadProgressMonitorTest, ZeroTotalDividesByOne) {
    writeText(blobs / "one", "x");
    begin(0);
    EXPECT_EQ(reports, std::vector<double>{0.99});
}

TEST_F(MLXDownloadProgressMonitorTest, NoReportAfterTheOwnerStopsIt) {
    begin(1000);
    stop();
    writeText(blobs / "late", std::string(500, 'l'));
    advanceBy(2s);
    EXPECT_EQ(reports, std::vector<double>{0.0});
}

TEST_F(MLXDownloadProgressMonitorTest, MissingBlobsFolderCountsOnlyTempFiles) {
    monitor = std::make_unique<MLXDownloadProgressMonitor>(std::nullopt, tempDir, 1000,
                                                           [this](double f) { reports.push_back(f); });
    monitor->start();
    waitForPoll();
    writeText(tempDir / "QuorvelDownload_new", std::string(500, 'n'));
    nextPoll();
    EXPECT_EQ(reports, (std::vector<double>{0.0, 0.5}));
}

}  // namespace
}  // namespace quorvel::testing
