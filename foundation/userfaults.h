#pragma once
// The one error type that reaches users, its five kinds, and the translation of any error into
// the record the replies, the start-up error box and the relay results carry.
#include <exception>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::userfaults {

// A condition the user can act on: a Chinese sentence, the next step, a code and an HTTP status.
class UserFacingError : public std::exception {
public:
  explicit UserFacingError(std::string message, std::string hint = {},
                           std::optional<std::string> code = std::nullopt,
                           std::optional<int> status = std::nullopt);
  const char *what() const noexcept override { return message_.c_str(); }

  const std::string &message() const { return message_; }
  const std::string &hint() const { return hint_; }
  // The given code, or the kind's default.
  std::string code() const { return code_.empty() ? default_code() : code_; }
  // The given status, or the kind's default.
  int status() const { return status_ != 0 ? status_ : default_status(); }

  // {ok: false, error, hint, code} in that order; never the status.
  virtual nlohmann::ordered_json to_dict() const;

  // Type-level defaults; each kind overrides both.
  virtual std::string default_code() const { return "error"; }
  virtual int default_status() const { return 400; }
  // Names of this type and its bases, most derived first ("UserFacingError" last).
  virtual std::vector<std::string> type_chain() const { return {"UserFacingError"}; }

private:
  std::string message_;
  std::string hint_;
  std::string code_;
  int status_ = 0;
};

#define QBL_USER_FAULT_KIND(Name, Code, Status)                                                    \
  class Name : public UserFacingError {                                                            \
  public:                                                                                          \
    using UserFacingError::UserFacingError;                                                        \
    std::string default_code() const override { return Code; }                                     \
    int default_status() const override { return Status; }                                         \
    std::vector<std::string> type_chain() const override { return {#Name, "UserFacingError"}; }    \
  };

QBL_USER_FAULT_KIND(NotReady, "not_ready", 409)
QBL_USER_FAULT_KIND(Busy, "busy", 503)
QBL_USER_FAULT_KIND(Unauthorized, "unauthorized", 401)
QBL_USER_FAULT_KIND(Forbidden, "forbidden", 403)
QBL_USER_FAULT_KIND(BadInput, "bad_input", 400)
#undef QBL_USER_FAULT_KIND

// The ErrorRecord of any error: {ok, error, hint, code, status}, by the fixed rule table.
nlohmann::ordered_json friendly(const std::exception_ptr &error);
// The same for the error being handled now (inside a catch block).
nlohmann::ordered_json friendly();
// True when the error's type, or one of its base types, has one of the names: the short name
// ("ComError") or the full one ("qbl::errors::ComError").
bool _is(const std::exception_ptr &error, std::initializer_list<std::string_view> names);
// The namespace that declares the error's type ("qbl::errors", "std"); "" for none.
std::string _module_of(const std::exception_ptr &error);
// True as soon as one character lies in U+4E00..U+9FFF.
bool _looks_chinese(std::string_view text);

} // namespace qbl::userfaults
