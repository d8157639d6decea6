#pragma once

// The four axes of a project's knowledge: specs, resolved bugs, DevOps work items and source
// code. One vocabulary for every layer: an axis's name, which is also its label in messages,
// its graph scope, its snapshot zone and its staging folder; its title in messages; and the
// settings that name its source folder and its collection. Pure and thread safe.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto/core/config.hpp"

namespace kesto {

enum class Axis { specs, bugs, devops, code };

// Every axis, in the order the system lists them.
inline constexpr std::array<Axis, 4> ALL_AXES{Axis::specs, Axis::bugs, Axis::devops, Axis::code};

// The axes read from prose documents (the code axis is read from source trees), in order.
inline constexpr std::array<Axis, 3> PROSE_AXES{Axis::specs, Axis::bugs, Axis::devops};

namespace axis_detail {

struct AxisNames {
  std::string_view name;
  std::string_view title;
  std::string_view source_setting;
  std::string Settings::*source;
  std::string Settings::*collection;
};

// In the order of the enumeration.
inline constexpr std::array<AxisNames, 4> NAMES{{
    {"specs", "Specs", "KESTO_SPECS_SOURCE_DIR", &Settings::specs_source_dir, &Settings::specs_collection},
    {"bugs", "Bugs", "KESTO_BUGS_SOURCE_DIR", &Settings::bugs_source_dir, &Settings::bugs_collection},
    {"devops", "DevOps", "KESTO_DEVOPS_SOURCE_DIR", &Settings::devops_source_dir, &Settings::devops_collection},
    {"code", "Code", "KESTO_CODE_SOURCE_DIR", &Settings::code_source_dir, &Settings::code_collection},
}};

constexpr const AxisNames& of(Axis axis) {
  return NAMES[static_cast<std::size_t>(axis)];
}

}  // namespace axis_detail

// "specs", "bugs", "devops" or "code".
constexpr std::string_view axis_name(Axis axis) {
  return axis_detail::of(axis).name;
}

// The axis of an exact name ("specs", "bugs", "devops", "code"), or none.
constexpr std::optional<Axis> parse_axis(std::string_view name) {
  for (Axis axis : ALL_AXES) {
    if (axis_name(axis) == name) return axis;
  }
  return std::nullopt;
}

// "Specs", "Bugs", "DevOps" or "Code": the axis at the start of a sentence.
constexpr std::string_view axis_title(Axis axis) {
  return axis_detail::of(axis).title;
}

// The variable of the axis's source folder: "KESTO_SPECS_SOURCE_DIR", "KESTO_BUGS_SOURCE_DIR",
// "KESTO_DEVOPS_SOURCE_DIR" or "KESTO_CODE_SOURCE_DIR".
constexpr std::string_view source_setting_name(Axis axis) {
  return axis_detail::of(axis).source_setting;
}

// The settings member of the axis's source folder (Settings::specs_source_dir, ...).
constexpr std::string Settings::*source_member(Axis axis) {
  return axis_detail::of(axis).source;
}

// The settings member of the axis's collection setting (Settings::specs_collection, ...): the
// last part of its collection name ("bug_memory" for bugs by default).
constexpr std::string Settings::*collection_member(Axis axis) {
  return axis_detail::of(axis).collection;
}

// The names of `axes`, in order.
template <std::size_t N>
constexpr std::array<std::string_view, N> axis_names(const std::array<Axis, N>& axes) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = axis_name(axes[i]);
  return names;
}

// The names of `axes`, in order, as texts of their own (the form a command line's choices take).
template <std::size_t N>
std::vector<std::string> axis_name_texts(const std::array<Axis, N>& axes) {
  std::vector<std::string> names;
  for (Axis axis : axes) names.emplace_back(axis_name(axis));
  return names;
}

}  // namespace kesto
