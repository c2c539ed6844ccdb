#pragma once

// True in the build with AddressSanitizer: there LeakSanitizer must stop and
// read the worker at its end (ptrace from a helper task it clones, /proc),
// so the worker stays dumpable and its filter lets that through. The
// production build never has it.
namespace kiv::privsep {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace kiv::privsep
