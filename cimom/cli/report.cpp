// report.cpp: a Report as text and as JSON.
#include "report.h"

#include "output.h"

namespace cimom {

namespace {

void printDetails(std::ostream &os, const Outcome &o) {
    if (o.exception) {
        os << "  provider: code " << o.exception->code << ", \"" << o.exception->text << "\", from "
           << o.exception->function << "\n";
    }
    for (const CapturedEntry &e : o.entries) {
        if (e.kind == CIM_CAPTURE_LOG) os << "  log entry: " << e.message << "\n";
        if (e.kind == CIM_CAPTURE_ERROR) os << "  error line: " << e.function << ": " << e.message << "\n";
    }
}

// Booleans as true and false (the provider writes "1" and "0"), everything
// else as its text; null for a property without a value.
nlohmann::ordered_json typedValue(const PropertyValue &p) {
    if (!p.value) return nullptr;
    if (p.type == CIM_TYPE_BOOLEAN) return *p.value != "0";
    return *p.value;
}

nlohmann::ordered_json propertiesJson(const Report &r) {
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    if (r.instance) {
        for (const PropertyValue &p : r.instance->properties) props[p.name] = typedValue(p);
    } else if (r.property) {
        props[r.property->name] = typedValue(*r.property);
    } else {
        return nullptr;
    }
    return props;
}

template <typename T>
nlohmann::ordered_json orNull(const std::optional<T> &value) {
    if (!value) return nullptr;
    return *value;
}

nlohmann::ordered_json ownerJson(const std::optional<OwnerView> &o) {
    if (!o) return nullptr;
    return {{"user", orNull(o->user)}, {"uid", o->uid}, {"group", orNull(o->group)}, {"gid", o->gid}};
}

nlohmann::ordered_json accountsJson(const std::vector<Account> &accounts) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Account &a : accounts) list.push_back({{"user", a.name}, {"uid", a.uid}});
    return list;
}

nlohmann::ordered_json skippedJson(const std::vector<SkippedObject> &skipped) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const SkippedObject &s : skipped) {
        list.push_back({{"path", s.path}, {"object", s.object}, {"outcome", s.outcome},
                        {"reason", s.reason.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.reason)}});
    }
    return list;
}

// The counts behind the first line, the size in exact bytes.
nlohmann::ordered_json treeJson(const std::optional<Tally> &t) {
    if (!t) return nullptr;
    return {{"files", t->files}, {"directories", t->directories}, {"symbolicLinks", t->links},
            {"otherObjects", t->others}, {"bytes", t->bytes}};
}

} // namespace

void printReport(std::ostream &os, const Report &r, bool verbose) {
    os << printable(r.summary) << "\n";
    for (const std::string &note : r.notes) os << printable(note) << "\n";
    // Only get answers with the properties themselves; after a change they
    // are a detail, and for a missing home the provider's stand-ins.
    if (r.instance && r.command == "get" && r.status == Status::done && !verbose)
        printInstance(os, *r.instance, true);
    if (verbose) {
        for (const Outcome &o : r.outcomes) printOutcome(os, o, true);
    } else if (r.status != Status::done && !r.outcomes.empty()) {
        printDetails(os, r.outcomes.front());
    }
}

nlohmann::ordered_json reportJson(const Report &r, bool verbose) {
    nlohmann::ordered_json j{
        {"schema", kJsonSchema},
        {"command", r.command},
        {"ok", r.status == Status::done},
        {"status", static_cast<int>(r.status)},
        {"summary", r.summary},
        {"notes", r.notes},
        {"dryRun", r.dryRun},
        {"path", orNull(r.path)},
        {"exists", orNull(r.exists)},
        {"mode", orNull(r.mode)},
        {"owner", ownerJson(r.owner)},
        {"tree", treeJson(r.tree)},
        {"accounts", accountsJson(r.accounts)},
        {"skipped", skippedJson(r.skipped)},
        {"properties", propertiesJson(r)},
        {"exception", nullptr},
        {"logEntries", nlohmann::ordered_json::array()},
    };
    if (!r.outcomes.empty() && r.outcomes.front().exception) {
        const ExceptionInfo &e = *r.outcomes.front().exception;
        j["exception"] = {{"code", e.code}, {"text", e.text}, {"function", e.function}};
    }
    for (const Outcome &o : r.outcomes) {
        for (const CapturedEntry &e : o.entries) {
            if (e.kind != CIM_CAPTURE_DEBUG || verbose) j["logEntries"].push_back(entryJson(e));
        }
    }
    if (verbose) {
        j["requests"] = nlohmann::ordered_json::array();
        for (const Outcome &o : r.outcomes) j["requests"].push_back(outcomeJson(o, true));
    }
    return j;
}

namespace {

nlohmann::ordered_json unsentJson(const std::string &command, Status status, const std::string &why) {
    Report r;
    r.command = command;
    r.status = status;
    r.summary = why;
    return reportJson(r, false);
}

} // namespace

nlohmann::ordered_json badArgumentsJson(const std::string &command, const std::string &why) {
    return unsentJson(command, Status::badArguments, why);
}

nlohmann::ordered_json failureJson(const std::string &command, const std::string &why) {
    return unsentJson(command, Status::failed, why);
}

} // namespace cimom
