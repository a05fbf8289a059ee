#pragma once

#include <stdexcept>

namespace quorvel {

class LoginItemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether the application starts when the user logs in.
class LoginItem {
public:
    enum class Status { enabled, notRegistered, requiresApproval, notFound };
    virtual ~LoginItem() = default;
    virtual Status status() const = 0;
    // Both throw LoginItemError.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

}  // namespace quorvel
