#pragma once

// The printed form of values in messages and logs, one rule for the whole system:
//
// - quote(text): the text between single quotes, or between double quotes when it holds a
//   single quote and no double quote; a backslash before a backslash or the enclosing quote;
//   tab, line feed and carriage return as \t, \n and \r; other non-printable characters as
//   \xNN, \uNNNN or \UNNNNNNNN. Printable non-ASCII characters stay as they are.
// - repr(value): a text quoted, a number in decimal (floats in their shortest round-trip form,
//   always with a fraction or exponent: 1.0, 1e-05), no value as None, booleans as True and
//   False, lists as ['a', 1] and maps as {'k': 'v'}.
// - str(value): a text unchanged, anything else as repr.
//
// All functions are pure and thread safe.

#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/value.hpp"

namespace kesto {

std::string quote(std::string_view text);
std::string repr(const Value& value);
std::string str(const Value& value);

// The shortest text that reads back as the same double, in the layout described above:
// positional notation from 1e-4 up to below 1e16, exponent notation ("1e+16", "1.5e-07")
// outside that range; "inf", "-inf" and "nan" for the special values.
std::string float_repr(double value);

// repr of a list of texts: ['a', 'b'].
std::string repr_list(const std::vector<std::string>& texts);

}  // namespace kesto
