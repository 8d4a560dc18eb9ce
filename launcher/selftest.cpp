/*
 * Loads the shared libraries a JSON manifest lists, optionally starts Tcl/Tk, and writes one JSON
 * verdict. selftest() reads the manifest, passes each entry of "modules" to load_component and
 * collects the failures by name, then runs check_tk if asked. The verdict starts as failed and
 * turns to ok only after every step has run, so an exception on the way leaves it false with an
 * "error" text. The exit code does not carry the outcome; the result file does.
 */
#include "launcher/selftest.h"

#include <dlfcn.h>
#include <tcl.h>
#include <tk.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "support/json.h"

namespace qbl::launcher {
namespace {

using Json = nlohmann::ordered_json;

std::string error_text(const char *type, const std::string &message) {
  return std::string(type) + ": " + message;
}

// A component is the shared library libqbl_<name>.so; loading it runs its set-up.
void load_component(const std::string &name, const std::string &lib_dir) {
  // A slash would let the name choose another folder, and would make dlopen treat the bare file
  // name below as a path.
  if (name.empty() || name.find('/') != std::string::npos)
    throw std::invalid_argument("bad component name '" + name + "'");
  std::string file = "libqbl_" + name + ".so";
  // RTLD_NOW resolves all functions at once, so a missing symbol fails here instead of at a later
  // call. RTLD_GLOBAL offers this library's symbols to those loaded after it.
  void *h = dlopen((lib_dir + "/" + file).c_str(), RTLD_NOW | RTLD_GLOBAL);
  // Falls back to the loader's own search path; if this fails too, dlerror() reports this second
  // attempt, not the first.
  if (!h)
    h = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
  // Kept loaded for the rest of the (short) process, as the program keeps its components.
  if (!h)
    throw std::runtime_error(dlerror());
}

Json check_tk() {
  // The deleter frees the interpreter on each return path. fail() copies the result text into a
  // std::string first, since that text belongs to the interpreter.
  std::unique_ptr<Tcl_Interp, void (*)(Tcl_Interp *)> interp(Tcl_CreateInterp(), Tcl_DeleteInterp);
  auto fail = [&](const std::string &msg) {
    return Json{{"ok", false}, {"error", error_text("TclError", msg)}};
  };
  if (Tcl_Init(interp.get()) != TCL_OK || Tk_Init(interp.get()) != TCL_OK)
    return fail(Tcl_GetStringResult(interp.get()));
  // Tk_Init creates the main window "."; withdrawing it keeps it off the screen.
  if (Tcl_Eval(interp.get(), "wm withdraw .") != TCL_OK)
    return fail(Tcl_GetStringResult(interp.get()));
  std::string tcl = Tcl_GetVar(interp.get(), "tcl_patchLevel", TCL_GLOBAL_ONLY)
                        ? Tcl_GetVar(interp.get(), "tcl_patchLevel", TCL_GLOBAL_ONLY)
                        : "";
  std::string tk = Tcl_GetVar(interp.get(), "tk_patchLevel", TCL_GLOBAL_ONLY)
                       ? Tcl_GetVar(interp.get(), "tk_patchLevel", TCL_GLOBAL_ONLY)
                       : "";
  Tcl_Eval(interp.get(), "destroy .");
  return Json{{"ok", true}, {"tcl", tcl}, {"tk", tk}};
}

} // namespace

int selftest(const std::vector<std::string> &args, const std::string &lib_dir) {
  Json result{{"ok", false}, {"failed", Json::object()}, {"tk", nullptr}};
  try {
    if (args.empty())
      throw std::invalid_argument("no manifest path");
    std::ifstream in(args[0], std::ios::binary);
    if (!in)
      throw std::runtime_error("cannot read " + args[0]);
    std::stringstream text;
    text << in.rdbuf();
    auto manifest = Json::parse(text.str());
    if (!manifest.is_object())
      throw std::invalid_argument("the manifest is not a JSON object");
    bool all = true;
    if (manifest.contains("modules"))
      for (const auto &m : manifest["modules"]) {
        // An entry that is not a string is used as its JSON text, so 5 is looked up as libqbl_5.so
        // and reported under "5".
        std::string name = m.is_string() ? m.get<std::string>() : m.dump();
        // Caught per component, so one failure does not keep the rest from being tried.
        try {
          load_component(name, lib_dir);
        } catch (const std::exception &e) {
          result["failed"][name] = error_text("ImportError", e.what());
          all = false;
        }
      }
    // Stays true when no toolkit check is requested; "tk" is then null in the verdict.
    bool tk_ok = true;
    if (manifest.contains("tk") && json::truthy(manifest["tk"])) {
      result["tk"] = check_tk();
      tk_ok = result["tk"]["ok"].get<bool>();
    }
    result["ok"] = all && tk_ok;
  } catch (const std::exception &e) {
    std::string trace = error_text("Error", e.what());
    // Keeps the last 2000 bytes, so a longer message loses its beginning, "Error: " included.
    result["error"] = trace.size() > 2000 ? trace.substr(trace.size() - 2000) : trace;
  }
  // Without a second argument the verdict is dropped, and a result file that cannot be opened is
  // passed over silently.
  if (args.size() >= 2) {
    std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
    if (out)
      out << result.dump(1) << "\n";
  }
  return 0;
}

} // namespace qbl::launcher
