// The composition root: the one place that creates and connects the program's modules, in the
// order of the start-up, and the only one that knows the simulated office suite from a real one.
// Modules never register themselves when they load; they are handed here what they call.
#include "app/apiguard.h"
#include "app/appcore.h"
#include "app/docwatch.h"

#include <cstdlib>

#include "docmirror/textmap.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "office/slidepaste.h"
#include "office/slidestate.h"
#include "office/staqueue.h"
#include "office/writerframes.h"
#include "photo/imageprep.h"
#include "platform/officesim/presentation.h"
#include "platform/officesim/suite.h"
#include "recognition/glyphserver.h"
#include "recognition/hostedapi.h"

namespace qbl::appcore {

void connect_modules() {
  // Every office component drops its cached objects when the COM worker is replaced.
  staqueue::register_reset(&docpaste::abandon_cache, "docpaste.abandon_cache");
  staqueue::register_reset(&anchorfind::abandon_cache, "anchorfind.abandon_cache");
  staqueue::register_reset(&anchorfind::abandon_view_cache, "anchorfind._abandon_view_cache");
  staqueue::register_reset(&slidepaste::abandon_cache, "slidepaste.abandon_cache");
  staqueue::register_reset(&slidestate::abandon_cache, "slidestate.abandon_cache");
  staqueue::register_reset(&writerframes::abandon_cache, "writerframes.abandon_cache");
  staqueue::register_reset(&textmap::abandon_view_cache, "textmap.abandon_view_cache");
  // The presentation bridge's package files go at the process's exit, also at a quick one.
  std::atexit(&slidepaste::cleanup_files);
  std::at_quick_exit(&slidepaste::cleanup_files);
  // The desktop insertion goes into the writer window the user sees; while the writer is still
  // opening the folder's documents, or holds some back for want of memory, it waits or says so
  // rather than start a blank one.
  docpaste::set_binder([] { return anchorfind::resolve_window(); });
  docpaste::set_documents_watch({[] {
                                   switch (docwatch::state(".docx")) {
                                   case docwatch::State::Opening:
                                     return docpaste::Pending::Opening;
                                   case docwatch::State::WaitingRoom:
                                     return docpaste::Pending::NoRoom;
                                   case docwatch::State::Idle:
                                     break;
                                   }
                                   return docpaste::Pending::None;
                                 },
                                 [](double seconds) { docwatch::wait_started(seconds); }});
  // An insertion into the presentation waits the same way for the folder's decks; with none
  // there to open it is answered at once.
  slidepaste::set_decks_watch({[] {
                                 return docwatch::state(".pptx") == docwatch::State::Opening &&
                                        !officesim::folder_files(".pptx").empty();
                               },
                               [](double seconds) { docwatch::wait_started(seconds); }});
  // A document or deck closed because its file left takes what the tablet was shown of it
  // along, at the close itself, so no route answers from what it held.
  officesim::on_closed_as_left({textmap::forget_document, slidestate::forget_shown});
  // A refusal that finds no document or deck names what became of the folder's files.
  apiguard::set_cause_namer(docwatch::named_cause);
  // Photos put on a slide are read, upright, by the photo pipeline.
  slidestate::set_photo_reader([](std::span<const std::uint8_t> bytes) {
    return imageprep::upright(imageprep::decode(bytes));
  });
  // The local engine behind the recognizer is the local model server.
  glyphserver::install_local_provider();
  // The online service sees the program's version in its client header.
  hostedapi::set_app_version(APP_VERSION);
}

void start_office_suite() {
  // Here the office programs are simulated inside the program; their documents live in the
  // data folder, so every change can be opened in a real office program.
  officesim::install();
  officesim::install_presentation();
  // Until the watch has opened them, the folder's documents are still to come.
  docwatch::expect_start();
}

void open_office_documents() {
  // The office programs open the folder's documents themselves, behind the program that is up.
  docwatch::start();
}

} // namespace qbl::appcore
