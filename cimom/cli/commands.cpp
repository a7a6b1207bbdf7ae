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
#include "helpText.h"
#include "instanceOptions.h"
#include "homeCommands.h"
#include "homeDirContract.h"
#include "installedFiles.h"
#include "librarySetup.h"
#include "output.h"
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
    const char *summary;          // the line in the list of commands
    const char *details;          // under the command's own options
    const char *right = nullptr;  // the right the command needs, named after its details
    bool refused = false;         // an operation the provider refuses, listed apart
};

constexpr CommandRow kCommands[] = {
    {"get", Operation::getInstance, Shape::name, "Show a home directory: its mode, owner and properties",
     "Changes nothing. A NAME that is not a directory (a file, a FIFO, a symbolic link even to a directory) is "
     "not a home directory (exit 4).",
     contract::kReadRight},
    {"get-property", Operation::getProperty, Shape::nameProperty, "Show one property of a home directory",
     "Changes nothing. PROPERTY is one of the twelve properties of the class, in any case.", contract::kReadRight},
    {"create", Operation::createInstance, Shape::create, "Make a home directory from a template",
     "Makes the missing parents, copies the template (/etc/skel unless --skel names another) in, renames "
     "local.login, local.profile and local.cshrc to their dot names, sets the mode (0750 unless --mode says "
     "otherwise) and gives the tree to the user and group. --uid names that user and is required. Refused when "
     "NAME exists (exit 6).",
     contract::kManageRight},
    {"modify", Operation::setInstance, Shape::modify, "Move a home directory, or change its mode",
     "Moves the home to --new-path, making the target's missing parents, and sets its mode to --mode, keeping "
     "its own otherwise. A missing home is refused (exit 4) unless --create makes it as create does, with --uid. "
     "A NAME that is not a directory is refused (exit 4), and so is a move into the home itself (exit 2).",
     contract::kManageRight},
    {"delete", Operation::deleteInstance, Shape::name, "Remove a home directory and everything in it",
     "Symbolic links in it are removed, never followed. Refused for a protected system directory (exit 5) and "
     "for a NAME that is not a directory: a file, a FIFO, a symbolic link even to a directory (exit 4).",
     contract::kManageRight},
    {"enum-instances", Operation::enumInstances, Shape::classPath, "List every home directory", "", nullptr, true},
    {"enum-instance-names", Operation::enumInstanceNames, Shape::classPath, "List the names of every home", "",
     nullptr, true},
    {"exec-query", Operation::execQuery, Shape::query, "Run a query", "", nullptr, true},
    {"set-property", Operation::setProperty, Shape::namePropertyValue, "Change one property", "", nullptr, true},
    {"invoke-method", Operation::invokeMethod, Shape::nameMethod, "Call a method", "", nullptr, true},
    {"authorize-filter", Operation::authorizeFilter, Shape::classPath, "Authorize an event filter", "", nullptr, true},
    {"activate-filter", Operation::activateFilter, Shape::classPath, "Activate an event filter", "", nullptr, true},
    {"deactivate-filter", Operation::deactivateFilter, Shape::classPath, "Deactivate an event filter", "", nullptr,
     true},
    {"must-poll", Operation::mustPoll, Shape::classPath, "Ask whether the provider must be polled", "", nullptr, true},
};

// What a command's own help says under its options.
std::string detailsOf(const CommandRow &row) {
    if (row.refused) return "The provider refuses this operation; cimom sends it to show the answer.";
    return row.right ? row.details + std::string(" Needs ") + row.right + "." : row.details;
}

// The headings of the list of commands.
constexpr const char kCommandsHeading[] = "Commands";
constexpr const char kRefusedHeading[] = "Operations the provider refuses (each answers with its exception)";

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

// An option whose value is kept as given; `value` names it in the help.
CLI::Option *optionalText(CLI::App *app, const std::string &flags, const char *value,
                          std::optional<std::string> &target, const std::string &help) {
    return app->add_option_function<std::string>(flags, [&target](const std::string &v) { target = v; }, help)
        ->type_name(value);
}

void addGlobalOptions(CLI::App &app, GlobalOptions &g) {
    app.add_option("--provider", g.provider,
                   "The provider library (default: libWBEMuser.so beside cimom, else the installed one)")
        ->type_name("PATH");
    optionalText(&app, "--trace-file,--trace", "FILE", g.trace,
                 "Write the provider's debug trace to FILE (- for standard error) and show its debug lines");
    optionalText(&app, "--log-file", "FILE", g.logFile,
                 std::string("Where the provider's log goes (default: ") + kRootLogFile +
                     " for root, else ~/.local/state/cimom/cimom.log)");
    optionalText(&app, "--policy-file,--policy", "FILE", g.policy,
                 std::string("Who may read and manage homes (default: ") + kDefaultPolicyFile + ")");
    app.add_flag("--json", g.json, "Print one JSON object for scripts (see cimom(8))");
    app.add_flag("-v,--verbose", g.verbose, "Also show what was sent to the provider and all it answered");
}

// The owner and group, the template and the mode, in the words of useradd.
void addOwnerOptions(CLI::App *sub, InstanceOptions &o, bool modify) {
    optionalText(sub, "--uid", "USER", o.uid,
                 std::string("Who owns the home: a user name or number") +
                     (modify ? " (default: its owner now; required with --create)" : " (required)"));
    optionalText(sub, "--group", "GROUP", o.group,
                 "The home's group: a group name or number (default: the owner's primary group)");
    optionalText(sub, "--skel", "DIR", o.skel,
                 std::string("The template copied into a new home (default: ") + contract::kDefaultSkeleton + ")");
    CLI::Option *mode = sub->add_option_function<std::string>(
                                "--mode", [&o](const std::string &v) { o.mode = v; },
                                std::string("The permission bits, three octal digits such as 750 (default: ") +
                                    (modify ? "the home's own)" : "750)"))
                            ->type_name("MODE");
    const std::string digit = " permission digit, 0 to 7, instead of --mode; " +
                              std::string(modify ? "the others are kept" : "give all three");
    const std::pair<const char *, std::optional<std::string> *> digits[] = {
        {"--owner-perms", &o.ownerPerms}, {"--group-perms", &o.groupPerms}, {"--world-perms", &o.worldPerms}};
    const char *whose[] = {"The owner's", "The group's", "Everyone else's"};
    for (std::size_t i = 0; i < std::size(digits); ++i)
        mode->excludes(optionalText(sub, digits[i].first, "DIGIT", *digits[i].second, whose[i] + digit));
}

// What the request carries besides: texts and flags that only travel with
// it, and the raw escapes that reach any request the provider can take.
void addRequestOptions(CLI::App *sub, InstanceOptions &o, bool modify) {
    sub->option_defaults()->group("What the request carries besides");
    optionalText(sub, "--user", "NAME", o.user, "The owner's login name the request carries (default: the name of the uid)");
    optionalText(sub, "--csname", "HOST", o.csName, "The host name the request carries (default: this host's)");
    sub->add_flag("--auto-mount", o.autoMount, "Mark the request as one for an automounted home (nothing acts on it)");
    sub->add_flag("--force-modify", o.forceModify, "Mark the request as a forced change (nothing acts on it)");
    sub->add_flag("--allow-modify-server", o.allowModifyServer,
                  "Mark the request as allowed to change the server (nothing acts on it)");
    optionalText(sub, "--init-files", "TEXT", o.initFiles, "Whether to copy --init-file-path (1) or /etc/skel, as sent");
    optionalText(sub, "--init-file-path", "DIR", o.initFilePath, "The template as sent, with --init-files 1");
    const std::string names = std::string(" Repeatable; NAME is a property of the class") +
                              (modify ? ", initFilePath or newPathName" : " or initFilePath") + ", spelt exactly";
    sub->add_option("--prop", o.props, "Send the property NAME with the text VALUE, paths and digits checked as the options' are." + names)
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    sub->add_option("--null-prop", o.nullProps, "Send the property NAME without a value." + names)
        ->type_name("NAME")
        ->allow_extra_args(false);
    sub->add_option("--omit", o.omit, "Leave the property NAME out." + names)->type_name("NAME")->allow_extra_args(false);
}

void addFlags(CLI::App *sub, const CommandRow &row, CommandFlags &f) {
    if (row.shape == Shape::create || row.shape == Shape::modify || row.operation == Operation::deleteInstance)
        sub->add_flag("--dry-run", f.dryRun, "Say what would be made, copied, moved or removed; change nothing");
    if (row.shape == Shape::modify)
        sub->add_flag("--create", f.createMissing, "Create the home when it does not exist, as create does");
}

void addArguments(CLI::App *sub, const CommandRow &row, Parsed &p) {
    addFlags(sub, row, p.flags);
    if (row.shape == Shape::modify)
        optionalText(sub, "--new-path", "PATH", p.instance.newPath, "Move the home there (absolute, not inside it)");
    if (row.shape == Shape::create || row.shape == Shape::modify) addOwnerOptions(sub, p.instance, row.shape == Shape::modify);
    sub->add_option("--class", p.className, "Send another class name than " + std::string(kDefaultClass))
        ->type_name("CLASS");
    switch (row.shape) {
    case Shape::classPath: return;
    case Shape::query:
        sub->add_option("QUERY", p.argument, "The query (default: every instance of the class)");
        return;
    default: break;
    }
    sub->add_option("NAME", p.name, "The home directory: an absolute path")->required();
    switch (row.shape) {
    case Shape::nameProperty: sub->add_option("PROPERTY", p.property, "The property's name")->required(); break;
    case Shape::namePropertyValue:
        sub->add_option("PROPERTY", p.property, "The property's name")->required();
        sub->add_option("VALUE", p.value, "Its new text")->required();
        break;
    case Shape::nameMethod: sub->add_option("METHOD", p.argument, "The method's name")->required(); break;
    case Shape::create: addRequestOptions(sub, p.instance, false); break;
    case Shape::modify: addRequestOptions(sub, p.instance, true); break;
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

// Whether --json stands among the words: bad arguments are JSON too then,
// though the parse that would have said so failed.
bool wantsJson(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

// One line, and where to read more: the help of the command when one was
// named, else the program's.
int badArguments(const std::string &why, bool json, const std::string &command = "") {
    std::string line = why;
    for (char &c : line) {
        if (c == '\n') c = ' ';
    }
    if (json) {
        std::cout << badArgumentsJson(command, line).dump(2) << "\n";
    } else {
        std::cerr << "cimom: " << printable(line) << "; see 'cimom " << (command.empty() ? "" : command + " ") << "--help'\n";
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

// The command the words named, as far as the parse came; "" for none.
std::string commandNamed(CLI::App &app) {
    std::vector<CLI::App *> named = app.get_subcommands();
    return named.empty() ? "" : named.front()->get_name();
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
    else std::cerr << "cimom: " << printable(why) << "\n";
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
    CLI::App app{"cimom: manage home directories through their CIM provider, one request a run", "cimom"};
    app.formatter(helpFormatter());
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", "cimom " CIMOM_VERSION);
    addGlobalOptions(app, p.global);
    std::vector<CLI::App *> subs;
    for (const CommandRow &row : kCommands) {
        CLI::App *sub = app.add_subcommand(row.name, row.summary);
        sub->group(row.refused ? kRefusedHeading : kCommandsHeading);
        sub->footer(detailsOf(row));
        addArguments(sub, row, p);
        subs.push_back(sub);
    }
    CLI::App *example = app.add_subcommand("example", "Walk through every command in a scratch directory");
    example->group(kCommandsHeading);
    example->add_flag("--keep", p.example.keep, "Keep the scratch directory");
    CLI::App *checkPolicy = app.add_subcommand("check-policy", "Say who may do what under a policy file");
    checkPolicy->group(kCommandsHeading);
    checkPolicy->footer("Warns about unknown users and authorizations, malformed lines, and a file that is missing, "
                        "not a regular file or writable by others. Changes nothing; exits 1 when there are warnings.");
    checkPolicy->add_option_function<std::string>(
                   "FILE", [&p](const std::string &v) { p.policyToCheck = v; },
                   std::string("The policy file (default: --policy-file's, else ") + kDefaultPolicyFile + ")")
        ->type_name("");
    app.footer("\nThe first line says what was done, or why not; the reasons of a failure follow\n"
               "it, and --verbose adds all the provider answered. A dry run makes the checks of\n"
               "the real run and exits as it would.\n"
               "\nPaths (NAME, --new-path, --skel, --init-file-path) are absolute, without white\n"
               "space at either end and without '.' or '..' components; repeated and trailing\n"
               "slashes are dropped.\n" +
               exitStatusHelp() +
               "\nServing WBEM clients:\n"
               "  cimom serve [SETTINGS]  Serve CIM-XML over HTTP(S) until SIGTERM; see\n"
               "                          'cimom serve --help' (the options above do not apply)");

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
        // CLI11 speaks of subcommands; here they are the commands.
        const bool noCommand = dynamic_cast<const CLI::RequiredError *>(&e) && commandNamed(app).empty();
        return badArguments(noCommand ? "a command is required" : e.what(), json, commandNamed(app));
    } catch (const BadArguments &e) {
        return badArguments(e.what(), json, commandNamed(app));
    }
    if (checkPolicy->parsed()) return runCheckPolicy(p.policyToCheck.value_or(policyFileOf(p.global)), p.global.json);
    try {
        return run(p, row, request);
    } catch (const std::bad_alloc &) {
        return cannotStart("out of memory", json, row ? row->name : "example");
    }
}

} // namespace cimom
