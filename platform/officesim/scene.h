#pragma once
// Which of the suite's document windows is in front on the simulated desktop: after start the
// one the user opened last (or the one scene.json names under "front"), later the one the user
// names there, as clicking its window would on Windows. The programs' calls run on the thread
// that drives them (the COM worker); scene_front_changed only reads the file.
#include <optional>
#include <string>

namespace qbl::officesim {

// Brings the window of the open document or presentation of that Name to the front and gives
// it the focus, its program showing it; false (with a warning) when none of that name is open.
bool bring_document_to_front(const std::string &name);
// The desktop once the documents of the folder are open: scene.json's "front" in front, else
// the document opened last (a presentation, as they open after the writer's documents).
void front_after_start();
// scene.json's "front" once after each change of the file (front_after_start has seen the file
// as it was at start); nullopt while it stays as it was, or when it names nothing.
std::optional<std::string> scene_front_changed();

} // namespace qbl::officesim
