/* Compiled as C: the interface header must stay C. */
#include "cimapi.h"
