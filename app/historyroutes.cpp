/*
 * Answers the history requests straight from the log passed to attach, which the handlers hold by
 * reference, so it must outlive them.
 */
#include "app/historyroutes.h"

#include "app/apiguard.h"
#include "foundation/userfaults.h"
#include "support/text.h"

namespace qbl::historyroutes {

using J = nlohmann::ordered_json;

void attach(httpapp::App &app, formulalog::Log &log) {
  app.attach("history", [&log](httpapp::Call &c) {
    J limit = formulalog::DEFAULT_LIMIT;
    // A limit from the query is passed on as text, the default as it is; reading either is left to
    // list_recent.
    if (c.req.has_param("limit"))
      limit = c.req.get_param_value("limit");
    httpapp::reply_json(c.res, J{{"ok", true}, {"items", log.list_recent(limit)}});
  });
  app.attach("delete_history", [&log](httpapp::Call &c) {
    auto body = apiguard::_json_body(c.req);
    std::string id;
    if (body.contains("id")) {
      const auto &v = body["id"];
      // A numeric id such as 12 becomes "12", while null becomes empty and is refused as missing.
      id = v.is_string() ? v.get<std::string>() : v.is_null() ? std::string() : v.dump();
    }
    id = text::strip(id);
    if (id.empty())
      throw userfaults::BadInput("缺少历史记录 ID", "", "bad_input");
    if (!log.remove(id))
      throw userfaults::UserFacingError("这条历史记录已不存在", "刷新一下列表", "not_found", 404);
    httpapp::reply_json(c.res, J{{"ok", true}});
  });
  app.attach("clear_history", [&log](httpapp::Call &c) {
    log.clear();
    httpapp::reply_json(c.res, J{{"ok", true}});
  });
}

} // namespace qbl::historyroutes
