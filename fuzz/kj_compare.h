// Force-included (-include) into every translation unit of the clang fuzz
// build, never into the g++ builds.
//
// Cap'n Proto 0.9.2 compares `const char*` with kj::StringPtr and kj::String
// inside its own headers and, in C++20 mode, leaves that to the reversed
// member operators. clang 16 and later give a member operator== that has a
// matching operator!= no reversed candidate, so those comparisons find no
// operator at all. These free operators restore them; each calls the member
// operator explicitly, so none of them can pick itself again. Before C++20
// kj declares them itself.
#pragma once

#include <kj/string.h>

#if __cpp_impl_three_way_comparison
namespace kj {

inline bool operator==(const char* a, const StringPtr& b) { return b.operator==(StringPtr(a)); }
inline bool operator!=(const char* a, const StringPtr& b) { return b.operator!=(StringPtr(a)); }
inline bool operator==(const char* a, const String& b) { return b.operator==(StringPtr(a)); }
inline bool operator!=(const char* a, const String& b) { return b.operator!=(StringPtr(a)); }

}  // namespace kj
#endif
