// raceSupport.h: what the concurrency and hostile-tree tests share: one
// request of each kind sent through the entry points from the calling
// thread, a count of the requests sent by all threads, a descriptor guard,
// and a list of problems that any thread may add to.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "reliability.h"

namespace races {

using wbemtest::Provider;

// Requests sent through the entry points by every thread of the test.
inline std::atomic<long> requestsSent{0};

// Permission digits of a request, as the client sends them.
struct Perms {
    const char *owner, *group, *world;
    mode_t mode() const {
        return static_cast<mode_t>((owner[0] - '0') << 6 | (group[0] - '0') << 3 | (world[0] - '0'));
    }
};

// A create request giving the new tree to user `uid`.
inline void create(Provider &p, const std::string &path, const std::string &skel, Perms perms,
                   const std::string &uid = "65534") {
    reliab::Props props = reliab::homeProps(path.c_str(), skel.c_str(), perms.owner, perms.group, perms.world);
    for (auto &prop : props)
        if (std::string(prop.first) == "uid") prop.second = uid.c_str();
    wbemtest::Records r(wbemtest::makePath({{"Name", path.c_str()}}), wbemtest::makeInstance(props));
    ++requestsSent;
    p.cp_createInstance(r.path, r.instance);
}

// A modify request for the home of user `uid`; an empty newPath keeps the
// current path.
inline bool modify(Provider &p, const std::string &path, const std::string &newPath, Perms perms,
                   const std::string &uid = "65534") {
    reliab::Props props = reliab::homeProps(path.c_str(), "/nonexistent", perms.owner, perms.group, perms.world);
    for (auto &prop : props)
        if (std::string(prop.first) == "uid") prop.second = uid.c_str();
    if (!newPath.empty()) props.push_back({"newPathName", newPath.c_str()});
    wbemtest::Records r(wbemtest::makePath({{"Name", path.c_str()}}), wbemtest::makeInstance(props));
    ++requestsSent;
    return p.cp_setInstance(r.path, r.instance) != 0;
}

inline bool remove(Provider &p, const std::string &path) {
    wbemtest::Records r(wbemtest::makePath({{"Name", path.c_str()}}), nullptr);
    ++requestsSent;
    return p.cp_deleteInstance(r.path) != 0;
}

// The three permission digits and the two modify flags a get instance
// answers, as one text ("75011" for a missing directory); "null" when it
// answers none.
inline std::string get(Provider &p, const std::string &path) {
    wbemtest::Records r(wbemtest::makePath({{"Name", path.c_str()}}), nullptr);
    ++requestsSent;
    CCIMInstance *inst = p.cp_getInstance(r.path);
    if (!inst) return "null";
    std::string out;
    for (const char *n : {"ownerPerms", "groupPerms", "worldPerms", "homeDirForceModify", "homeDirAllowModifyServer"})
        out += wbemtest::propertyValue(inst, n);
    cim_freeInstance(inst);
    return out;
}

// Leaves an exception only this thread can have caused: a property asked of
// a class named `marker`, which the exception quotes.
inline void setMarker(Provider &p, const std::string &marker) {
    wbemtest::Records r(wbemtest::makePath({{"Name", "/"}}, marker.c_str()), nullptr);
    ++requestsSent;
    p.cp_getProperty(r.path, "Name");
}

inline wbemtest::LastError markerError(const std::string &marker) { return {2, marker, "cp_getProperty"}; }

// An open descriptor, closed when the guard goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Problems found by any thread, kept for the end of the test.
class Problems {
public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        list_.push_back(std::move(what));
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return list_.size();
    }
    // The first few, one a line, for a failure message.
    std::string summary(std::size_t max = 20) {
        std::lock_guard lock(mutex_);
        std::string out;
        for (std::size_t i = 0; i < list_.size() && i < max; ++i) out += list_[i] + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> list_;
};

} // namespace races
