// Telling the reference handles when the interpreter begins to shut down.
#pragma once

namespace py {

// Registers the exit hook that sets `shutting_down` (once per process). When
// it cannot be registered, the flag is set at once, so that every handle makes
// the full test.
void watch_for_shutdown() noexcept;

}  // namespace py
