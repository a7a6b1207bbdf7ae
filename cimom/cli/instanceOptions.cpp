// instanceOptions.cpp: turns create and modify options into the request's
// properties: user names resolved to numbers, defaults filled in, the mode
// split into digits, and the raw escapes applied last.
#include "instanceOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

#include "accounts.h"
#include "classDef.h"
#include "homeDirContract.h"
#include "providerPath.h"
#include "uniqueFd.h"

namespace cimom {

namespace {

// A property's type as the built-in class declares it (its tests hold it
// against the provider's property table); a name only --prop gives travels
// as text.
int typeOf(const std::string &name) {
    for (const PropertyDef &def : builtInClass().properties) {
        if (def.name == name) return def.type == CimType::Boolean ? CIM_TYPE_BOOLEAN : CIM_TYPE_STRING;
    }
    return CIM_TYPE_STRING;
}

// Digits only, as --uid takes a number: no sign, no white space.
bool isNumber(const std::string &s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

// userName, uid and primaryGroup: what the options say, each filled from the
// other two or from the default owner when not given.
struct Identity {
    std::string user, uid, group;
};

std::optional<Account> accountOf(const InstanceOptions &o, const DefaultOwner &owner) {
    if (o.uid && isNumber(*o.uid)) {
        uid_t uid = 0;
        std::optional<Account> account;
        if (contract::parseUserId(o.uid->c_str(), &uid)) account = accountByUid(uid);
        // A number no account has would leave a tree that nobody can log in to own.
        if (!account) throw BadArguments("unknown user id " + *o.uid + " for --uid");
        return account;
    }
    if (o.uid) {
        std::optional<Account> account = accountByName(*o.uid);
        if (!account) throw BadArguments("unknown user '" + *o.uid + "' for --uid");
        return account;
    }
    if (o.user) {
        std::optional<Account> account = accountByName(*o.user);
        if (!account) throw BadArguments("unknown user '" + *o.user + "' for --user: give --uid and --group too");
        return account;
    }
    return accountByUid(owner.uid);
}

Identity identityOf(const InstanceOptions &o, const DefaultOwner &owner) {
    std::optional<Account> account = accountOf(o, owner);
    Identity id;
    if (o.uid && isNumber(*o.uid)) id.uid = *o.uid;
    else id.uid = std::to_string(account ? account->uid : owner.uid);
    if (o.user) id.user = *o.user;
    else if (account) id.user = account->name;
    else throw BadArguments("uid " + id.uid + " has no user name: give --user");
    // Resolved here as the provider resolves it: an unknown group would
    // otherwise leave the tree to group 0.
    if (o.group && !groupByText(*o.group)) throw BadArguments("unknown group '" + *o.group + "' for --group");
    if (o.group) id.group = *o.group;
    else if (account) id.group = std::to_string(account->gid);
    else throw BadArguments("uid " + id.uid + " has no primary group: give --group");
    return id;
}

const char *flag(bool on) { return on ? "1" : "0"; }

void set(std::vector<PropertyValue> &props, const std::string &name, std::optional<std::string> value) {
    auto same = [&](const PropertyValue &p) { return p.name == name; };
    auto it = std::find_if(props.begin(), props.end(), same);
    if (it != props.end()) {
        it->value = std::move(value);
        return;
    }
    props.push_back({name, typeOf(name), std::move(value)});
}

void applyEscapes(const InstanceOptions &o, std::vector<PropertyValue> &props) {
    for (const std::string &assignment : o.props) {
        auto eq = assignment.find('=');
        if (eq == std::string::npos || eq == 0) throw BadArguments("bad --prop '" + assignment + "': NAME=VALUE expected");
        set(props, assignment.substr(0, eq), assignment.substr(eq + 1));
    }
    for (const std::string &name : o.nullProps) set(props, name, std::nullopt);
    for (const std::string &name : o.omit) {
        std::erase_if(props, [&](const PropertyValue &p) { return p.name == name; });
    }
}

const PropertyValue *sent(const std::vector<PropertyValue> &props, const char *name) {
    auto it = std::find_if(props.begin(), props.end(), [&](const PropertyValue &p) { return p.name == name; });
    return it == props.end() || !it->value ? nullptr : &*it;
}

using contract::propNames;
constexpr const char *kInitFilePath = contract::kRequestProperties[contract::kReqInitFilePath].name;
constexpr const char *kNewPathName = contract::kRequestProperties[contract::kReqNewPathName].name;

constexpr const char *kDigitNames[] = {propNames[contract::kOwnerPerms], propNames[contract::kGroupPerms],
                                       propNames[contract::kWorldPerms]};

bool isDigit(const std::string &text) { return text.size() == 1 && text[0] >= '0' && text[0] <= '7'; }

void checkDigitOptions(const InstanceOptions &o) {
    const std::pair<const char *, const std::optional<std::string> *> options[] = {
        {"--owner-perms", &o.ownerPerms}, {"--group-perms", &o.groupPerms}, {"--world-perms", &o.worldPerms}};
    for (const auto &[option, value] : options) {
        if (*value && !isDigit(**value))
            throw BadArguments(std::string("bad ") + option + " '" + **value + "': one octal digit (0 to 7) expected");
    }
}

// The provider sets the three digits only when all three come, and falls
// back on 0750 otherwise, so one or two would be ignored without a word.
void checkDigitSet(const std::vector<PropertyValue> &props) {
    int given = 0;
    for (const char *name : kDigitNames) given += sent(props, name) != nullptr;
    if (given != 0 && given != 3)
        throw BadArguments("give all three of --owner-perms, --group-perms and --world-perms (or --mode): the "
                           "provider ignores fewer and uses 0750");
}

void checkPaths(const std::vector<PropertyValue> &props) {
    for (contract::RequestIndex i : {contract::kReqName, contract::kReqNewPathName, contract::kReqInitFilePath}) {
        const char *name = contract::kRequestProperties[i].name;
        const PropertyValue *p = sent(props, name);
        // An empty newPathName asks for no move.
        if (p && !p->value->empty()) checkPathText(*p->value, name);
    }
}

} // namespace

void checkPathText(const std::string &path, const std::string &what) {
    if (!path.empty() && (contract::isWhiteSpace(path.front()) || contract::isWhiteSpace(path.back())))
        throw BadArguments(what + " '" + path + "' begins or ends with white space, which the provider would drop");
    // As useradd refuses one: a relative path would act on whatever the
    // working directory happens to be.
    if (!path.starts_with("/")) throw BadArguments(what + " must be an absolute path, not '" + path + "'");
    for (std::size_t at = 1; at <= path.size();) {
        std::size_t slash = std::min(path.find('/', at), path.size());
        std::string part = path.substr(at, slash - at);
        if (part == "." || part == "..")
            throw BadArguments(what + " '" + path + "' has a '" + part + "' component: name the directory itself");
        at = slash + 1;
    }
    if (canonicalPath(path) != path)
        throw BadArguments(what + " '" + path + "' has repeated or trailing slashes: write " + canonicalPath(path));
}

std::string canonicalPath(const std::string &path) {
    std::string text;
    for (char c : path) {
        if (c != '/' || !text.ends_with('/')) text += c;
    }
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
}

void requireReadableDirectory(const std::string &path, const std::string &what) {
    checkPathText(path, what);
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw BadArguments("cannot read the directory " + path + " for " + what + ": " + std::strerror(errno));
}

std::optional<Foretold> templateFault(const std::vector<PropertyValue> &props) {
    const PropertyValue *initFiles = sent(props, propNames[contract::kInitFiles]);
    if (!contract::copiesTemplate(initFiles ? initFiles->value->c_str() : nullptr)) return std::nullopt;
    // The provider trims the path and takes a blank one for the default.
    const PropertyValue *skel = sent(props, kInitFilePath);
    const std::string given = skel ? std::string(contract::trimmedText(*skel->value)) : "";
    const std::string dir = given.empty() ? contract::kDefaultSkeleton : given;
    const auto unreadable = [&dir](int error, bool refused) {
        return Foretold{"cannot read the template " + dir + ": " + std::strerror(error), refused};
    };
    const PathWalk walk = walkAsProvider(dir);
    switch (walk.stop) {
    case PathWalk::Stop::unsafeLink:
        return Foretold{"the template " + dir + " lies beyond " + walk.at +
                            ", a symbolic link the provider does not follow",
                        true};
    case PathWalk::Stop::missing: return unreadable(ENOENT, true);
    case PathWalk::Stop::notDirectory: return unreadable(ENOTDIR, true);
    case PathWalk::Stop::unexaminable: return unreadable(walk.error, true);
    case PathWalk::Stop::reached: break;
    }
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd) return std::nullopt;
    // A missing template stops the creation; one that is no directory, or
    // that cannot be read, would leave the home empty without a word.
    const int error = errno;
    return unreadable(error, error == ENOENT);
}

PermissionDigits parseMode(const std::string &mode) {
    // The leading 0 that chmod users often write is allowed.
    const std::string digits = mode.size() == 4 && mode[0] == '0' ? mode.substr(1) : mode;
    bool octal =
        digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; });
    if (!octal) throw BadArguments("bad --mode '" + mode + "': three octal digits expected, such as 750");
    return {digits.substr(0, 1), digits.substr(1, 1), digits.substr(2, 1)};
}

PermissionDigits digitsOf(mode_t mode) {
    return {std::to_string((mode >> 6) & 7), std::to_string((mode >> 3) & 7), std::to_string(mode & 7)};
}

DefaultOwner defaultOwner(Operation op, const std::string &name) {
    DefaultOwner owner{geteuid(), getegid(), std::nullopt};
    struct stat st {};
    if (op == Operation::setInstance && stat(name.c_str(), &st) == 0) owner = {st.st_uid, st.st_gid, st.st_mode & 0777};
    return owner;
}

std::vector<PropertyValue> buildProperties(const InstanceOptions &o, const std::string &name,
                                           const DefaultOwner &owner) {
    checkDigitOptions(o);
    Identity id = identityOf(o, owner);
    std::optional<std::string> initFiles = o.skel ? "1" : "0", initFilePath = o.skel;
    if (o.initFiles) initFiles = o.initFiles;
    if (o.initFilePath) initFilePath = o.initFilePath;
    std::optional<PermissionDigits> digits;
    // A modify fills the digits not given from the home's own mode.
    if (o.mode) digits = parseMode(*o.mode);
    else if (owner.mode) digits = digitsOf(*owner.mode);

    std::vector<PropertyValue> props;
    set(props, propNames[contract::kCSName], o.csName ? *o.csName : hostName());
    set(props, propNames[contract::kUserName], id.user);
    set(props, propNames[contract::kUid], id.uid);
    set(props, propNames[contract::kPrimaryGroup], id.group);
    set(props, propNames[contract::kName], name);
    set(props, propNames[contract::kInitFiles], initFiles);
    set(props, propNames[contract::kAutoMountHomeDir], flag(o.autoMount));
    set(props, propNames[contract::kHomeDirForceModify], flag(o.forceModify));
    set(props, propNames[contract::kHomeDirAllowModifyServer], flag(o.allowModifyServer));
    if (digits || o.ownerPerms) set(props, propNames[contract::kOwnerPerms], o.ownerPerms ? *o.ownerPerms : digits->owner);
    if (digits || o.groupPerms) set(props, propNames[contract::kGroupPerms], o.groupPerms ? *o.groupPerms : digits->group);
    if (digits || o.worldPerms) set(props, propNames[contract::kWorldPerms], o.worldPerms ? *o.worldPerms : digits->world);
    if (initFilePath) set(props, kInitFilePath, initFilePath);
    if (o.newPath) set(props, kNewPathName, o.newPath);
    applyEscapes(o, props);
    checkDigitSet(props);
    checkPaths(props);
    return props;
}

} // namespace cimom
