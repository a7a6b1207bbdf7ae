// records.cpp: instances, properties and object paths, their ownership and
// copies, and the count of records alive that the leak checks read.

#include "cimapiInternal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace cimapi {
namespace {

// How many records are live, spread over stripes so that threads making and
// freeing records rarely write to a shared cache line; read by summing. A
// thread keeps the stripe it was first given, and needs nothing at its end.
struct alignas(64) RecordCountStripe {
    std::atomic<long> count{0};
};
constexpr unsigned kRecordCountStripes = 64;
RecordCountStripe recordCounts[kRecordCountStripes];
std::atomic<unsigned> nextRecordCountStripe{0};

long liveRecordCount() noexcept {
    long total = 0;
    for (const RecordCountStripe &stripe : recordCounts) total += stripe.count.load(std::memory_order_relaxed);
    return total;
}

CCIMInstance *copyInstance(const CCIMInstance *instance) noexcept;
void freeInstance(CCIMInstance *instance) noexcept;

void freeProperty(CCIMProperty *property) noexcept {
    if (!property) return;
    std::free(property->mName);
    std::free(property->mValue);
    freeInstance(property->mEmbeddedInstance);
    std::free(property);
    countRecords(-1);
}

// The property owns a copy of the embedded instance, so a property copied out
// of an instance never points into a record someone else frees.
CCIMProperty *newProperty(const char *name, int type, const char *value, const CCIMInstance *embedded,
                          int isKey) noexcept {
    if (!name) return nullptr;
    auto *p = static_cast<CCIMProperty *>(std::calloc(1, sizeof(CCIMProperty)));
    if (!p) return nullptr;
    countRecords(1);
    p->mPropertyType = type;
    p->mKeyProperty = isKey;
    bool ok = copyText(name, &p->mName) && copyText(value, &p->mValue);
    if (ok && embedded) {
        p->mEmbeddedInstance = copyInstance(embedded);
        ok = p->mEmbeddedInstance != nullptr;
    }
    if (!ok) {
        freeProperty(p);
        return nullptr;
    }
    return p;
}

CCIMProperty *copyProperty(const CCIMProperty *p) noexcept {
    return newProperty(p->mName, p->mPropertyType, p->mValue, p->mEmbeddedInstance, p->mKeyProperty);
}

void freeList(CCIMPropertyList *node) noexcept {
    while (node) {
        CCIMPropertyList *next = node->mNext;
        freeProperty(node->mDataObject);
        std::free(node);
        node = next;
    }
}

// Appends a node holding the property; on failure nothing changes.
bool appendNode(CCIMPropertyList **head, CCIMPropertyList **last, CCIMProperty *property) noexcept {
    auto *node = static_cast<CCIMPropertyList *>(std::calloc(1, sizeof(CCIMPropertyList)));
    if (!node) return false;
    node->mDataObject = property;
    if (*last) (*last)->mNext = node;
    else *head = node;
    *last = node;
    return true;
}

CCIMInstance *newInstance(const char *className) noexcept {
    if (!className) return nullptr;
    auto *inst = static_cast<CCIMInstance *>(std::calloc(1, sizeof(CCIMInstance)));
    if (!inst) return nullptr;
    inst->mName = ::strdup(className);
    if (!inst->mName) {
        std::free(inst);
        return nullptr;
    }
    countRecords(1);
    return inst;
}

void freeInstance(CCIMInstance *instance) noexcept {
    if (!instance) return;
    freeList(instance->mProperties);
    std::free(instance->mName);
    std::free(instance);
    countRecords(-1);
}

bool addToInstance(CCIMInstance *instance, CCIMProperty *property) noexcept {
    if (!instance || !property || !property->mName) return false;
    return appendNode(&instance->mProperties, &instance->mLast, property);
}

CCIMInstance *copyInstance(const CCIMInstance *instance) noexcept {
    CCIMInstance *copy = newInstance(instance->mName);
    if (!copy) return nullptr;
    for (const CCIMPropertyList *n = instance->mProperties; n; n = n->mNext) {
        if (!n->mDataObject) continue;
        CCIMProperty *p = copyProperty(n->mDataObject);
        if (!p || !addToInstance(copy, p)) {
            freeProperty(p);
            freeInstance(copy);
            return nullptr;
        }
    }
    return copy;
}

// Property names compare in ASCII whatever the process's locale says.
bool sameName(const char *a, const char *b) noexcept {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
        if (!x) return true;
    }
}

CCIMProperty *findPropertyCopy(const CCIMInstance *instance, const char *name) noexcept {
    if (!instance || !name) return nullptr;
    for (const CCIMPropertyList *n = instance->mProperties; n; n = n->mNext) {
        const CCIMProperty *p = n->mDataObject;
        if (p && p->mName && sameName(p->mName, name)) return copyProperty(p);
    }
    return nullptr;
}

const CCIMProperty *propertyAt(const CCIMInstance *instance, size_t index) noexcept {
    if (!instance) return nullptr;
    for (const CCIMPropertyList *n = instance->mProperties; n; n = n->mNext) {
        if (index-- == 0) return n->mDataObject;
    }
    return nullptr;
}

CCIMObjectPath *newObjectPath(const char *className, const char *nameSpace) noexcept {
    if (!className) return nullptr;
    auto *path = static_cast<CCIMObjectPath *>(std::calloc(1, sizeof(CCIMObjectPath)));
    if (!path) return nullptr;
    if (!copyText(className, &path->mName) || !copyText(nameSpace, &path->mNameSpace)) {
        std::free(path->mName);
        std::free(path);
        return nullptr;
    }
    countRecords(1);
    return path;
}

bool addKey(CCIMObjectPath *path, CCIMProperty *property) noexcept {
    if (!path || !property || !property->mName) return false;
    CCIMPropertyList *last = path->mKeyProperties;
    while (last && last->mNext) last = last->mNext;
    return appendNode(&path->mKeyProperties, &last, property);
}

void freeObjectPath(CCIMObjectPath *path) noexcept {
    if (!path) return;
    freeList(path->mKeyProperties);
    std::free(path->mName);
    std::free(path->mNameSpace);
    std::free(path);
    countRecords(-1);
}

} // namespace

// The stripe lives in this one function, so every file that counts a record
// counts it on the calling thread's one stripe.
void countRecords(long change) noexcept {
    thread_local const unsigned stripe =
        nextRecordCountStripe.fetch_add(1, std::memory_order_relaxed) % kRecordCountStripes;
    recordCounts[stripe].count.fetch_add(change, std::memory_order_relaxed);
}

bool copyText(const char *text, char **out) noexcept {
    *out = nullptr;
    if (!text) return true;
    *out = ::strdup(text);
    return *out != nullptr;
}

} // namespace cimapi

using namespace cimapi;

CCIMInstance *cim_createInstance(const char *className) { return newInstance(className); }

CCIMProperty *cim_createProperty(const char *name, int type, const char *value, CCIMInstance *embedded,
                                 int isKey) {
    return newProperty(name, type, value, embedded, isKey);
}

int cim_addProperty(CCIMInstance *instance, CCIMProperty *property) {
    return addToInstance(instance, property) ? 1 : 0;
}

CCIMProperty *cim_getProperty(CCIMInstance *instance, const char *name) {
    return findPropertyCopy(instance, name);
}

void cim_freeProperty(CCIMProperty *property) { freeProperty(property); }

void cim_freeInstance(CCIMInstance *instance) { freeInstance(instance); }

CCIMObjectPath *cim_createObjectPath(const char *className, const char *nameSpace) {
    return newObjectPath(className, nameSpace);
}

int cim_addKey(CCIMObjectPath *path, CCIMProperty *property) { return addKey(path, property) ? 1 : 0; }

void cim_freeObjectPath(CCIMObjectPath *path) { freeObjectPath(path); }

size_t cim_propertyCount(const CCIMInstance *instance) {
    size_t count = 0;
    for (const CCIMPropertyList *n = instance ? instance->mProperties : nullptr; n; n = n->mNext) ++count;
    return count;
}

const CCIMProperty *cim_propertyAt(const CCIMInstance *instance, size_t index) {
    return propertyAt(instance, index);
}

long cim_liveRecords(void) { return liveRecordCount(); }
