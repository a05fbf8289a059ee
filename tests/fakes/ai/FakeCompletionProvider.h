#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ai/TranscriptAI.h"
#include "core/async/AsyncStream.h"
#include "core/async/Task.h"

namespace quorvel {

// A provider whose every request waits until the test answers it.
class FakeCompletionProvider {
public:
    struct Outcome {
        std::optional<std::string> reply;
        std::string error;
    };
    struct Call {
        std::string system;
        std::string user;
        AsyncStream<Outcome> outcome;
    };
    std::vector<std::shared_ptr<Call>> calls;  // the test may clear it
    std::vector<std::shared_ptr<Call>> everyCall;

    // Ends every request still waiting, so no task outlives the test.
    void finishAll() {
        for (auto& call : everyCall) call->outcome.yield({std::nullopt, "The test ended."});
    }

    TranscriptAI::CompleteFunction function() {
        return [this](std::string system, std::string user) { return complete(std::move(system), std::move(user)); };
    }

    void reply(std::size_t call, std::string text) { calls.at(call)->outcome.yield({std::move(text), {}}); }
    void fail(std::size_t call, std::string message) {
        calls.at(call)->outcome.yield({std::nullopt, std::move(message)});
    }

private:
    Task<std::string> complete(std::string system, std::string user) {
        auto call = std::make_shared<Call>();
        call->system = std::move(system);
        call->user = std::move(user);
        calls.push_back(call);
        everyCall.push_back(call);
        auto next = call->outcome.next();
        auto outcome = co_await next;
        if (!outcome) throw CancellationError();
        if (!outcome->reply) throw std::runtime_error(outcome->error);
        co_return *outcome->reply;
    }
};

}  // namespace quorvel
