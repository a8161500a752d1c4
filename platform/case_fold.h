// Unicode simple case folding: the one-to-one mappings of CaseFolding.txt
// (statuses C and S), so that names written in either case are one name.
#pragma once

namespace platform {

// The folded form of a code point; itself when it has none. Mappings that
// would turn one character into several (ß into "ss") are not simple and are
// left out, as are the Turkic special cases.
char32_t SimpleCaseFold(char32_t cp);

}  // namespace platform
