#pragma once
// The outside services the program dials, each pointed at a closed port of this machine (port 1
// on loopback, where only a privileged program could listen), for every program a test or a
// benchmark starts: one that runs past the update check's first ten seconds, or is asked for
// something that calls out, dials no host outside this machine. A test that names one of these
// variables gives its own service in its place.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char **environ;

namespace qbl::testprogram {

inline const std::vector<std::pair<std::string, std::string>> CLOSED_SERVICES = {
    {"QBL_UPDATE_URL", "http://127.0.0.1:1/update.json"}, // the release manifest
    {"QBL_OFFICIAL_BASE", "https://127.0.0.1:1/quorbel"}, // the maker's service and its relay
    {"QBL_DEEPSEEK_BASE", "https://127.0.0.1:1/v1"},      // the chat service and its key test
    {"QBL_MODEL_SOURCES", R"([{"label": "closed", "pattern": "https://127.0.0.1:1/{name}"}])"},
};

// The closed services with the given (name, value) pairs over them.
inline std::vector<std::pair<std::string, std::string>>
closed_services_and(const std::vector<std::pair<std::string, std::string>> &given) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto &closed : CLOSED_SERVICES) {
    bool named = false;
    for (const auto &g : given)
      named = named || g.first == closed.first;
    if (!named)
      out.push_back(closed);
  }
  out.insert(out.end(), given.begin(), given.end());
  return out;
}

// This process's environment for the program as "NAME=value" entries: what it inherited, the
// closed services over that, and the given entries over both, each in place of one of its name.
inline std::vector<std::string> program_environment(const std::vector<std::string> &given) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string &e : given) {
    const auto eq = e.find('=');
    pairs.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  const auto chosen = closed_services_and(pairs);
  std::vector<std::string> out;
  for (char **e = environ; *e; ++e) {
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('='));
    bool replaced = false;
    for (const auto &c : chosen)
      replaced = replaced || c.first == name;
    if (!replaced)
      out.emplace_back(var);
  }
  for (const auto &[name, value] : chosen)
    out.push_back(name + "=" + value);
  return out;
}

} // namespace qbl::testprogram
