// A second launch in miniature: sets the running instance's show event and exits 0 when it
// was set, 1 when there was none.
#include "shell/tray.h"

int main() { return qbl::tray::signal_show() ? 0 : 1; }
