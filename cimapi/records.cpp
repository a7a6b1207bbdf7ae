// records.cpp: instances, properties and object paths, their ownership and
// copies, and the count of records alive that the leak checks read.
//
// Each record is one allocation: the record, then the texts it was made
// with. A property's block also holds the list node that links it into the
// one instance or path that owns it, so a whole instance costs one
// allocation per property and one for itself.

#include "cimapiInternal.h"

#include <atomic>
#include <cstddef>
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

// ---- texts inside a block ------------------------------------------------------

// The bytes a text takes in a block, its end included; none for NULL.
size_t textBytes(const char *text) noexcept { return text ? std::strlen(text) + 1 : 0; }

// Copies the text to `at` and returns it, or NULL for NULL; `at` moves past it.
char *placeText(const char *text, char *&at) noexcept {
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    char *placed = static_cast<char *>(std::memcpy(at, text, n));
    at += n;
    return placed;
}

// A caller may point a record's text at one of its own from malloc; the
// record frees that one, while its own copy goes with the block.
void freeReplacedText(char *text, const char *own) noexcept {
    if (text != own) std::free(text);
}

// The texts of a block start right after its header.
template <typename Block>
char *textsOf(Block *block) noexcept {
    return reinterpret_cast<char *>(block + 1);
}

// ---- properties ---------------------------------------------------------------

// The property comes first, so a CCIMProperty pointer is its block's address.
// The node's mDataObject is set while an instance or path owns the property.
struct PropertyBlock {
    CCIMProperty property;
    CCIMPropertyList node;
    char *ownValue;
};

PropertyBlock *blockOf(CCIMProperty *property) noexcept { return reinterpret_cast<PropertyBlock *>(property); }

CCIMInstance *copyInstance(const CCIMInstance *instance) noexcept;
void freeInstance(CCIMInstance *instance) noexcept;

void freeProperty(CCIMProperty *property) noexcept {
    if (!property) return;
    PropertyBlock *block = blockOf(property);
    freeReplacedText(property->mName, textsOf(block));
    freeReplacedText(property->mValue, block->ownValue);
    freeInstance(property->mEmbeddedInstance);
    std::free(block);
    countRecords(-1);
}

// The property owns a copy of the embedded instance, so a property copied out
// of an instance never points into a record someone else frees.
CCIMProperty *newProperty(const char *name, int type, const char *value, const CCIMInstance *embedded,
                          int isKey) noexcept {
    if (!name) return nullptr;
    auto *block = static_cast<PropertyBlock *>(std::malloc(sizeof(PropertyBlock) + textBytes(name) + textBytes(value)));
    if (!block) return nullptr;
    char *at = textsOf(block);
    CCIMProperty &p = block->property;
    p.mName = placeText(name, at);
    p.mPropertyType = type;
    p.mValue = block->ownValue = placeText(value, at);
    p.mKeyProperty = isKey;
    p.mEmbeddedInstance = nullptr;
    block->node = {};
    countRecords(1);
    if (embedded) {
        p.mEmbeddedInstance = copyInstance(embedded);
        if (!p.mEmbeddedInstance) {
            freeProperty(&p);
            return nullptr;
        }
    }
    return &p;
}

CCIMProperty *copyProperty(const CCIMProperty *p) noexcept {
    return newProperty(p->mName, p->mPropertyType, p->mValue, p->mEmbeddedInstance, p->mKeyProperty);
}

// A list may also hold nodes a caller allocated and linked in by hand; those
// are freed on their own, a property's own node with its block.
void freeList(CCIMPropertyList *node) noexcept {
    while (node) {
        CCIMPropertyList *next = node->mNext;
        CCIMProperty *property = node->mDataObject;
        if (!property || &blockOf(property)->node != node) std::free(node);
        freeProperty(property);
        node = next;
    }
}

// Appends the property through its own node; a property that an instance or
// path owns already is refused, so no record is ever freed twice.
bool appendProperty(CCIMPropertyList **head, CCIMPropertyList **last, CCIMProperty *property) noexcept {
    if (!property || !property->mName) return false;
    CCIMPropertyList *node = &blockOf(property)->node;
    if (node->mDataObject) return false;
    node->mDataObject = property;
    node->mNext = nullptr;
    if (*last) (*last)->mNext = node;
    else *head = node;
    *last = node;
    return true;
}

// ---- instances ------------------------------------------------------------------

CCIMInstance *newInstance(const char *className) noexcept {
    if (!className) return nullptr;
    auto *inst = static_cast<CCIMInstance *>(std::malloc(sizeof(CCIMInstance) + textBytes(className)));
    if (!inst) return nullptr;
    char *at = textsOf(inst);
    inst->mName = placeText(className, at);
    inst->mProperties = inst->mLast = nullptr;
    countRecords(1);
    return inst;
}

void freeInstance(CCIMInstance *instance) noexcept {
    if (!instance) return;
    freeList(instance->mProperties);
    freeReplacedText(instance->mName, textsOf(instance));
    std::free(instance);
    countRecords(-1);
}

bool addToInstance(CCIMInstance *instance, CCIMProperty *property) noexcept {
    if (!instance) return false;
    return appendProperty(&instance->mProperties, &instance->mLast, property);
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

// ---- object paths ------------------------------------------------------------------

struct ObjectPathBlock {
    CCIMObjectPath path;
    char *ownNameSpace;
};

ObjectPathBlock *blockOf(CCIMObjectPath *path) noexcept { return reinterpret_cast<ObjectPathBlock *>(path); }

CCIMObjectPath *newObjectPath(const char *className, const char *nameSpace) noexcept {
    if (!className) return nullptr;
    auto *block = static_cast<ObjectPathBlock *>(
        std::malloc(sizeof(ObjectPathBlock) + textBytes(className) + textBytes(nameSpace)));
    if (!block) return nullptr;
    char *at = textsOf(block);
    block->path.mName = placeText(className, at);
    block->path.mNameSpace = block->ownNameSpace = placeText(nameSpace, at);
    block->path.mKeyProperties = nullptr;
    countRecords(1);
    return &block->path;
}

bool addKey(CCIMObjectPath *path, CCIMProperty *property) noexcept {
    if (!path) return false;
    CCIMPropertyList *last = path->mKeyProperties;
    while (last && last->mNext) last = last->mNext;
    return appendProperty(&path->mKeyProperties, &last, property);
}

void freeObjectPath(CCIMObjectPath *path) noexcept {
    if (!path) return;
    ObjectPathBlock *block = blockOf(path);
    freeList(path->mKeyProperties);
    freeReplacedText(path->mName, textsOf(block));
    freeReplacedText(path->mNameSpace, block->ownNameSpace);
    std::free(block);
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
