// `velq-sim map`'s drawing: a model of the flash (sim/flash_map_model.hpp)
// laid out as an SVG picture.
#pragma once

#include <string>

#include "sim/flash_map_model.hpp"

namespace velq::sim::flashmap {

// The SVG text of the model of ROOT's flash.
std::string Draw(const FlashModel& model, const std::string& root);

}  // namespace velq::sim::flashmap
