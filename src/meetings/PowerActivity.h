#pragma once

#include <memory>
#include <string>

namespace quorvel {

// Keeps the computer from sleeping or idling while long user work runs (a meeting recording).
// begin() never fails: where the system can't be asked, it logs why and gives a token that holds nothing.
class PowerActivity {
public:
    // Ends the activity when destroyed.
    class Token {
    public:
        virtual ~Token() = default;
    };

    virtual ~PowerActivity() = default;
    virtual std::unique_ptr<Token> begin(const std::string& reason) = 0;
};

// Installed once at start-up (tests install fakes). Without one, activities hold nothing.
void setPowerActivity(std::shared_ptr<PowerActivity> activity);
std::shared_ptr<PowerActivity> currentPowerActivity();

}  // namespace quorvel
