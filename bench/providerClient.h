// providerClient.h: the provider driven through its exported entry points,
// as the object manager drives it, and the records of the requests the
// benchmark sends. The benchmark links the provider's own object files, so
// the code measured is the code the shipped library is made of. Records are
// built before a timing starts, as the object manager has them before it
// calls.
#pragma once

#include <string>

#include "cimapi.h"

namespace bench {

// One request's object path and instance, owned here.
class Request {
public:
    static Request create(const std::string &skeleton, const std::string &home);
    static Request move(const std::string &from, const std::string &to);
    static Request remove(const std::string &home);
    static Request get(const std::string &home);

    Request(Request &&o) noexcept;
    Request &operator=(Request &&) = delete;
    Request(const Request &) = delete;
    ~Request();
    CCIMObjectPath *path() const { return path_; }
    CCIMInstance *instance() const { return instance_; }

private:
    Request(CCIMObjectPath *path, CCIMInstance *instance) : path_(path), instance_(instance) {}
    CCIMObjectPath *path_;
    CCIMInstance *instance_;
};

// Each sends one request on the calling thread, whose principal must be
// set, and returns "" when it succeeded, else what failed: the request's
// result and the thread's last exception.
std::string sendCreate(const Request &r);
std::string sendMove(const Request &r);
std::string sendRemove(const Request &r);
// One get-instance call; false when no instance came back.
bool sendGet(const Request &r);

} // namespace bench
