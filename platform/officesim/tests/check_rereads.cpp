// Tests that drive the simulated writer check every part of a document it reads again after an
// edit against a reading of the whole.
#include "platform/officesim/writer_model.h"

namespace {
[[maybe_unused]] const bool checking = (qbl::officesim::detail::check_rereads(true), true);
} // namespace
