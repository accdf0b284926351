// The checks of hostname_map as a whole, where one pair meets the others:
// pairs that never apply because an earlier one has replaced their name;
// public names that come out of the pairs after them still holding an
// internal name (the name the map exists to hide then goes out); public
// names that a later pair expands again (a chain of them makes a header
// grow without end); and the texts the other rules put into headers
// (brand_name, messageid_prefix, xmailer_replacement) that come out of the
// map holding an internal name or naming the server's product.
//
// Each check takes time and memory that grow with the map, not with its
// square: the names are found with the helper's own host-name search, a
// name inside another in linear time, and what a pair's public name becomes
// is worked out once and shared by the pairs that lead to it. A map that
// would still cost more than a fixed multiple of its size is followed that
// far, and the finding says where the check stopped. A finding that would
// repeat for many pairs is given for the first few, then counted.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "src/check/finding.h"
#include "src/check/value_checks.h"
#include "src/rewrite/match_patterns.h"
#include "src/settings/rewrite_settings.h"

namespace qf::check {

// The pairs the helper keeps from one hostname_map line.
struct MapLine {
  std::string_view key;  // the setting's key, as the findings name it
  std::size_t line = 0;
  std::span<const HostnamePair> pairs;
  std::span<const std::string_view> pieces;  // the piece each pair was read from
};

// Adds to `out` the findings about `map` as a whole: the pairs that never
// apply, the public names that come out holding an internal name or grow
// many times over; and for each of `texts` (the lines the helper keeps for
// brand_name, messageid_prefix and xmailer_replacement; null for one not
// set) when what it puts into headers comes out of the map holding an
// internal name, or names the server's product as the built-in patterns
// recognise it (left out without `patterns`). `map` may be empty.
void check_map_as_a_whole(const MapLine& map, std::span<const SettingLine* const> texts,
                          const CompiledPatterns* patterns, FindingList& out);

// Returns `text` with every non-overlapping occurrence of `pair.from`, left
// to right, replaced by `pair.to`: what the host-name rule makes of it, in
// time linear in the text however the name repeats itself.
// REQUIRES: `pair.from` is not empty.
std::string replace_every_name(std::string_view text, const HostnamePair& pair);

}  // namespace qf::check
