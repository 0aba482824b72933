// A logger that keeps its lines in memory, for tests that look at the log.
#pragma once

#include "support/log_capture.h"

namespace orvik::testing {

using MemorySink = CaptureSink;

}  // namespace orvik::testing
