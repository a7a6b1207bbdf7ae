// RequestsFuzz.cpp: the provider's entry points called with arbitrary
// records, as a hostile or broken object manager might build them: any
// class name, key lists with missing, empty or duplicated entries, names and
// values that are null, huge or full of control bytes and '%' sequences,
// and instances carrying any properties. Every call must return without a
// crash, leak no record and leave the thread's last error collectable.
//
// Input: a byte choosing the entry point, a byte of flags, then texts
// separated by NUL bytes: the class name, the keys as name and value pairs
// up to a text "\x01", then the instance's properties as pairs. A text
// "\x02" stands for null; "\x03" for a list node without a property.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzzRoot.h"

namespace {

wbemtest::Provider *provider;
std::string kept;

constexpr const char kNull[] = "\x02";
constexpr const char kEmptyNode[] = "\x03";
constexpr const char kEndOfKeys[] = "\x01";

enum Flags : uint8_t {
    kNoPath = 1,
    kNoInstance = 2,
    kUnauthorized = 4,
    kNullPathClass = 8,
    kNullInstanceClass = 16,
};

const char *textOrNull(const std::string &t) { return t == kNull ? nullptr : t.c_str(); }

// A property whose name or value may be null; the library refuses to make
// a property without a name, so that one is made and then stripped.
CCIMProperty *makeProperty(const std::string &name, const std::string &value, int isKey) {
    const char *n = textOrNull(name);
    CCIMProperty *p = cim_createProperty(n ? n : "x", CIM_TYPE_STRING, textOrNull(value), nullptr, isKey);
    if (p && !n) p->mName = nullptr;
    return p;
}

// Appends a node of its own, as a caller linking a list by hand does, whatever it holds.
void appendNode(CCIMPropertyList **head, CCIMPropertyList **last, CCIMProperty *p) {
    auto *node = static_cast<CCIMPropertyList *>(std::calloc(1, sizeof(CCIMPropertyList)));
    if (!node) {
        cim_freeProperty(p);
        return;
    }
    node->mDataObject = p;
    if (*last) (*last)->mNext = node;
    else *head = node;
    *last = node;
}

void fillList(CCIMPropertyList **head, CCIMPropertyList **last, const std::vector<std::string> &texts, size_t from,
              size_t to, int isKey) {
    for (size_t i = from; i < to; i += 2) {
        if (texts[i] == kEmptyNode) {
            appendNode(head, last, nullptr);
            --i; // a lone marker, not a pair
            continue;
        }
        appendNode(head, last, makeProperty(texts[i], i + 1 < to ? texts[i + 1] : kNull, isKey));
    }
}

struct Request {
    CCIMObjectPath *path = nullptr;
    CCIMInstance *instance = nullptr;
    const char *propertyName = nullptr;
    ~Request() {
        if (path) cim_freeObjectPath(path);
        if (instance) cim_freeInstance(instance);
    }
};

void build(Request &r, uint8_t flags, const std::vector<std::string> &texts) {
    std::string className = texts.empty() ? "Vellmar_UserHomeDirectory" : texts[0];
    size_t endOfKeys = 1;
    while (endOfKeys < texts.size() && texts[endOfKeys] != kEndOfKeys) ++endOfKeys;
    if (!(flags & kNoPath)) {
        r.path = cim_createObjectPath(className.c_str(), "root/cimv2");
        CCIMPropertyList *last = nullptr;
        fillList(&r.path->mKeyProperties, &last, texts, 1, endOfKeys, 1);
        if (flags & kNullPathClass) r.path->mName = nullptr;
    }
    if (!(flags & kNoInstance)) {
        r.instance = cim_createInstance(className.c_str());
        fillList(&r.instance->mProperties, &r.instance->mLast, texts, endOfKeys + 1, texts.size(), 0);
        if (flags & kNullInstanceClass) r.instance->mName = nullptr;
    }
    if (endOfKeys + 1 < texts.size()) r.propertyName = textOrNull(texts[endOfKeys + 1]);
}

// Calls one entry point; the operations that never succeed must answer
// zero, and a create request always answers null.
void call(wbemtest::Provider &p, uint8_t op, Request &r) {
    void *const x = reinterpret_cast<void *>(0x1);
    CCIMProperty *first = r.instance && r.instance->mProperties ? r.instance->mProperties->mDataObject : nullptr;
    bool zero = true;
    switch (op % 16) {
    case 0: zero = !p.cp_enumInstances(r.path); break;
    case 1: zero = !p.cp_enumInstanceNames(r.path); break;
    case 2: cim_freeInstance(p.cp_getInstance(r.path)); break;
    case 3: cim_freeProperty(p.cp_getProperty(r.path, r.propertyName)); break;
    case 4: zero = !p.cp_createInstance(r.path, r.instance); break;
    case 5: p.cp_setInstance(r.path, r.instance); break;
    case 6: zero = !p.cp_setProperty(r.path, first); break;
    case 7: p.cp_deleteInstance(r.path); break;
    case 8: zero = !p.cp_invokeMethod(r.path, x, x, x); break;
    case 9: zero = !p.cp_execQuery(r.path, x, x, x, x); break;
    case 10: zero = !p.cp_authorizeFilter(x, x, r.path, x); break;
    case 11: zero = !p.cp_activateFilter(x, x, r.path, x); break;
    case 12: zero = !p.cp_deactivateFilter(x, x, r.path, x); break;
    case 13: zero = !p.cp_mustPoll(x, x, r.path); break;
    case 14: zero = p.cp_getVersion() == 0x000A0017; break;
    default: break;
    }
    if (!zero) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    provider = new wbemtest::Provider();
    kept = fuzzroot::keptDir();
    if (!fuzzroot::onlyStartsWorkers(*argc, *argv)) fuzzroot::enter(kept);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    std::vector<std::string> texts;
    std::string all(reinterpret_cast<const char *>(data + 2), size - 2);
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        texts.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    long live = cim_liveRecords();
    cim_setPrincipal(data[1] & kUnauthorized ? "nobody" : "root");
    {
        Request r;
        build(r, data[1], texts);
        call(*provider, data[0], r);
        // The slot hands over at most one exception, then is empty.
        wbemtest::takeLastError(provider->cp_getLastError);
        if (provider->cp_getLastError() != nullptr) __builtin_trap();
    }
    cim_setPrincipal(nullptr);
    if (cim_liveRecords() != live) __builtin_trap(); // a record leaked or was freed twice
    fuzzroot::reset(kept);
    return 0;
}
