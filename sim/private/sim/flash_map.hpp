// `velq-sim map`: a picture of a simulated appliance's flash (an SVG
// drawing) with the partitions to scale, what the last update run did to
// them and what `check` finds.
#pragma once

#include <string>

namespace velq::sim {

// The drawing of ROOT's flash; false with the reason when ROOT's flash
// cannot be read.
bool DrawFlashMap(const std::string& root, std::string* svg, std::string* error);

// Draws the map into FILE through a temporary in FILE's folder and a rename,
// so a link at FILE is replaced, never followed.
bool WriteFlashMap(const std::string& root, const std::string& file, std::string* error);

}  // namespace velq::sim
