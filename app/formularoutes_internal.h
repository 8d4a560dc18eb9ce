#pragma once
// What the two halves of the formula routes share inside the module.
#include "app/formularoutes.h"

namespace qbl::formularoutes::detail {

// The engine label of a result as a reply value: the label, or null.
J label_json(const recognizer::RecognitionResult &res);
// Converts on the calling (request) thread, then inserts with one COM task; the window label
// or the writer's detail text, with the file name of the document that received the formula.
struct WriterInsert {
  std::string detail;
  std::string document;
};
std::string insert_into_ppt(const std::string &latex);
WriterInsert insert_into_word(const std::string &latex);
// Attaches api_mobile_action, api_text_action, recognize_upload and tablet_insert.
void attach_tablet(httpapp::App &app, formulalog::Log &log, Push push);

} // namespace qbl::formularoutes::detail
