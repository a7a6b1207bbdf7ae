// dataCopy.h: the byte copy of one regular file into a new one, which the
// copy of a template makes for each of its files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace datacopy {

// Copies the bytes of the regular file `in`, of status st, into the new
// empty file `out`: up to the size the status gave, or to its end where the
// status gives no size; holes stay holes. Returns the size of the copy, or
// -1 with errno set when reading or writing failed.
off_t copyData(int in, int out, const struct stat &st) noexcept;

} // namespace datacopy
