#pragma once
// The photo routes of the tablet: formula regions proposed in a photo, recognised box by box,
// and the ticked formulas inserted into the slide or the writer in one office task.
#include "app/httpapp.h"
#include "support/formulalog.h"

namespace qbl::photoroutes {

void attach(httpapp::App &app, formulalog::Log &log);

} // namespace qbl::photoroutes
