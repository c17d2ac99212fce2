// Fuzz builds define NDEBUG: checks of their own, that hold in every build.
#pragma once

#include <stdlib.h>

#define CHECK(cond)           \
    do {                      \
        if (!(cond)) abort(); \
    } while (0)
