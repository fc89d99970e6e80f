// The sign-in window: starts the browser sign-in and finishes it when the
// deep link arrives.
#pragma once

namespace brevora {}  // namespace brevora
