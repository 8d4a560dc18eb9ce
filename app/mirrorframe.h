#pragma once
// The picture mode of the writer mirror: GET /api/mirror/meta (can the window be captured, is
// it the one formulas go into) and GET /api/mirror/frame (one JPEG frame, or 304 unchanged).
#include "app/httpapp.h"
#include "docmirror/windowgrab.h"

namespace qbl::mirrorframe {

// The capture self-test as the meta reply carries it.
nlohmann::ordered_json capture_json(const windowgrab::CaptureProbe &probe);
// The window title as X-Doc-Title carries it: UTF-8, percent-encoded.
std::string doc_title_header(const std::optional<windowgrab::WindowState> &state);
// The widest frame the tablet asked for: 600..2000, 1400 when w is absent or no integer.
int frame_width(const std::string &w);

void attach(httpapp::App &app);

} // namespace qbl::mirrorframe
