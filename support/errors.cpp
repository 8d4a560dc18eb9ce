/*
 * Reads the type name, base classes and message out of an exception_ptr, using the run-time type
 * records of the C++ ABI. The type is found by rethrowing, its bases by a recursive climb, and the
 * names are demangled for reading.
 */
#include "support/errors.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace qbl::errors {
namespace {

std::string demangle(const char *mangled) {
  int status = 0;
  // The demangler allocates with malloc, hence free as the deleter. If it fails, the mangled name
  // is returned.
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

const std::type_info *thrown_type(const std::exception_ptr &error) {
  if (!error)
    return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (...) {
    // The type can be asked for only while the exception is being handled, hence the rethrow.
    return abi::__cxa_current_exception_type();
  }
}

// Depth first through the class hierarchy that the type information records.
void walk(const std::type_info *t, std::vector<std::string> &out) {
  std::string name = demangle(t->name());
  // Keeps a base reached by two paths from being listed twice.
  if (std::find(out.begin(), out.end(), name) != out.end())
    return;
  out.push_back(std::move(name));
  // A single plain base is recorded in this form, several or virtual bases in the next. A class
  // without bases matches neither, which ends the climb.
  if (auto *si = dynamic_cast<const abi::__si_class_type_info *>(t)) {
    walk(si->__base_type, out);
  } else if (auto *vmi = dynamic_cast<const abi::__vmi_class_type_info *>(t)) {
    for (unsigned i = 0; i < vmi->__base_count; ++i)
      walk(vmi->__base_info[i].__base_type, out);
  }
}

} // namespace

std::string type_name(const std::exception_ptr &error) {
  const std::type_info *t = thrown_type(error);
  return t ? demangle(t->name()) : std::string();
}

std::vector<std::string> type_chain(const std::exception_ptr &error) {
  std::vector<std::string> out;
  if (const std::type_info *t = thrown_type(error))
    walk(t, out);
  return out;
}

std::string what_of(const std::exception_ptr &error) {
  if (!error)
    return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

} // namespace qbl::errors
