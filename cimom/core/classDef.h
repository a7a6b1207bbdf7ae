// classDef.h: the class definition the front ends share, read from a small
// MOF text. The server's GetClass and class enumerations answer from it, it
// gives each property of a request or an answer its type and key flag, and
// the command line takes its property types from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cimom {

enum class CimType { String, Boolean };

struct PropertyDef {
    std::string name;
    CimType type;
    bool key;
    std::string description; // the Description qualifier; empty when there is none
};

struct ClassDef {
    std::string name;
    std::string description;
    std::vector<PropertyDef> properties; // in declaration order

    // The property of that name (case-insensitive), or null.
    const PropertyDef *find(std::string_view propertyName) const noexcept;
};

// The one class of a MOF text; nullopt with a reason (and line) in *error.
std::optional<ClassDef> parseMof(std::string_view text, std::string *error);

// The MOF text of Vellmar_UserHomeDirectory.mof, built into the program.
const char *builtInClassText() noexcept;
// That text read once; throws std::logic_error naming the fault when it
// cannot be read, which a build whose tests passed never does.
const ClassDef &builtInClass();

const char *cimTypeName(CimType type) noexcept;

} // namespace cimom
