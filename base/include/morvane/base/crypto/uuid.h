// Version-4 UUIDs from the kernel's cryptographic random source, written as
// 36 lower-case characters in the 8-4-4-4-12 form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvane::base {

// Fills the buffer from getrandom(2); aborts only if the kernel refuses,
// which on Linux ≥ 3.17 does not happen once the pool is initialised.
void secure_random_bytes(void* out, std::size_t len);

std::string new_uuid_v4();

// True for the canonical 36-character hyphenated form (any hex case).
bool is_uuid_text(std::string_view text);

}  // namespace morvane::base
