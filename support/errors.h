#pragma once
// Error families that modules raise and the error translation tells apart. They live here,
// below every module, so the translation never depends on the modules that raise them.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qbl::errors {

// Base of every error of ours that is not user-facing; `module` names the raising layer.
class Error : public std::runtime_error {
public:
  explicit Error(const std::string &what) : std::runtime_error(what) {}
};

// An operation whose allowed time ran out (the COM worker's waits among them).
class TimeoutError : public Error {
public:
  using Error::Error;
};

// A wait given up because the program is closing: the caller is answered busy, not left
// waiting for a task the exit will not wait for.
class ClosingError : public TimeoutError {
public:
  using TimeoutError::TimeoutError;
};

// A failed COM call: HRESULT and the server's description.
class ComError : public Error {
public:
  ComError(long hresult, std::string description)
      : Error(description.empty() ? "COM error" : description), hresult(hresult),
        description(std::move(description)) {}
  long hresult;
  std::string description;
};

// A failed Windows API call. Carries the error number, the failing function's name (absent
// when the raiser gave fewer than two arguments) and the error text.
class Win32Error : public Error {
public:
  Win32Error(unsigned long winerror, std::optional<std::string> funcname, std::string text)
      : Error(text), winerror(winerror), funcname(std::move(funcname)), text(std::move(text)) {}
  unsigned long winerror;
  std::optional<std::string> funcname;
  std::string text;
};

// Automation errors the office components tell apart besides ComError and Win32Error.
class MissingMemberError : public Error { // no such member, or a null object
public:
  using Error::Error;
};
class WrongTypeError : public Error { // a value of the wrong type
public:
  using Error::Error;
};
class BadValueError : public Error { // a value out of range or malformed
public:
  using Error::Error;
};
class KeyMissingError : public Error { // a required key absent from a record
public:
  using Error::Error;
};

// Data the image decoder cannot identify as an image.
class BadImageError : public Error {
public:
  using Error::Error;
};

// LaTeX the LaTeX-to-MathML converter cannot parse; the text names the problem and position.
class LatexSyntaxError : public Error {
public:
  LatexSyntaxError(const std::string &what, size_t position = 0)
      : Error(what), position(position) {}
  size_t position;
};

// A formula longer than the converter takes: a syntax error whose remedy is to shorten it.
class LatexTooLongError : public LatexSyntaxError {
public:
  using LatexSyntaxError::LatexSyntaxError;
};

// Failures of the HTTP client, by kind. TooLarge: the reply passed the bound its caller set, and
// `status` is the one it came with.
class HttpClientError : public Error {
public:
  enum class Kind { Proxy, Timeout, ConnectTimeout, ReadTimeout, Tls, TooLarge, Other };
  HttpClientError(Kind kind, const std::string &what, long status = 0)
      : Error(what), kind(kind), status(status) {}
  Kind kind;
  long status;
};

// Operating-system failures on a file: errno and the path it names (may be empty).
class OsError : public Error {
public:
  OsError(int errnum, const std::string &what, std::string path = {})
      : Error(what), errnum(errnum), path(std::move(path)) {}
  int errnum;
  std::string path;
};
class PermissionError : public OsError {
public:
  using OsError::OsError;
};
class FileNotFoundError : public OsError {
public:
  using OsError::OsError;
};

// What the error translation and the log need to know of any error, without knowing its type.
// Demangled name of the thrown object's type ("qbl::errors::ComError"); "" for a null pointer.
std::string type_name(const std::exception_ptr &error);
// That name and the names of all its base classes, most derived first.
std::vector<std::string> type_chain(const std::exception_ptr &error);
// what() of a std::exception, "" for anything else.
std::string what_of(const std::exception_ptr &error);

} // namespace qbl::errors
