// Which known setting a mistyped key most likely means, for the "did you
// mean" of the configuration check. The known keys are those of the
// settings table.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace qf::check {

// Returns the first word of `text`: up to a ":" or a blank.
std::string_view first_word(std::string_view text);

// Returns the known key that the lower-case `key` most likely means: the
// same words joined otherwise, a unique start of at least five letters, or
// a few typing slips away (about one per four letters of the known key);
// nothing when none is near. The view is of the settings table.
std::optional<std::string_view> nearest_known_key(std::string_view key);

// Returns the key meant by the lower-case key `lower_key` as
// nearest_known_key does, or else the one its first word names or most
// likely means.
std::optional<std::string_view> suggested_key(std::string_view lower_key);

}  // namespace qf::check
