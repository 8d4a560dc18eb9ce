// The one place where handlers meet their rows of the route table. A row without a handler
// answers 501 "not_built"; attaching one here removes it from that list.
#include "app/appcore.h"
#include "app/diagroutes.h"
#include "app/docroutes.h"
#include "app/formularoutes.h"
#include "app/mirrorframe.h"
#include "app/pages.h"
#include "app/photoroutes.h"
#include "app/settingsroutes.h"
#include "app/slideroutes.h"
#include "app/statusroutes.h"
#include "support/formulalog.h"

namespace qbl::appcore {

void attach_handlers(httpapp::App &app) {
  pages::attach(app, PORT);
  app.attach("api_ui_state", api_ui_state);
  app.attach("api_window_mode", api_window_mode);
  formularoutes::attach(app, formulalog::process_log(), _push_to_window);
  slideroutes::attach(app, formulalog::process_log(), _push_to_window);
  mirrorframe::attach(app);
  docroutes::attach(app, formulalog::process_log(), _push_to_window);
  photoroutes::attach(app, formulalog::process_log());
  settingsroutes::attach(app, {APP_VERSION, _local_reason});
  statusroutes::attach(app);
  diagroutes::attach(app, {APP_NAME, APP_VERSION, PROTOCOL_VERSION, PORT});
}

} // namespace qbl::appcore
