// commands.cpp: the command line (CLI11). Parses and checks every option
// before anything is loaded, so bad arguments cost nothing; then sets up the
// interface library (trace, log, policy, principal), loads the provider,
// runs one command and prints its report.
#include "commands.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>

#include <CLI/CLI.hpp>

#include "accounts.h"
#include "changeAudit.h"
#include "instanceOptions.h"
#include "homeCommands.h"
#include "homeDirContract.h"
#include "installedFiles.h"
#include "librarySetup.h"
#include "policyCheck.h"
#include "report.h"
#include "requests.h"
#include "uniqueFd.h"

namespace cimom {

namespace {

// What a command takes besides its options.
enum class Shape { name, classPath, query, nameProperty, nameMethod, namePropertyValue, create, modify };

struct CommandRow {
    const char *name;
    Operation operation;
    Shape shape;
    const char *help;
    const char *right = nullptr; // the right the command needs, named at the end of its help
};

constexpr CommandRow kCommands[] = {
    {"get", Operation::getInstance, Shape::name,
     "Read a home directory: whether it exists, its mode and owner, its twelve properties. "
     "Changes nothing.",
     contract::kReadRight},
    {"get-property", Operation::getProperty, Shape::nameProperty,
     "Read one property of a home directory. Changes nothing.", contract::kReadRight},
    {"create", Operation::createInstance, Shape::create,
     "Make a new home directory and its missing parents, copy the template (/etc/skel unless --skel names "
     "another) into it, rename local.login, local.profile and local.cshrc to their dot names, set the mode "
     "(default 0750) and give the tree to the user and group; --uid names that user and is required. "
     "Refused when the path exists.",
     contract::kManageRight},
    {"modify", Operation::setInstance, Shape::modify,
     "Move a home directory to --new-path (making the target's missing parents) and set its mode, or only set "
     "its mode; without --mode the home keeps its own. A missing home is refused unless --create makes it as "
     "create does (with --uid); one that is not a directory, such as a symbolic link, is refused (status 4), "
     "and so is a move into the home itself (status 2).",
     contract::kManageRight},
    {"delete", Operation::deleteInstance, Shape::name,
     "Remove a home directory and everything in it; links are removed, never followed. Protected system "
     "directories are refused, and so is a NAME that is not a directory (a file, a FIFO, a symbolic link "
     "even to a directory; status 4).",
     contract::kManageRight},
    {"enum-instances", Operation::enumInstances, Shape::classPath, "Enumerate instances (refused)"},
    {"enum-instance-names", Operation::enumInstanceNames, Shape::classPath, "Enumerate instance names (refused)"},
    {"exec-query", Operation::execQuery, Shape::query, "Run a query (refused)"},
    {"set-property", Operation::setProperty, Shape::namePropertyValue, "Set one property (refused)"},
    {"invoke-method", Operation::invokeMethod, Shape::nameMethod, "Invoke a method (refused)"},
    {"authorize-filter", Operation::authorizeFilter, Shape::classPath, "Authorize an event filter (refused)"},
    {"activate-filter", Operation::activateFilter, Shape::classPath, "Activate an event filter (refused)"},
    {"deactivate-filter", Operation::deactivateFilter, Shape::classPath, "Deactivate an event filter (refused)"},
    {"must-poll", Operation::mustPoll, Shape::classPath, "Ask whether the provider must be polled (refused)"},
};

std::string helpOf(const CommandRow &row) {
    return row.right ? row.help + std::string(" Needs ") + row.right : row.help;
}

struct GlobalOptions {
    std::string provider;
    std::optional<std::string> trace, logFile, policy;
    bool json = false;
    bool verbose = false;
};

struct CommandFlags {
    bool dryRun = false;
    bool createMissing = false;
};

// Everything the command line can say; one command's worth is read.
struct Parsed {
    GlobalOptions global;
    std::string className = kDefaultClass;
    std::string name, property, value, argument;
    InstanceOptions instance;
    CommandFlags flags;
    ExampleOptions example;
    std::optional<std::string> policyToCheck;
};

void optionalText(CLI::App *app, const std::string &flags, std::optional<std::string> &target,
                  const std::string &help) {
    app->add_option_function<std::string>(flags, [&target](const std::string &v) { target = v; }, help);
}

void addGlobalOptions(CLI::App &app, GlobalOptions &g) {
    app.add_option("--provider", g.provider, "Provider library to load (default: libWBEMuser.so beside cimom, "
                                                  "else in the provider directory)");
    optionalText(&app, "--trace-file,--trace", g.trace,
                 "Write the debug trace to FILE (\"-\": standard error); also shows debug lines");
    optionalText(&app, "--log-file", g.logFile, std::string("Persistent log file (default: ") + kRootLogFile +
                                                    " for root, else $XDG_STATE_HOME/cimom/cimom.log)");
    optionalText(&app, "--policy-file,--policy", g.policy,
                 std::string("Authorization policy file (default: ") + kDefaultPolicyFile + ")");
    app.add_flag("--json", g.json, "Print one JSON object (schema 1, see cimom(8)) for scripts");
    app.add_flag("-v,--verbose", g.verbose,
                 "After the first line, show the provider's details: what was sent, its answer, exception, "
                 "log entries and debug lines (a failure shows its exception and log entries anyway)");
}

void addInstanceOptions(CLI::App *sub, InstanceOptions &o, bool modify) {
    optionalText(sub, "--csname", o.csName, "CSName (default: this host's name)");
    optionalText(sub, "--user", o.user, "userName (default: the user of --uid)");
    optionalText(sub, "--uid", o.uid, "The owner: a user name (sent as its number) or a number; unknown ones are "
                                      "refused. Required for create and modify --create; modify defaults to the "
                                      "home's owner");
    optionalText(sub, "--group", o.group, "The group: a group name or number, sent as is; unknown ones are refused "
                                          "(default: the user's primary group)");
    sub->add_flag("--auto-mount", o.autoMount, "Send autoMountHomeDir \"1\" (default \"0\")");
    sub->add_flag("--force-modify", o.forceModify, "Send homeDirForceModify \"1\" (default \"0\")");
    sub->add_flag("--allow-modify-server", o.allowModifyServer, "Send homeDirAllowModifyServer \"1\" (default \"0\")");
    optionalText(sub, "--skel", o.skel,
                 std::string("Template directory copied into the new home (default: ") + contract::kDefaultSkeleton +
                     "): initFiles \"1\" and initFilePath DIR (absolute)");
    optionalText(sub, "--init-files", o.initFiles, "initFiles text");
    optionalText(sub, "--init-file-path", o.initFilePath, "initFilePath: an absolute path");
    CLI::Option *mode = sub->add_option_function<std::string>(
        "--mode", [&o](const std::string &v) { o.mode = v; },
        "Permission bits as three octal digits, such as 750 (default: create 750, modify keeps the home's own)");
    const std::string digit = " digit, 0 to 7. The provider ignores fewer than all three digits, so " +
                              std::string(modify ? "the others are taken from the home's own mode"
                                                 : "give all three (or --mode)");
    CLI::Option *perms[] = {
        sub->add_option_function<std::string>("--owner-perms", [&o](const std::string &v) { o.ownerPerms = v; },
                                               "The owner's" + digit),
        sub->add_option_function<std::string>("--group-perms", [&o](const std::string &v) { o.groupPerms = v; },
                                               "The group's" + digit),
        sub->add_option_function<std::string>("--world-perms", [&o](const std::string &v) { o.worldPerms = v; },
                                               "The world's" + digit),
    };
    for (CLI::Option *p : perms) mode->excludes(p);
    if (modify)
        optionalText(sub, "--new-path", o.newPath, "newPathName: move the directory there (absolute, not inside it)");
    const std::string names = std::string(" (repeatable); NAME is one of the twelve properties, initFilePath") +
                              (modify ? " or newPathName" : "") + ", spelt exactly";
    sub->add_option("--prop", o.props, "NAME=VALUE: send the property with this text; a path's text and the three digits' "
                                           "set are checked as the options' are, the rest goes to the provider as given" +
                                           names)
        ->allow_extra_args(false);
    sub->add_option("--null-prop", o.nullProps, "NAME: send the property without a value" + names)
        ->allow_extra_args(false);
    sub->add_option("--omit", o.omit, "NAME: leave the property out" + names)->allow_extra_args(false);
}

void addFlags(CLI::App *sub, const CommandRow &row, CommandFlags &f) {
    if (row.shape == Shape::create || row.shape == Shape::modify || row.operation == Operation::deleteInstance)
        sub->add_flag("--dry-run", f.dryRun, "Say what would be made, copied, moved or removed; change nothing");
    if (row.shape == Shape::modify)
        sub->add_flag("--create", f.createMissing, "Create the home when it does not exist (as create does)");
}

void addArguments(CLI::App *sub, const CommandRow &row, Parsed &p) {
    sub->add_option("--class", p.className, "Class name of the object path and instance");
    addFlags(sub, row, p.flags);
    switch (row.shape) {
    case Shape::classPath: return;
    case Shape::query:
        sub->add_option("QUERY", p.argument, "Query text (default: all instances of the class)");
        return;
    default: break;
    }
    sub->add_option("NAME", p.name, "Absolute path of the home directory (the Name key)")->required();
    switch (row.shape) {
    case Shape::nameProperty: sub->add_option("PROPERTY", p.property, "Property name")->required(); break;
    case Shape::namePropertyValue:
        sub->add_option("PROPERTY", p.property, "Property name")->required();
        sub->add_option("VALUE", p.value, "Property value")->required();
        break;
    case Shape::nameMethod: sub->add_option("METHOD", p.argument, "Method name")->required(); break;
    case Shape::create: addInstanceOptions(sub, p.instance, false); break;
    case Shape::modify: addInstanceOptions(sub, p.instance, true); break;
    default: break;
    }
}

// Repeated and trailing slashes are written away before anything looks at
// a path, so that "/home/joe/" and "/home/joe" are one home to every check
// and to the provider.
void canonicalisePaths(Parsed &p) {
    for (std::optional<std::string> *path : {&p.instance.newPath, &p.instance.skel, &p.instance.initFilePath}) {
        if (*path && !(*path)->empty()) **path = canonicalPath(**path);
    }
    if (!p.name.empty()) p.name = canonicalPath(p.name);
}

void checkPaths(const CommandRow &row, const Parsed &p) {
    if (row.shape == Shape::classPath || row.shape == Shape::query) return;
    checkPathText(p.name, "the home directory");
    if (p.instance.newPath && !p.instance.newPath->empty()) checkPathText(*p.instance.newPath, "--new-path");
    if (p.instance.skel) requireReadableDirectory(*p.instance.skel, "--skel");
    if (p.instance.initFilePath) checkPathText(*p.instance.initFilePath, "--init-file-path");
    const std::string &to = p.instance.newPath.value_or("");
    if (to.starts_with(p.name + "/"))
        throw BadArguments("cannot move " + p.name + " into itself (" + to + ")");
}

std::string namesText(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The names --prop, --null-prop and --omit may give, spelt exactly: a name
// the provider does not read would be sent, or left out, to no effect.
void checkEscapeNames(const CommandRow &row, const InstanceOptions &o) {
    if (row.shape != Shape::create && row.shape != Shape::modify) return;
    std::vector<std::string> known(std::begin(contract::propNames), std::end(contract::propNames));
    known.push_back(contract::kRequestProperties[contract::kReqInitFilePath].name);
    if (row.shape == Shape::modify) known.push_back(contract::kRequestProperties[contract::kReqNewPathName].name);
    auto check = [&](const std::string &name, const char *option) {
        if (std::find(known.begin(), known.end(), name) == known.end())
            throw BadArguments("unknown property '" + name + "' for " + option + "; the names are " + namesText(known));
    };
    for (const std::string &assignment : o.props) {
        // One without '=' is refused as malformed when the request is built.
        if (auto eq = assignment.find('='); eq != std::string::npos && eq != 0) check(assignment.substr(0, eq), "--prop");
    }
    for (const std::string &name : o.nullProps) check(name, "--null-prop");
    for (const std::string &name : o.omit) check(name, "--omit");
}

// A create names the home's owner: the running user (root, mostly) would
// otherwise own it, and the user it is for could not write to it. A modify
// --create of a missing home is a create too.
void requireOwner(const CommandRow &row, const Parsed &p) {
    const InstanceOptions &o = p.instance;
    bool creating = row.shape == Shape::create;
    struct stat st;
    if (row.shape == Shape::modify && p.flags.createMissing && lstat(p.name.c_str(), &st) != 0 && errno == ENOENT)
        creating = true;
    const bool named = o.uid || std::any_of(o.props.begin(), o.props.end(),
                                            [](const std::string &a) { return a.starts_with("uid="); });
    if (creating && !named)
        throw BadArguments(std::string(row.shape == Shape::create ? "create" : "modify --create") +
                           " needs --uid: the user who will own the home");
}

void checkPropertyName(const CommandRow &row, const std::string &name) {
    if (row.shape != Shape::nameProperty) return;
    for (const char *known : contract::propNames) {
        // The provider looks names up ignoring case.
        if (strcasecmp(known, name.c_str()) == 0) return;
    }
    std::string names;
    for (const char *known : contract::propNames) names += (names.empty() ? "" : ", ") + std::string(known);
    throw BadArguments("no property '" + name + "'; the names are " + names);
}

Request buildRequest(const CommandRow &row, const Parsed &p) {
    checkPaths(row, p);
    checkPropertyName(row, p.property);
    checkEscapeNames(row, p.instance);
    Request r;
    r.operation = row.operation;
    r.className = p.className;
    if (row.shape != Shape::classPath && row.shape != Shape::query) r.name = p.name;
    switch (row.shape) {
    case Shape::query:
        r.argument = p.argument.empty() ? "SELECT * FROM " + p.className : p.argument;
        break;
    case Shape::nameProperty: r.propertyName = p.property; break;
    case Shape::namePropertyValue: r.properties.push_back({p.property, CIM_TYPE_STRING, p.value}); break;
    case Shape::nameMethod: r.argument = p.argument; break;
    case Shape::create:
    case Shape::modify:
        r.properties = buildProperties(p.instance, p.name, defaultOwner(row.operation, p.name));
        requireOwner(row, p);
        break;
    default: break;
    }
    return r;
}

void printUsage(std::ostream &os) {
    os << "usage: cimom [--provider PATH] [--trace-file FILE] [--log-file FILE] [--policy-file FILE] [--json] "
          "[--verbose] COMMAND ...\n"
          "commands:";
    for (const CommandRow &row : kCommands) os << " " << row.name;
    os << " check-policy example serve\n"
          "'cimom --help' and 'cimom COMMAND --help' tell more.\n";
}

// Whether --json stands among the words: bad arguments are JSON too then,
// though the parse that would have said so failed.
bool wantsJson(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

int badArguments(const std::string &why, bool json, const std::string &command = "") {
    std::string line = why;
    for (char &c : line) {
        if (c == '\n') c = ' ';
    }
    if (json) {
        std::cout << badArgumentsJson(command, line).dump(2) << "\n";
    } else {
        std::cerr << "cimom: " << line << "\n";
        printUsage(std::cerr);
    }
    return static_cast<int>(Status::badArguments);
}

std::string exitStatusHelp() {
    std::string text = "\nExit status, the same for every command:\n";
    for (const StatusRow &row : kStatuses)
        text += "  " + std::to_string(static_cast<int>(row.status)) + "  " + row.meaning + "\n";
    return text;
}

// The first word that is neither a global option nor its value, when it
// names no command: CLI11 would only say that a command is required.
std::optional<std::string> unknownCommand(int argc, char **argv) {
    constexpr const char *kTakesValue[] = {"--provider", "--trace-file", "--trace",
                                           "--log-file", "--policy-file", "--policy"};
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word.starts_with("-")) {
            bool takesValue = std::any_of(std::begin(kTakesValue), std::end(kTakesValue),
                                          [&](const char *o) { return word == o; });
            if (takesValue) ++i;
            continue;
        }
        bool known = word == "example" || word == "check-policy" || std::any_of(std::begin(kCommands), std::end(kCommands),
                                                      [&](const CommandRow &row) { return word == row.name; });
        if (known) return std::nullopt;
        return word;
    }
    return std::nullopt;
}

// $XDG_STATE_HOME or ~/.local/state, then cimom/cimom.log; the cimom
// directory is made when missing so the default works on a fresh account.
std::string userLogFile() {
    const char *state = getenv("XDG_STATE_HOME");
    std::string base;
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char *home = getenv("HOME");
        std::optional<Account> self = accountByUid(geteuid());
        std::string dir = home && home[0] == '/' ? home : "";
        if (dir.empty() && self) dir = "/home/" + self->name;
        base = dir + "/.local/state";
    }
    for (const std::string &dir : {base.substr(0, base.rfind('/')), base, base + "/cimom"}) mkdir(dir.c_str(), 0700);
    return base + "/cimom/cimom.log";
}

// Root's log is the common default; other users log under their own home.
void configureLibrary(const GlobalOptions &g) {
    std::optional<std::string> log = g.logFile ? g.logFile : defaultLogFile();
    if (!log) log = userLogFile();
    setUpLibrary({log, g.trace, g.policy});
}

std::string policyFileOf(const GlobalOptions &g) { return g.policy.value_or(kDefaultPolicyFile); }

int runCommand(const Session &session, const CommandRow &row, const Parsed &p, const Request &request) {
    const HomeCommand command{row.name, request, p.flags.dryRun, p.flags.createMissing};
    Report report = runHomeCommand(session, command);
    auditCommand(command, report);
    if (session.json) std::cout << reportJson(report, session.verbose).dump(2) << "\n";
    else printReport(std::cout, report, session.verbose);
    return static_cast<int>(report.status);
}

// The chosen command's row, or null for the example.
const CommandRow *chosenRow(const std::vector<CLI::App *> &subs) {
    for (std::size_t i = 0; i < std::size(kCommands); ++i) {
        if (subs[i]->parsed()) return &kCommands[i];
    }
    return nullptr;
}

// Trouble before any request could be sent: a failure, in JSON too when
// asked for.
int cannotStart(const std::string &why, bool json, const char *command) {
    if (json) std::cout << failureJson(command, why).dump(2) << "\n";
    else std::cerr << "cimom: " << why << "\n";
    return static_cast<int>(Status::failed);
}

int run(const Parsed &p, const CommandRow *row, const Request &request) {
    const char *command = row ? row->name : "example";
    configureLibrary(p.global);
    if (!setRunningUserAsPrincipal()) {
        return cannotStart("the running user (uid " + std::to_string(geteuid()) +
                               ") has no user name; cannot make requests",
                           p.global.json, command);
    }
    std::string error;
    std::unique_ptr<ProviderLibrary> provider =
        ProviderLibrary::open(p.global.provider.empty() ? defaultProviderPath() : p.global.provider, &error);
    if (!provider) return cannotStart(error, p.global.json, command);
    Session session{*provider,         p.global.json, p.global.trace.has_value() || p.global.verbose,
                    p.global.policy.has_value(), p.global.verbose, policyFileOf(p.global)};
    return row ? runCommand(session, *row, p, request) : runExample(session, p.example);
}

// "cimom serve" is a program of its own, so that the one-shot commands never
// load the HTTP, TLS, PAM and XML libraries that only the server needs. It
// takes this process's place, so whoever started cimom serve (a service
// manager, a shell) is left with the server's own process and exit status.
int startServe(int argc, char **argv) {
    std::string program = besideProgramOr("cimom-serve", WBEM_LIBEXEC_DIR);
    std::vector<char *> args{program.data()};
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    std::cerr << "cimom serve: cannot start " << program << ": " << std::strerror(errno) << "\n";
    return static_cast<int>(Status::failed);
}

} // namespace

int runCommandLine(int argc, char **argv) {
    // A SIGCHLD ignored by whoever started us would make the kernel reap the
    // provider's move program before its waitpid could see it.
    signal(SIGCHLD, SIG_DFL);
    if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return startServe(argc, argv);

    Parsed p;
    CLI::App app{"cimom: a small CIM object manager that loads a provider and sends it one request", "cimom"};
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", "cimom " CIMOM_VERSION);
    addGlobalOptions(app, p.global);
    std::vector<CLI::App *> subs;
    for (const CommandRow &row : kCommands) {
        subs.push_back(app.add_subcommand(row.name, helpOf(row)));
        addArguments(subs.back(), row, p);
    }
    CLI::App *example = app.add_subcommand("example", "Create, read, change, move and delete a home directory "
                                                      "in a scratch directory");
    example->add_flag("--keep", p.example.keep, "Keep the scratch directory");
    CLI::App *checkPolicy = app.add_subcommand(
        "check-policy", "Say what each user in the policy file may do, and warn about unknown users and "
                        "authorizations, malformed lines and a file that is missing, not regular or writable by "
                        "others. Changes nothing; exits 1 when there are warnings");
    checkPolicy->add_option_function<std::string>(
        "FILE", [&p](const std::string &v) { p.policyToCheck = v; },
        std::string("The policy file (default: --policy-file, else ") + kDefaultPolicyFile + ")");
    app.footer("\nThe first line of the output says what was done, or why not; a failure's exception and log\n"
               "entries follow it, and --verbose adds the rest of the provider's details.\n"
               "\nPaths (NAME, --new-path, --skel, --init-file-path) must be absolute, without white space at\n"
               "either end and without '.' or '..' components; repeated and trailing slashes are dropped.\n"
               "A dry run makes the same checks as the real run, with the same exit status.\n" +
               exitStatusHelp() +
               "\nServing WBEM clients:\n  cimom serve [SETTINGS]      Serve CIM-XML over HTTP(S) until SIGTERM; "
               "'cimom serve --help' lists its settings\n                              (the options above do not "
               "apply to it)");

    const bool json = wantsJson(argc, argv);
    if (std::optional<std::string> word = unknownCommand(argc, argv))
        return badArguments("unknown command '" + *word + "'", json);
    Request request;
    const CommandRow *row = nullptr;
    try {
        app.parse(argc, argv);
        row = chosenRow(subs);
        canonicalisePaths(p);
        if (row) request = buildRequest(*row, p);
    } catch (const CLI::ParseError &e) {
        // --help and --version are parse "errors" too, with exit code 0.
        if (e.get_exit_code() == 0) return app.exit(e);
        return badArguments(e.what(), json, row ? row->name : "");
    } catch (const BadArguments &e) {
        return badArguments(e.what(), json, row ? row->name : "");
    }
    if (checkPolicy->parsed()) return runCheckPolicy(p.policyToCheck.value_or(policyFileOf(p.global)), p.global.json);
    try {
        return run(p, row, request);
    } catch (const std::bad_alloc &) {
        return cannotStart("out of memory", json, row ? row->name : "example");
    }
}

} // namespace cimom
