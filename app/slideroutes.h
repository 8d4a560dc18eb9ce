#pragma once
// The slide mirror and slide editing routes of the tablet: the long-polled slide state and its
// picture, tap location, insertion at a target, the edits of the last insertion and of shapes,
// page turns, and the photo as a picture.
#include "app/httpapp.h"
#include "support/formulalog.h"

#include <functional>
#include <string>

namespace qbl::slideroutes {

inline constexpr double PPT_LONGPOLL_STEP = 0.15;
inline constexpr int LONGPOLL_MAX_MS = 2000;
inline constexpr double SNAPSHOT_TIMEOUT = 10.0;

// The poll's wait in milliseconds: 0..LONGPOLL_MAX_MS, 0 for absent or unreadable text.
int _wait_ms(const std::string &text);

// Snapshot attempts the state polls made so far, shared among the polls that wait together
// (for tests).
long _snapshot_attempts();

using Push = std::function<void(const std::string &latex)>;
void attach(httpapp::App &app, formulalog::Log &log, Push push = {});

} // namespace qbl::slideroutes
