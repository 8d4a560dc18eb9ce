#pragma once
// The document mirror's routes: the model with its long poll and pictures, taps and scrolls,
// and the edits of the writer document from the tablet.
#include "app/formularoutes.h"
#include "app/httpapp.h"
#include "support/formulalog.h"

#include <optional>
#include <string>

namespace qbl::docroutes {

using J = nlohmann::ordered_json;

inline constexpr long LONGPOLL_MAX_MS = 2000;
inline constexpr double DOC_LONGPOLL_STEP = 0.1;
inline constexpr double BUILD_TIMEOUT = 25;
inline constexpr int SCROLL_APPLY_TIMEOUT = 3;

// The wait argument in milliseconds, clamped to 0 ... LONGPOLL_MAX_MS.
long _wait_ms(const std::optional<std::string> &raw);
// The X-View text of a view record.
std::string _view_header(const J &view);
// The caret a request carries: (para, index, skip), or nothing.
std::optional<std::array<long, 3>> _caret(const std::function<J(const std::string &)> &field);

// Attaches the model, image, locate, scroll, insert, replace, undo and backspace routes.
void attach(httpapp::App &app, formulalog::Log &log, formularoutes::Push push);

} // namespace qbl::docroutes
