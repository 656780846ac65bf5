// Names of the runtime's own types.
//
// Each shared object links its own copy of the runtime, so each has its own function
// and coroutine types; they are named after the package that loads them
// ("sealwick.native_function"), which is what their __module__ reports.
#pragma once
#include <string>

namespace sw {

// Set once, by the package's init function, before any runtime type is created.
void set_runtime_package(const char* package);
// "<package>.<short_name>"; each type keeps its name in a static string.
std::string runtime_type_name(const char* short_name);

}  // namespace sw
