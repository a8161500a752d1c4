// Calls compiled under the strict warnings clients use (strict_warnings.cc).
#pragma once

#include <vector>

#include "recording_writer.h"

namespace clienttest {

// One call per formatting path; what each recorded.
std::vector<Call> CallWithStrictWarnings();

}  // namespace clienttest
