// What a simulated board does at its next start (`velq-sim boot`): first
// what its boot loader finds on the flash, then, when that boots, the
// kernel's partitions as it lays them out, and the appliance's start
// sequence: the recovery program of an interrupted update, then the
// services.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace velq::sim::boot {

// What the boot loader found of one image it starts (the kernel, the
// ramdisk): a complete image the board was given, or not, and why.
struct ImageLook {
    std::string role;    // "kernel", "ramdisk"
    std::string window;  // its partition's name: "zImage", "rd.gz"
    bool complete = false;
    std::string text;  // what it is, or why it is none
};

struct LoaderLook {
    bool directory = false;  // the partition table found (NOR: the FIS directory, whole)
    std::string directoryText;
    std::vector<ImageLook> images;

    bool Boots() const;
};

// Reads the flash as the boot loader does, touching nothing.
LoaderLook LookAtFlash(const std::string& root);

// The program the start sequence runs before the services, found by this
// name in the appliance's program folders.
inline constexpr const char* kRecoveryProgram = "velq-update-recover";

// Starts the board, printing each step to `out`: 0 when it boots (whatever
// its start then repaired), 1 when it cannot boot or the appliance cannot be
// read.
int Boot(const std::string& root, FILE* out);

}  // namespace velq::sim::boot
