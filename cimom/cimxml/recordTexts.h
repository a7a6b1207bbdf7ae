// recordTexts.h: the names and texts of an instance, of a path's keys and
// of a request's instance, in their order, for an answer to be written from.
#pragma once

#include <vector>

#include "cimRequest.h"
#include "cimResponse.h"
#include "cimapi.h"

namespace cimxml {

std::vector<PropertyText> textsOf(const CCIMInstance *inst);
std::vector<PropertyText> textsOf(const CCIMObjectPath *path);
std::vector<PropertyText> textsOf(const ObjectValue &value);

} // namespace cimxml
