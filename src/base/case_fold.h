#pragma once
// Texts compared without regard to letter case, by Unicode simple case
// folding: each code point stands for its one-code-point folded form, so
// "ſ" (U+017F) matches "s" and the Kelvin sign (U+212A) matches "k", while
// "ß" does not match "ss" (that folding changes the length).

#include <string_view>

namespace tarvok {

// The code point `cp` folds to; itself when it has no simple folding.
char32_t simpleCaseFold(char32_t cp);

// Whether `a` and `b` are the same once every code point of each is folded.
// A byte that is not part of valid UTF-8 matches only the same byte.
bool equalCaseFolded(std::string_view a, std::string_view b);

}  // namespace tarvok
