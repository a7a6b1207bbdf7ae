// cimapiPtrs.h: owning guards for the interface library's records, for the
// C++ code on either side of the C interface (object manager, providers,
// tests), so that every road out of a scope releases what it made or was
// handed. Header-only and internal: neither part of cimapi.h nor exported.
#pragma once

#include <memory>

#include "cimapi.h"

struct ObjectPathDeleter {
    void operator()(CCIMObjectPath *p) const noexcept { cim_freeObjectPath(p); }
};
using ObjectPathPtr = std::unique_ptr<CCIMObjectPath, ObjectPathDeleter>;

struct InstanceDeleter {
    void operator()(CCIMInstance *i) const noexcept { cim_freeInstance(i); }
};
using InstancePtr = std::unique_ptr<CCIMInstance, InstanceDeleter>;

struct PropertyDeleter {
    void operator()(CCIMProperty *p) const noexcept { cim_freeProperty(p); }
};
using PropertyPtr = std::unique_ptr<CCIMProperty, PropertyDeleter>;

struct ExceptionDeleter {
    void operator()(CCIMException *e) const noexcept { cim_freeCIMException(e); }
};
using ExceptionPtr = std::unique_ptr<CCIMException, ExceptionDeleter>;
