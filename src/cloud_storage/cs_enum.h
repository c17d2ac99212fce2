// An enumeration as the int a C caller put there: a C program may pass any value, and reading
// it through the enumeration type is undefined behaviour for values the type does not hold.
#ifndef CLOUD_STORAGE_CS_ENUM_H_
#define CLOUD_STORAGE_CS_ENUM_H_

#include <string.h>

template <typename E>
int cs_enum_int(const E &e) {
    static_assert(sizeof(E) == sizeof(int), "the public enumerations are int-sized");
    int v;
    memcpy(&v, &e, sizeof(v));
    return v;
}

#endif  // CLOUD_STORAGE_CS_ENUM_H_
