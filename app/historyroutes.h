#pragma once
// The formula history routes: list, delete one entry, clear.
#include "app/httpapp.h"
#include "support/formulalog.h"

namespace qbl::historyroutes {

// Attaches "history", "delete_history" and "clear_history" over the given history.
void attach(httpapp::App &app, formulalog::Log &log);

} // namespace qbl::historyroutes
