#pragma once
// How the simulated writers' frames paint themselves when captured (PrintWindow): title bar,
// ribbon, and the visible page with its text runs, equations as their linear text, pictures,
// the selection and the caret. Internal to officesim.
#include "support/zipfile.h"

#include <memory>
#include <string>
#include <vector>

namespace qbl::officesim::detail {

// Hands the frames' painter to the GDI stand-in, once for the process.
void install_painter();
// The image bytes of a picture run (its w:r with a:blip r:embed), read from the package's
// parts; empty when the run names no picture there.
std::shared_ptr<const std::string> picture_bytes(const std::string &run_xml,
                                                 const std::vector<zipfile::Member> &members);

} // namespace qbl::officesim::detail
