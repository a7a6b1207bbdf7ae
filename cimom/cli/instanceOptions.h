// instanceOptions.h: the command-line options of create and modify, and the
// instance properties they turn into. Every request property has an option;
// --prop, --null-prop and --omit reach any request the provider can receive.
#pragma once

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "requests.h"

namespace cimom {

// A command line that names something impossible; its text is one line.
struct BadArguments : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct InstanceOptions {
    std::optional<std::string> csName, user, uid, group;
    bool autoMount = false, forceModify = false, allowModifyServer = false;
    std::optional<std::string> skel, initFiles, initFilePath;
    std::optional<std::string> mode, ownerPerms, groupPerms, worldPerms;
    std::optional<std::string> newPath; // modify only
    std::vector<std::string> props;     // NAME=VALUE
    std::vector<std::string> nullProps, omit;
};

// The owner a request names when no option does: for create the running
// user, for modify the directory's current owner (the running user when the
// directory cannot be examined). A modify also keeps the directory's own
// permission bits unless an option names others: sending none would reset
// them to the provider's 0750.
struct DefaultOwner {
    uid_t uid = 0;
    gid_t gid = 0;
    std::optional<mode_t> mode;
};
DefaultOwner defaultOwner(Operation op, const std::string &name);

// The instance of a create or modify request for the directory NAME, in the
// order of the class's property table, then initFilePath and newPathName,
// then properties named only by --prop. The instance is refused (throws
// BadArguments) when the provider would read it otherwise than the command
// line does: a path it would trim or resolve differently, a permission
// option out of range, one or two of the three digits (which the provider
// would ignore for its 0750).
std::vector<PropertyValue> buildProperties(const InstanceOptions &options, const std::string &name,
                                           const DefaultOwner &owner);

// Refuses (throws BadArguments) a path that the provider and the command
// line's own checks could take for different objects: not absolute, white
// space at either end (the provider trims it), a "." or ".." component
// (the checks would look at the text, the provider at what it resolves to),
// repeated or trailing slashes (write it as canonicalPath does).
void checkPathText(const std::string &path, const std::string &what);
// The path with repeated slashes squeezed and trailing ones dropped ("/"
// stays "/"): the same object, written one way.
std::string canonicalPath(const std::string &path);
// Refuses a template that is not an absolute directory the running user can
// open: the provider passes over one it cannot open without a word.
void requireReadableDirectory(const std::string &path, const std::string &what);

// What a request would meet at the provider, foretold: why, and whether the
// provider refuses it itself (it is then sent, for the provider's own
// answer) or would carry it out wrongly (it is then refused unsent).
struct Foretold {
    std::string why;
    bool providerRefuses = false;
};

// What a create that copies the template (initFiles "1") would meet there,
// walked as the provider walks it: a template beyond a link it does not
// follow, or missing, stops the creation; one that is a file, a link or a
// directory the running user cannot read would leave the home empty. None
// when the template would be copied.
std::optional<Foretold> templateFault(const std::vector<PropertyValue> &props);

// Three octal digits ("750", or "0750") as owner, group and world digits. Throws
// BadArguments.
struct PermissionDigits {
    std::string owner, group, world;
};
PermissionDigits parseMode(const std::string &mode);
// The owner, group and world digits of permission bits.
PermissionDigits digitsOf(mode_t mode);

} // namespace cimom
