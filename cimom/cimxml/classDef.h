// classDef.h: the class definitions the front end announces, read from a
// small MOF text at start-up. GetClass answers from them, and they give each
// property of a request or an answer its type and key flag.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cimxml {

enum class CimType { String, Boolean };

struct PropertyDef {
    std::string name;
    CimType type;
    bool key;
};

struct ClassDef {
    std::string name;
    std::vector<PropertyDef> properties; // in declaration order

    // The property of that name (case-insensitive), or null.
    const PropertyDef *find(std::string_view propertyName) const noexcept;
};

// The one class of a MOF text; nullopt with a reason (and line) in *error.
std::optional<ClassDef> parseMof(std::string_view text, std::string *error);

// The MOF text of Vellmar_UserHomeDirectory.mof, built into the program.
const char *builtInClassText() noexcept;

const char *cimTypeName(CimType type) noexcept;

} // namespace cimxml
