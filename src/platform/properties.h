// System property read: the platform's property call on a device, a file-backed stand-in on
// a host (see properties.cpp).
#pragma once

namespace qen {

// The platform's maximum property value length, terminator included.
inline constexpr int kPropertyValueMax = 92;

// Fills `value` (kPropertyValueMax bytes) with the property's value, or with `default_value`
// when the property is not set or is empty. Returns the length of what was stored.
int PropertyGet(const char* key, char* value, const char* default_value);

}  // namespace qen
