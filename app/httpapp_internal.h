#pragma once
// What the router and the server that serves it share.
namespace qbl::httpapp::detail {

// Set while a request runs through the router, so the framework's error handler leaves the
// router's own error replies alone.
extern thread_local bool t_routed;

} // namespace qbl::httpapp::detail
