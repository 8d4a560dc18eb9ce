// Uses the slide model, as the photo insertion does.
#include "office/slidestate.h"
