#pragma once
// Writer insertion through the hidden scratch document: the cached writer Application, the
// scratch document, and the insertion of an OMML equation at a position or at the caret.
#include "office/staqueue.h"
#include "platform/com/com.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qbl::docpaste {

inline constexpr std::string_view SCRATCH_NAME = "qblsuite_scratch.docx";
inline constexpr std::string_view TARGET = "Word/WPS Writer";

// The cached writer Application (a null object when none) and its replacement; the binding
// stores the Application it bound here.
com::Object _app();
void _set_app(const com::Object &app);

// The writer: the cached one while it answers, else a running one, else (launch) a new one.
com::Object _get_word(bool launch = true);
// The resident scratch document, found again or opened from its file.
com::Object _get_scratch(const com::Object &app);
// The COM warm-up: keeps app as the writer and makes its scratch document ready; raises what
// opening the scratch document raises. On the COM worker.
void prepare_scratch(const com::Object &app);
// The open document that is the program's own scratch file, or a null object.
com::Object _find_open_scratch(const com::Object &app);
void _hide_windows(const com::Object &doc);
// Writes the empty three-member package at path.
void _write_empty_docx(const std::string &path);
// The full path of this process's scratch file.
std::string scratch_path();
// True for the program's own scratch document (compared by full path).
bool is_scratch_document(const com::Object &doc);

void close_scratch();
void cleanup_files();
void shutdown();
// Reset callback: gives the cached objects up without touching them.
void abandon_cache();
std::set<std::string> _temp_files();

// A font size that Font.Size takes unchanged, or nullopt.
std::optional<double> _valid_size(const com::Variant &size);
// The OMML as one m:oMathPara element; BadInput for text that is no usable OMML.
std::string _omml_para(std::string_view omml);

struct InsertCounts {
  long before = 0; // equations in the document before the paste
  long after = 0;  // and after it
  long end = 0;    // position right behind the pasted content
};
// Builds the equation in the scratch document and pastes it at pos of doc.
InsertCounts insert_omml_into(const com::Object &app, const com::Object &doc, long pos,
                              std::string_view omml, std::optional<double> size = std::nullopt);
// The Application, Window and Document of the writer window the user sees.
struct Binding {
  com::Object app, win, doc;
};
// How the desktop insertion binds that window (the writer window binding); without one, and
// whenever it raises NotReady, the insertion takes the writer's active document.
void set_binder(std::function<Binding()> binder);

// What the writer is doing with the documents it opens itself (on this desktop, those of the
// documents folder): still opening those it started with, holding some back until memory is
// free, or neither. Handed by the composition root; without it nothing is pending.
enum class Pending { None, Opening, NoRoom };
struct DocumentsWatch {
  std::function<Pending()> pending;
  // Returns once nothing is opening any more, or after `seconds`.
  std::function<void(double seconds)> wait;
};
void set_documents_watch(DocumentsWatch watch);
// On a request's thread, before an insertion into the writer is queued: waits while the writer
// is opening its documents, at most `seconds` (the worker's time-out), so the insertion goes
// into the document the user has in front once they are open. Busy "opening" when they still
// are.
void await_documents(double seconds = staqueue::DEFAULT_CALL_TIMEOUT);

// Inserts at the caret of the writer document the user sees, replacing a selection. Without a
// writer window a blank document is started only when the writer has no document of its own
// to open; one held back for want of memory is refused "no_room".
std::string insert_omml_into_active_word(std::string_view omml);
// The file name of the document the caret insertion binds now ("" when none answers): on the
// COM worker right after an insertion, the document that received it.
std::string bound_document_name();
// A one-equation .docx in the temporary directory; its path.
std::string build_equation_docx(std::string_view omml);

} // namespace qbl::docpaste
