// The event log's C++ side that tests and benchmarks reach past the C
// surface: the retry pause, the limit in force and a writer whose per-record
// sync can be switched off.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace velq::eventlog {

// Pause between two attempts to open or lock a log (one second).
void SetRetryPause(std::chrono::nanoseconds pause);
std::chrono::nanoseconds RetryPause();

// The process-wide size limit in force for a write.
void SetSizeLimit(int limit);
int SizeLimit();

// VELQLogWrite; without syncEachRecord the record is not synced before the
// tail that makes it visible is stored.
int WriteEvent(const char* path, int level, uint32_t id, const std::array<const char*, 4>& args,
               bool syncEachRecord);

// The log file of a class as the writer finds it: the settings file's key,
// else the class's default path; empty for a class without a log.
std::string ClassLogPath(int logClass);

}  // namespace velq::eventlog
