// AccountLookupTest.cpp: the provider's one account lookup: the buffer grows
// while an entry does not fit, and stops at the cap however large the
// database says the entry is.
#include <errno.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "accountLookup.h"

namespace {

TEST(AccountLookup, GrowsUntilTheEntryFits) {
    AccountEntry<struct group> held;
    struct group *found = nullptr;
    std::size_t needed = 3 * kAccountBufferFallback + 1;
    auto lookup = [&](struct group *g, char *buf, std::size_t n, struct group **r) {
        if (n < needed) return ERANGE;
        std::memset(buf, 'x', needed);
        g->gr_gid = 42;
        *r = g;
        return 0;
    };
    ASSERT_EQ(lookUpAccount(_SC_GETGR_R_SIZE_MAX, lookup, held, &found), Lookup::found);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->gr_gid, 42u);
    EXPECT_GE(held.size, needed);
}

TEST(AccountLookup, AnEntryThatNeverFitsStopsAtTheCap) {
    AccountEntry<struct group> held;
    struct group *found = nullptr;
    int calls = 0;
    auto lookup = [&](struct group *, char *, std::size_t, struct group **) {
        ++calls;
        return ERANGE;
    };
    EXPECT_EQ(lookUpAccount(_SC_GETGR_R_SIZE_MAX, lookup, held, &found), Lookup::notFound);
    EXPECT_EQ(found, nullptr);
    EXPECT_GE(held.size, kAccountBufferLimit);
    EXPECT_LT(held.size, 2 * kAccountBufferLimit);
    EXPECT_LT(calls, 64);
}

} // namespace
