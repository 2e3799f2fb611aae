// The one way a message reaches the platform log: error priority, tag "qen-utils".
#pragma once

namespace qen {

inline constexpr char kLogTag[] = "qen-utils";

// Writes one message; errno is the same afterwards as before, so a caller may log and then
// still report or test the error that made it log.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qen

#define QEN_LOG(...) ::qen::Log(__VA_ARGS__)
