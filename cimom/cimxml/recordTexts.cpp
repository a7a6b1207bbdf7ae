// recordTexts.cpp: the provider's records and a request's values as the
// plain name and text pairs an answer is written from.
#include "recordTexts.h"

namespace cimxml {

std::vector<PropertyText> textsOf(const CCIMInstance *inst) {
    std::vector<PropertyText> texts;
    for (size_t i = 0; i < cim_propertyCount(inst); ++i) {
        const CCIMProperty *p = cim_propertyAt(inst, i);
        if (!p || !p->mName) continue;
        texts.push_back({p->mName, p->mValue ? std::optional<std::string>(p->mValue) : std::nullopt});
    }
    return texts;
}

std::vector<PropertyText> textsOf(const CCIMObjectPath *path) {
    std::vector<PropertyText> texts;
    for (const CCIMPropertyList *n = path->mKeyProperties; n; n = n->mNext) {
        const CCIMProperty *p = n->mDataObject;
        if (p && p->mName)
            texts.push_back({p->mName, p->mValue ? std::optional<std::string>(p->mValue) : std::nullopt});
    }
    return texts;
}

std::vector<PropertyText> textsOf(const ObjectValue &value) {
    std::vector<PropertyText> texts;
    for (const auto &p : value.properties) texts.push_back({p.name, p.value});
    return texts;
}

} // namespace cimxml
