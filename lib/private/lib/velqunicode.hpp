// Internals of the Unicode helpers shared with other library modules and
// with the tests.
#pragma once

#include <string_view>

namespace velq::unicode {

// Argument check of the buffer-filling calls: a source, a size not negative,
// and a buffer whenever the size is positive (else ERR_BAD_PARAMETERS).
bool CheckBufferArgs(const char* src, const char* dst, int cbDst);

// Delivers a result by the length query convention.
int Deliver(std::string_view result, char* dst, int cbDst);

// ICU's name for a converter name of the code page table: the appliance's
// "velq_" names resolve to ICU's standard converters; others pass through.
const char* IcuConverterName(const char* name);

// Test seam: makes the slot of a code page index open `name` from now on
// (nullptr restores the table's name) and drops the slot's cached converter.
void OverrideConverterName(int index, const char* name);

}  // namespace velq::unicode
