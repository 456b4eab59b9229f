/*
 * Fires an armed deadline once, at or after its time.
 */
#include "input/debounce.h"

namespace hk::input {

bool Debounce::fire_if_due(double now) {
    if (!deadline_ || now < *deadline_) return false;
    deadline_.reset();
    return true;
}

}  // namespace hk::input
