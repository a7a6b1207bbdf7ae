// ownerCopyRules.h: how the copy of a move across file systems judges each
// object of the home, for the provider's copier and for a front end that
// foretells where that copy would stop.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

namespace contract {

// Whether an object of the home stands on another file system than the
// home: the root of a mount says so itself. The device number is the
// fallback only, since an overlay's files keep the device of the layer that
// holds them while its directories show the overlay's.
constexpr bool onAnotherFileSystem(const struct statx &entry, dev_t homeDevice) noexcept {
    if (entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return makedev(entry.stx_dev_major, entry.stx_dev_minor) != homeDevice;
}

// Whether the owner could remove the entry from its directory, as the
// kernel would judge the unlink: entries it may remove there at all
// (`removable`), the sticky bit's rule, and no immutable or append-only mark.
constexpr bool ownerMayRemove(bool removable, const struct statx &dir, const struct statx &entry,
                              uid_t owner) noexcept {
    if (!removable) return false;
    if ((dir.stx_mode & S_ISVTX) && entry.stx_uid != owner && dir.stx_uid != owner) return false;
    return (entry.stx_attributes & entry.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) == 0;
}

} // namespace contract
