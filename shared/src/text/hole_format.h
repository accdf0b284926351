// Texts with holes: a format is literal text in which each "{}" stands for
// one value, and nothing else is special. One format serves both ways: a
// writer fills it in, a reader of what was written matches it, so the two
// cannot drift apart. Pure functions; safe to call from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// Returns `format` with its holes filled by `values`, in order. Values are
// put in as they are (a "{}" inside a value is not a hole); a hole without
// a value is left empty and values beyond the last hole are dropped.
std::string fill_holes(std::string_view format, std::initializer_list<std::string_view> values);

// Reads `text` as `format` filled in: returns the value of each hole, in
// order, as views into `text`, or nothing when `text` cannot have been made
// from `format`. Where a value could itself hold the literal text that
// follows its hole, each hole but the last takes the shortest value that
// lets the rest match, so the last hole gets the remainder.
std::optional<std::vector<std::string_view>> match_holes(std::string_view format,
                                                         std::string_view text);

}  // namespace qf
