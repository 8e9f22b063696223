// Standard containers call this when an allocation size overflows. The C++
// runtime exports it only under a symbol version (GLIBCXX_3.4.29) that older
// systems lack, so every module carries its own copy, kept local to the module
// by exports.map, and loads against the runtime of those systems too.
#include <new>

namespace std {

void __throw_bad_array_new_length() { throw bad_array_new_length(); }

}  // namespace std
