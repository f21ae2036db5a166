// Libraries of the system opened on first use rather than linked, so that a start maps none
// of them (the package depends on each by name).
#pragma once

#include <dlfcn.h>

// The library by its soname, resolved at once and kept to itself; never closed. Null when it
// is not there.
inline void* open_system_library(const char* soname) {
  return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

// Points `function` at the library's `name`; false when it has none.
template <class Function>
bool find_function(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}
