#include "foundation/userfaults.h"

namespace qbl::userfaults {

UserFacingError::UserFacingError(std::string message, std::string hint,
                                 std::optional<std::string> code, std::optional<int> status)
    : message_(std::move(message)), hint_(std::move(hint)), code_(code.value_or("")),
      status_(status.value_or(0)) {}

nlohmann::ordered_json UserFacingError::to_dict() const {
  nlohmann::ordered_json d;
  d["ok"] = false;
  d["error"] = message_;
  d["hint"] = hint_;
  d["code"] = code();
  return d;
}

} // namespace qbl::userfaults
