// The one place where handlers meet their rows of the route table. A row without a handler
// answers 501 "not_built"; attaching one here removes it from that list.
#include <fstream>
#include <sstream>

#include "app/appcore.h"
#include "app/formularoutes.h"
#include "support/formulalog.h"
#include "support/qbl_paths.h"

namespace qbl::appcore {
namespace {

// The desktop page as shipped, until the page renderer takes this route over.
void index(httpapp::Call &call) {
  std::ifstream in(qbl_paths::resource("index.html"), std::ios::binary);
  if (!in)
    throw httpapp::HttpError(404);
  std::ostringstream body;
  body << in.rdbuf();
  call.res.set_content(body.str(), "text/html; charset=utf-8");
}

// The bare identity the readiness probe and the page need.
void api_info(httpapp::Call &call) {
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["name"] = APP_NAME;
  body["version"] = APP_VERSION;
  body["port"] = PORT();
  httpapp::reply_json(call.res, body);
}

} // namespace

void attach_handlers(httpapp::App &app) {
  app.attach("index", index);
  app.attach("api_info", api_info);
  app.attach("api_ui_state", api_ui_state);
  app.attach("api_window_mode", api_window_mode);
  formularoutes::attach(app, formulalog::process_log(), _push_to_window);
}

} // namespace qbl::appcore
