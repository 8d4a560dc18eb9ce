/*
 * Compiles the JSON instantiation that the header declares extern.
 */
#include "app/sharedpoll.h"

namespace qbl::sharedpoll {

template class Shared<J>;

} // namespace qbl::sharedpoll
