#pragma once

namespace vekko {

// Runs the application until its window closes, then ends the process.
[[noreturn]] void run();

}  // namespace vekko
