#include "cimapi.h"
