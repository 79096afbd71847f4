// A pipe made of two self-closing descriptors.
#pragma once

#include "unique_fd.hpp"

namespace testsupport {

using UniqueFd = veskel::UniqueFd;

// Where one output stream of a child goes: `child` becomes its descriptor,
// the test reads `parent`.
struct CaptureEnds {
    UniqueFd parent;
    UniqueFd child;
};

// A pipe with both ends close-on-exec; throws when the system has none left.
CaptureEnds make_pipe();

}  // namespace testsupport
