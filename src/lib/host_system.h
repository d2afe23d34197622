#pragma once
// Which desktop the shell runs on decides the dialog program, the URL opener
// and the AAC encoder; both forms are plain code so either can be tested.

namespace vekko {

enum class HostSystem { MacOS, Linux };

#ifdef __APPLE__
inline constexpr HostSystem kHostSystem = HostSystem::MacOS;
#else
inline constexpr HostSystem kHostSystem = HostSystem::Linux;
#endif

}  // namespace vekko
