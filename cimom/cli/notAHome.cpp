// notAHome.cpp: the provider's rules of what is a user's home (the
// contract's homeRules.h), applied to the directory as it stands, for the
// first lines and the dry runs.
#include "notAHome.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "accounts.h"
#include "homeDirContract.h"
#include "homeRules.h"
#include "homeTree.h"
#include "uniqueFd.h"

namespace cimom {

// Judges a directory as it stands and turns a refusal into words, without changing anything on
// disk. The dry-run check asks the home rules first, with protectedPath as its status, and only
// then compares the owner with the request's uid. The note on a leftover directory works apart
// from both, from a stat its caller took.
std::optional<std::string> notAHome(const std::string &path, bool deleting) {
    // The length is at least 1 so that the root survives as a parent: "/home/ann" gives "/home",
    // while "/ann", with its slash at 0, gives "/".
    const std::string up = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    // With O_PATH, O_NOFOLLOW opens a final symbolic link itself, so the link is judged and not
    // its target.
    UniqueFd parent(open(up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        home(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat parentSt, homeSt;
    if (!parent || !home || fstat(parent.get(), &parentSt) != 0 || fstat(home.get(), &homeSt) != 0)
        return std::nullopt;
    switch (contract::judgeHome(parent.get(), parentSt, home.get(), homeSt, contract::firstUserUid())) {
    case contract::NotAHome::systemOwned:
        return path + " belongs to " + userName(homeSt.st_uid) + ", not to a user: it is no user's home";
    case contract::NotAHome::mountPoint: return path + " is a mount point, not a user's home";
    case contract::NotAHome::none: break;
    }
    if (deleting && contract::othersMayRename(parentSt))
        return path + " lies in " + up + ", which others than root may write: its name may not be its owner's";
    return std::nullopt;
}

bool foretellsNotTheirHome(bool dryRun, const std::string &path, const std::optional<std::string> &uidText,
                           bool deleting, Report *r) {
    if (!dryRun) return false;
    if (std::optional<std::string> why = notAHome(path, deleting)) {
        r->status = Status::protectedPath;
        r->summary = "refused: " + *why;
        return true;
    }
    std::optional<struct stat> st = lookAt(path);
    uid_t uid = 0;
    // An absent home or an unreadable uid foretells nothing here; parseUserId must succeed before
    // uid is compared.
    if (deleting || !st || !uidText || !contract::parseUserId(uidText->c_str(), &uid) || st->st_uid == uid)
        return false;
    r->status = Status::failed;
    r->summary = "would fail: the directory " + path + " belongs to another user than the request's uid";
    return true;
}

void notLeftBehind(Report *r, const std::string &path, const std::optional<struct stat> &made) {
    if (!made || !S_ISDIR(made->st_mode) || made->st_uid != 0) return;
    r->notes.push_back("delete refuses a directory of root's: remove it as root, once it holds nothing of value, "
                       "with: rm -r -- " + path);
}

} // namespace cimom
