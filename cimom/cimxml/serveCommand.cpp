// serveCommand.cpp: "cimom serve": reads the settings (a config file, then
// the options, which win), refuses a policy or a private key others could
// write or read, sets up the interface library, loads the provider once and
// serves until a stop signal.
#include "server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <optional>
#include <utility>

#include <CLI/CLI.hpp>

#include "cimapi.h"
#include "helpText.h"
#include "librarySetup.h"

namespace cimxml {
namespace {

// An empty setting is one not given.
std::optional<std::string> named(const std::string &setting) {
    if (setting.empty()) return std::nullopt;
    return setting;
}

void configureLibrary(const ServeConfig &config) {
    std::optional<std::string> log = named(config.logFile);
    cimom::setUpLibrary({log ? log : cimom::defaultLogFile(), named(config.traceFile), named(config.policyFile)});
}

// A server that believed a policy others could write would grant them
// everything; one whose key others could read would let them pose as it.
// A key that cannot be examined is left to the TLS set-up, which says why.
bool filesTrusted(const ServeConfig &config, std::string *error) {
    const std::string policy = config.policyFile.empty() ? cimom::kDefaultPolicyFile : config.policyFile;
    char why[PATH_MAX + 128];
    if (cim_checkTrustedFile(policy.c_str(), why, sizeof why) < 0) {
        *error = "the policy file " + policy + " may not be trusted: " + why;
        return false;
    }
    struct stat st;
    if (config.privateKey.empty() || ::stat(config.privateKey.c_str(), &st) != 0) return true;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        *error = "the private key " + config.privateKey + " belongs to uid " + std::to_string(st.st_uid) +
                 ", neither root nor the running user";
        return false;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = "group or others may read or write the private key " + config.privateKey + " (mode " + mode + ")";
        return false;
    }
    return true;
}

int badArguments(const std::string &why) {
    std::cerr << "cimom serve: " << why << "; see 'cimom serve --help'\n";
    return 2;
}

} // namespace

int serveCommand(int argc, char **argv) {
    CLI::App app{"cimom serve: answer CIM-XML requests of WBEM clients over HTTP and HTTPS, "
                 "with HTTP Basic logins checked by PAM",
                 "cimom serve"};
    app.formatter(cimom::helpFormatter());
    std::string configPath;
    app.add_option("--config", configPath, "Settings file of 'name = value' lines (options given here win)")
        ->type_name("FILE");
    std::vector<std::pair<std::string, std::string>> given;
    for (const SettingHelp &s : settingHelp()) {
        std::string name = s.name;
        app.add_option_function<std::string>(
            "--" + name, [&given, name](const std::string &v) { given.emplace_back(name, v); }, s.help)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
            ->type_name("VALUE");
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        return badArguments(e.what());
    }
    ServeConfig config;
    std::string error;
    if (!configPath.empty() && !loadConfigFile(&config, configPath, &error)) return badArguments(error);
    for (const auto &[name, value] : given)
        if (!applySetting(&config, name, value, &error)) return badArguments(error);
    if (!checkConfig(config, &error)) return badArguments(error);

    if (!filesTrusted(config, &error)) {
        std::cerr << "cimom serve: " << error << "; not starting\n";
        return 1;
    }
    configureLibrary(config);
    std::unique_ptr<cimom::ProviderLibrary> provider = cimom::ProviderLibrary::open(
        config.providerPath.empty() ? cimom::defaultProviderPath() : config.providerPath, &error);
    if (!provider) {
        std::cerr << "cimom: " << error << "\n";
        return 1;
    }
    return cimxmlServe(config, provider->entry());
}

} // namespace cimxml
