// unlinkFloor.cpp: the unlink-only removal, from a listing made beforehand
// with nftw in depth-first order.
#include "unlinkFloor.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

namespace bench {
namespace {

thread_local std::vector<Removal> *listing = nullptr;

int listObject(const char *path, const struct stat *, int type, struct FTW *) {
    listing->push_back({path, type == FTW_DP || type == FTW_D || type == FTW_DNR});
    return 0;
}

} // namespace

std::vector<Removal> listForRemoval(const std::string &root) {
    std::vector<Removal> out;
    listing = &out;
    ::nftw(root.c_str(), listObject, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    listing = nullptr;
    return out;
}

bool unlinkFloor(const std::vector<Removal> &list) {
    bool ok = !list.empty();
    for (const Removal &r : list) ok = ::unlinkat(AT_FDCWD, r.path.c_str(), r.dir ? AT_REMOVEDIR : 0) == 0 && ok;
    return ok;
}

} // namespace bench
