#pragma once

#include <cstdint>
#include <memory>

#include "audio/RecordingFile.h"

namespace quorvel {

// A recording file in memory that can be told to fail from its n-th write on.
class FakeRecordingFile final : public RecordingFile {
public:
    struct Shared {
        int writes = 0;  // attempted writes
        std::int64_t framesWritten = 0;
        int failFromWrite = 0;  // 1-based; 0 never fails
        bool closed = false;
    };

    explicit FakeRecordingFile(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~FakeRecordingFile() override { shared_->closed = true; }

    void write(const AudioBuffer& buffer) override {
        ++shared_->writes;
        if (shared_->failFromWrite > 0 && shared_->writes >= shared_->failFromWrite)
            throw RecordingFileError("No space left on device");
        shared_->framesWritten += buffer.frameLength();
    }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel
