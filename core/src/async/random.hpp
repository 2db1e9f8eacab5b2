#pragma once

namespace tarnel::async {

/// A uniform number in [0, 1) from the calling thread's own generator. Not for secrets.
double random_fraction();

}  // namespace tarnel::async
