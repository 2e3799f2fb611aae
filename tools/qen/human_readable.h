// Sizes and times written for a person: "1.5 MiB" for the progress bar and the demo, df -h's
// "1.5K" for qen df -h, "H:MM:SS" for the time a copy took or has left. Inline and pure, so that
// qen_tool_units_test drives them without the tool.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace qen_tool {

// "1.5 MiB" and the like: whole bytes below 1 KiB, else one decimal.
inline std::string HumanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t unit = 0;
  while (bytes >= 1024.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    snprintf(text, sizeof(text), "%.0f B", bytes);
  } else {
    snprintf(text, sizeof(text), "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

// A size as df -h prints it: powers of 1024 with one letter (K, M, G, ...), rounded up, one
// decimal below 10: "512", "1.5K", "23M", "1.1G".
inline std::string DfHumanSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes);
  static const char kUnits[] = "KMGTPE";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  value /= 1024.0;
  while (value >= 1024.0 && unit + 1 < sizeof(kUnits) - 1) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  double tenths = ceil(value * 10.0) / 10.0;
  if (tenths < 10.0) {
    snprintf(text, sizeof(text), "%.1f%c", tenths, kUnits[unit]);
    return text;
  }
  double whole = ceil(value);
  if (whole >= 1024.0 && unit + 1 < sizeof(kUnits) - 1) {
    snprintf(text, sizeof(text), "1.0%c", kUnits[unit + 1]);
    return text;
  }
  snprintf(text, sizeof(text), "%.0f%c", whole, kUnits[unit]);
  return text;
}

// "H:MM:SS", hours capped at 99.
inline std::string HoursMinutesSeconds(double seconds) {
  if (seconds < 0) seconds = 0;
  unsigned long s = seconds > 359999.0 ? 359999ul : static_cast<unsigned long>(seconds + 0.5);
  char text[32];
  snprintf(text, sizeof(text), "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
  return text;
}

}  // namespace qen_tool
